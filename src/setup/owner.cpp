#include "setup/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "base/fs.h"

namespace quillmar::setup {

namespace {

// Links followed in one walk before it counts as a loop, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The users that a group lends its write permission to: everyone who has it as primary group
// and its listed members, root left out; their names, and the group's name.
struct GroupHands {
  std::string name;
  std::vector<uid_t> uids;
  std::vector<std::string> member_names;
};

GroupHands HandsOfGroup(gid_t gid) {
  GroupHands hands;
  if (auto group = user::GroupByGid(gid); !group) {
    hands.name = std::to_string(gid);
  } else {
    hands.name = group->name;
    for (const std::string& member : group->members) {
      auto account = user::ByName(member);
      if (account && account->uid == 0) continue;
      hands.member_names.push_back(member);
      // A member the user database does not know still counts: as an unknown hand.
      hands.uids.push_back(account ? account->uid : static_cast<uid_t>(-1));
    }
  }
  // Who has it as primary group: the whole user database is read, which is small, and only
  // for a group that may write somewhere on a path.
  for (const uid_t uid : user::UsersWithPrimaryGroup(gid)) {
    if (uid != 0) hands.uids.push_back(uid);
  }
  std::sort(hands.uids.begin(), hands.uids.end());
  hands.uids.erase(std::unique(hands.uids.begin(), hands.uids.end()), hands.uids.end());
  return hands;
}

// Collects the hands on one walk.
struct Collector {
  Control control;

  void AddUser(uid_t uid) {
    if (uid == 0) return;
    auto at = std::lower_bound(control.users.begin(), control.users.end(), uid);
    if (at == control.users.end() || *at != uid) control.users.insert(at, uid);
  }
  void AddShared(std::string why) {
    if (control.shared.empty()) control.shared = std::move(why);
  }

  // The hands on one existing element: its owner, and for anything but a link (whose own
  // permission bits mean nothing) whoever its group or other bits let write it.
  void Note(const std::string& path, const struct stat& st) {
    AddUser(st.st_uid);
    if (S_ISLNK(st.st_mode)) return;
    if (st.st_mode & S_IWOTH) AddShared(path + " is writable by every user");
    if (!(st.st_mode & S_IWGRP)) return;
    const GroupHands hands = HandsOfGroup(st.st_gid);
    // A group that no user but root is in (root's own, or staff that owns /usr/local on some
    // systems) lends its permission to nobody else.
    if (hands.uids.empty()) return;
    if (hands.uids.size() == 1 && hands.uids.front() != static_cast<uid_t>(-1)) {
      // A user's private group: named after the user, and the user's primary group.
      auto account = user::ByUid(hands.uids.front());
      if (account && account->name == hands.name && account->gid == st.st_gid &&
          (hands.member_names.empty() ||
           (hands.member_names.size() == 1 && hands.member_names.front() == account->name))) {
        AddUser(account->uid);
        return;
      }
    }
    AddShared(path + " is writable by group " + hands.name);
  }
};

// The elements of a path, empty ones left out.
void PushElements(std::string_view path, std::deque<std::string>& todo) {
  std::deque<std::string> elements;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) elements.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  todo.insert(todo.begin(), elements.begin(), elements.end());
}

std::string Child(const std::string& dir, std::string_view name) {
  std::string child = dir == "/" ? "" : dir;
  child.append("/").append(name);
  return child;
}

// The user's name for messages, or "uid N" when the database does not know it.
std::string NameOf(uid_t uid) {
  if (auto account = user::ByUid(uid)) return account->name;
  return "uid " + std::to_string(uid);
}

std::string Names(const std::vector<uid_t>& uids) {
  std::string names;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i > 0) names += i + 1 == uids.size() ? " and " : ", ";
    names += NameOf(uids[i]);
  }
  return names;
}

}  // namespace

Result<Control> ControlOf(const std::string& path) {
  std::string named = path;
  if (named.empty() || named.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail("cannot determine the working directory");
    named = std::string(cwd) + "/" + path;
  }
  Collector hands;
  struct stat st {};
  if (::lstat("/", &st) != 0) return Fail(fs::SysError("examine", "/", errno));
  hands.Note("/", st);

  std::deque<std::string> todo;
  PushElements(named, todo);
  std::string current = "/";  // resolved so far; every element of it examined
  bool missing = false;       // `current` does not exist: the rest is only named
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = fs::ParentPath(current);
      continue;
    }
    const std::string next = Child(current, name);
    current = next;
    if (missing) continue;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Fail(fs::SysError("examine", next, errno));
      missing = true;
      continue;
    }
    hands.Note(next, st);
    if (!S_ISLNK(st.st_mode)) continue;
    // The link's directory is already counted; its target is walked from there (or from
    // "/"), so that everything on the way to where it points counts too.
    if (++links > kMaxLinks) return Fail("examine " + path + ": too many levels of symbolic links");
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Fail(fs::SysError("readlink", next, errno));
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
      return Fail("readlink " + next + ": no usable target");
    }
    target.resize(static_cast<std::size_t>(n));
    current = target.front() == '/' ? "/" : fs::ParentPath(next);
    PushElements(target, todo);
  }
  hands.control.resolved = current;
  return std::move(hands.control);
}

namespace {

// The decision on a walk's hands (see ForeignOwner).
Result<std::optional<uid_t>> Decide(const std::string& path, const Control& control) {
  auto refuse = [&](const std::string& why) {
    return Fail(Error{"refusing to act on " + path + ": " + why, 0, kRefused});
  };
  if (!control.shared.empty()) return refuse(control.shared);
  if (control.users.size() > 1) {
    return refuse(Names(control.users) + " can change what it leads to");
  }
  if (control.users.empty()) return std::optional<uid_t>();
  return std::optional<uid_t>(control.users.front());
}

}  // namespace

Result<std::optional<uid_t>> ForeignOwner(const std::string& path) {
  if (::geteuid() != 0) return std::optional<uid_t>();
  auto control = ControlOf(path);
  if (!control) return Fail(control.error());
  return Decide(path, *control);
}

bool ControlledOnlyBy(const std::string& path, uid_t uid) {
  auto control = ControlOf(path);
  return control && control->shared.empty() && control->users == std::vector<uid_t>{uid};
}

Result<Acting> ActingFor(const std::string& path) {
  Acting acting;
  if (::geteuid() != 0) {
    acting.resolved = path;
    return acting;
  }
  auto control = ControlOf(path);
  if (!control) return Fail(control.error());
  acting.resolved = control->resolved;
  auto owner = Decide(path, *control);
  if (!owner) return Fail(owner.error());
  if (!*owner) return acting;
  auto account = user::ByUid(**owner);
  if (!account) return Fail(account.error());
  auto id = user::IdentityOf(*account);
  if (!id) return Fail(id.error());
  acting.user = ActingUser{std::move(*account), std::move(*id)};
  return acting;
}

Status AsOwnerOf(const std::string& path, const std::function<Status()>& action) {
  auto acting = ActingFor(path);
  if (!acting && acting.error().kind == kRefused) return Fail(acting.error());
  if (!acting) return Fail(Wrap("acting as the owner of " + path, acting.error()));
  if (!acting->user) return action();
  // The action's own result comes back as it is; an error of AsUser is then always about
  // taking or giving back the identity.
  Status result;
  auto switched = user::AsUser(acting->user->id, [&]() -> Status {
    result = action();
    return {};
  });
  if (!switched) return Fail(Wrap("acting as the owner of " + path, switched.error()));
  return result;
}

}  // namespace quillmar::setup
