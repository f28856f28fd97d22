#include "setup/owner.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

#include "base/env.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"

namespace quillmar::setup {

namespace {

// Links followed in one walk before it counts as a loop, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The users that a group lends its write permission to: everyone who has it as primary group
// and its listed members, root left out; and the group's name.
struct GroupHands {
  std::string name;
  std::vector<uid_t> uids;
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

// The entries of an access ACL that can grant write permission, as the kernel keeps them in
// the extended attribute system.posix_acl_access: a little-endian header (version 2), then
// entries of a 16-bit tag, 16-bit permissions and a 32-bit user or group id.
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The access ACL of `path` (not following a link); empty when it has none beyond its mode
// bits or its file system keeps none.
Result<std::vector<AclEntry>> AccessAcl(const std::string& path) {
  constexpr const char* kName = "system.posix_acl_access";
  std::string raw;
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), kName, nullptr, 0);
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::vector<AclEntry>{};
    if (size < 0) return Fail(fs::SysError("read the access ACL of", path, errno));
    raw.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(path.c_str(), kName, raw.data(), raw.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew in between
    if (got < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::vector<AclEntry>{};
    if (got < 0) return Fail(fs::SysError("read the access ACL of", path, errno));
    raw.resize(static_cast<std::size_t>(got));
    break;
  }
  std::uint32_t version = 0;
  if (raw.size() >= kAclHeader) std::memcpy(&version, raw.data(), sizeof version);
  if (raw.size() < kAclHeader || le32toh(version) != kAclVersion ||
      (raw.size() - kAclHeader) % kAclEntry != 0) {
    return Fail("read the access ACL of " + path + ": not a version 2 ACL");
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = kAclHeader; at < raw.size(); at += kAclEntry) {
    AclEntry entry{};
    std::memcpy(&entry.tag, raw.data() + at, 2);
    std::memcpy(&entry.perm, raw.data() + at + 2, 2);
    std::memcpy(&entry.id, raw.data() + at + 4, 4);
    entries.push_back({le16toh(entry.tag), le16toh(entry.perm), le32toh(entry.id)});
  }
  return entries;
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

  // The hands of a group that may write `path`.
  void AddGroup(const std::string& path, gid_t gid) {
    const GroupHands hands = HandsOfGroup(gid);
    // A group that no user but root is in (root's own, or staff that owns /usr/local on some
    // systems) lends its permission to nobody else.
    if (hands.uids.empty()) return;
    if (hands.uids.size() == 1 && hands.uids.front() != static_cast<uid_t>(-1)) {
      // A user's private group: named after the user, and the user's primary group.
      auto account = user::ByUid(hands.uids.front());
      if (account && account->name == hands.name && account->gid == gid) {
        AddUser(account->uid);
        return;
      }
    }
    AddShared(path + " is writable by group " + hands.name);
  }

  // The hands on one existing element: its owner, and for anything but a link (whose own
  // permission bits mean nothing) whoever its group or other bits or its access ACL let
  // write it.
  Status Note(const std::string& path, const struct stat& st) {
    AddUser(st.st_uid);
    if (S_ISLNK(st.st_mode)) return {};
    if (st.st_mode & S_IWOTH) AddShared(path + " is writable by every user");
    auto acl = AccessAcl(path);
    if (!acl) return Fail(acl.error());
    if (acl->empty()) {
      if (st.st_mode & S_IWGRP) AddGroup(path, st.st_gid);
      return {};
    }
    // With an ACL the mode's group bits show its mask, which limits every entry below; the
    // owning group's own permission is its entry. (The other bits stay the ACL's other
    // entry, and the owner's are the owner's: both counted above.)
    bool mask_writes = true;
    for (const AclEntry& entry : *acl) {
      if (entry.tag == kAclMask) mask_writes = (entry.perm & kAclWrite) != 0;
    }
    if (!mask_writes) return {};
    for (const AclEntry& entry : *acl) {
      if ((entry.perm & kAclWrite) == 0) continue;
      if (entry.tag == kAclUser) AddUser(static_cast<uid_t>(entry.id));
      if (entry.tag == kAclGroupObj) AddGroup(path, st.st_gid);
      if (entry.tag == kAclGroup) AddGroup(path, static_cast<gid_t>(entry.id));
    }
    return {};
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

// An error of kind kRefused that carries only why (the caller names the path).
std::unexpected<Error> Why(std::string why) { return Fail(Error{std::move(why), 0, kRefused}); }

std::unexpected<Error> Refuse(const std::string& path, const std::string& why) {
  return Fail(Error{"refusing to act on " + path + ": " + why, 0, kRefused});
}

// The hands on an existing element that is no link, which also must not lie on a process
// file system: there a link's owner and target follow its process, so its owner tells
// nothing about who chose where it leads. (A link lies where its directory does, which was
// examined before it.)
Status Examine(Collector& hands, const std::string& path, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) {
    struct statfs fs_info {};
    if (::statfs(path.c_str(), &fs_info) != 0) return Fail(fs::SysError("examine", path, errno));
    if (fs_info.f_type == PROC_SUPER_MAGIC) return Why(path + " is on a process file system");
  }
  return hands.Note(path, st);
}

// ControlOf, with a refusal that says only why.
Result<Control> Walk(const std::string& path) {
  std::string named = path;
  if (named.empty() || named.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail("cannot determine the working directory");
    named = std::string(cwd) + "/" + path;
  }
  Collector hands;
  struct stat st {};
  if (::lstat("/", &st) != 0) return Fail(fs::SysError("examine", "/", errno));
  if (auto noted = Examine(hands, "/", st); !noted) return Fail(noted.error());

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
    if (auto noted = Examine(hands, next, st); !noted) return Fail(noted.error());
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

bool HasControlCharacter(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// How root acts on `path` given everyone's hands on it (and on what runs with it).
Result<Acting> Decide(const std::string& path, std::string resolved, const Control& control) {
  if (!control.shared.empty()) return Refuse(path, control.shared);
  if (control.users.size() > 1) {
    return Refuse(path, Names(control.users) + " can change what it leads to");
  }
  Acting acting;
  acting.resolved = std::move(resolved);
  if (control.users.empty()) return acting;
  auto account = user::ByUid(control.users.front());
  if (!account) return Fail(account.error());
  auto id = user::IdentityOf(*account);
  if (!id) return Fail(id.error());
  acting.user = ActingUser{std::move(*account), std::move(*id)};
  return acting;
}

// Adds the hands of `more` to `into`.
void Join(Control& into, const Control& more) {
  Collector joined{std::move(into)};
  for (const uid_t uid : more.users) joined.AddUser(uid);
  if (!more.shared.empty()) joined.AddShared(more.shared);
  into = std::move(joined.control);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A "#!" line: the interpreter and the one argument the kernel passes with it ("" for none).
struct Shebang {
  std::string interpreter;
  std::string arg;
};

// The kernel reads this much of a file for its "#!" line.
constexpr std::size_t kShebangBytes = 256;
// Interpreters that are scripts themselves, one below the other, as many as the kernel runs.
constexpr int kMaxInterpreters = 4;

// The "#!" line of the regular file at `path`, as the kernel reads it; nullopt for any
// other file (the kernel runs it as it is, or not at all).
Result<std::optional<Shebang>> ShebangOf(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::optional<Shebang>();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Shebang>();
  char buf[kShebangBytes];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::SysError("read", path, errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  std::string_view line(buf, have);
  if (!line.starts_with("#!")) return std::optional<Shebang>();
  line.remove_prefix(2);
  const std::size_t end = line.find_first_of(std::string_view("\n\0", 2));
  if (end == std::string_view::npos) {
    return Fail("read " + path + ": its #! line does not end within " +
                std::to_string(kShebangBytes) + " bytes");
  }
  line = TrimBlanks(line.substr(0, end));
  const std::size_t split = line.find_first_of(" \t");
  Shebang shebang;
  shebang.interpreter = std::string(line.substr(0, split));
  if (split != std::string_view::npos) shebang.arg = std::string(TrimBlanks(line.substr(split)));
  if (shebang.interpreter.empty()) return std::optional<Shebang>();
  return std::optional<Shebang>(std::move(shebang));
}

// What env runs for the one argument of a "#!/usr/bin/env ..." line (also "-S NAME ..."): the
// command's name, nullopt when none. A refusal (why only) for an option or an assignment,
// and for what "-S" would expand or unquote: each changes what or how it runs.
Result<std::optional<std::string>> EnvCommand(const std::string& env, std::string_view arg) {
  if (arg.empty()) return std::optional<std::string>();
  std::string_view name = arg;
  const bool split = arg.starts_with("-S");
  if (split) {
    const std::string_view rest = TrimBlanks(arg.substr(2));
    name = rest.substr(0, rest.find_first_of(" \t"));
    if (name.empty()) return std::optional<std::string>();
  }
  if (name.starts_with('-') || name.find('=') != std::string_view::npos ||
      (split && name.find_first_of("\\$'\"#") != std::string_view::npos)) {
    return Why("its #! line gives " + env + " options or settings (" + std::string(arg) + ")");
  }
  return std::optional<std::string>(std::string(name));
}

// The directories env searches for a command: our PATH, which the child gets, or the C
// library's default when there is none.
std::vector<std::string> SearchPath() {
  const std::string path = env::Get("PATH");
  return exec::PathEntries(path.empty() ? "/bin:/usr/bin" : path);
}

}  // namespace

Result<Control> ControlOf(const std::string& path) {
  auto control = Walk(path);
  if (!control && control.error().kind == kRefused) return Refuse(path, control.error().message);
  return control;
}

bool NamedPathUsable(const std::string& path, std::optional<uid_t> ran_as) {
  if (HasControlCharacter(path)) return false;
  auto control = Walk(path);
  // Root's own programs name what root may act on, unless it is no place of a file system's.
  if (!ran_as) return control || control.error().kind != kRefused;
  return control && control->shared.empty() && control->users == std::vector<uid_t>{*ran_as};
}

Result<Acting> ActingFor(const std::string& path) {
  if (::geteuid() != 0) return Acting{path, std::nullopt};
  auto control = ControlOf(path);
  if (!control) return Fail(control.error());
  return Decide(path, control->resolved, *control);
}

Result<Acting> ActingForProgram(const std::string& path) {
  if (::geteuid() != 0) return Acting{path, std::nullopt};
  // Every walk's refusal names the program.
  auto walk = [&](const std::string& named) -> Result<Control> {
    auto control = Walk(named);
    if (!control && control.error().kind == kRefused) return Refuse(path, control.error().message);
    return control;
  };
  auto program = walk(path);
  if (!program) return Fail(program.error());
  Control all = *program;
  std::string judged = program->resolved;  // the file whose "#!" line is read next
  // depth: where `judged` stands in the chain (0: the program, 1: its interpreter, ...).
  for (int depth = 0;; ++depth) {
    auto shebang = ShebangOf(judged);
    if (!shebang) return Fail(shebang.error());
    if (!*shebang) break;
    if (depth > kMaxInterpreters) {
      return Refuse(path, "its interpreters are scripts more than " +
                              std::to_string(kMaxInterpreters) + " deep");
    }
    const std::string& interpreter = (*shebang)->interpreter;
    if (interpreter.front() != '/') {
      return Refuse(path, "its interpreter " + interpreter + " is no absolute path");
    }
    auto control = walk(interpreter);
    if (!control) return Fail(control.error());
    Join(all, *control);
    judged = control->resolved;
    if (fs::LastElement(interpreter) != "env" && fs::LastElement(judged) != "env") continue;

    auto command = EnvCommand(interpreter, (*shebang)->arg);
    if (!command) return Refuse(path, command.error().message);
    if (!*command) break;
    const std::string name = std::move(**command);
    if (name.find('/') != std::string::npos) {
      if (name.front() != '/') return Refuse(path, "env is to run the relative path " + name);
      auto named = walk(name);
      if (!named) return Fail(named.error());
      Join(all, *named);
      judged = named->resolved;
      continue;
    }
    // Whoever may write a directory searched before the hit could put the name there.
    bool found = false;
    for (const std::string& dir : SearchPath()) {
      if (dir.empty() || dir.front() != '/') {
        return Refuse(path,
                      "env looks " + name + " up through the relative PATH entry \"" + dir + "\"");
      }
      auto hit = walk(dir + "/" + name);
      if (!hit) return Fail(hit.error());
      Join(all, *hit);
      if (exec::IsExecutableFile(hit->resolved)) {
        judged = hit->resolved;
        found = true;
        break;
      }
    }
    if (!found) break;  // env finds nothing to run
  }
  return Decide(path, program->resolved, all);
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
