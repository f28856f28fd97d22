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
#include <map>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"

namespace quillmar::setup {

namespace {

// Links followed in one walk, as the kernel's own limit (MAXSYMLINKS): past it the walk fails
// with "too many levels of symbolic links", as the kernel's lookup of the same path would
// (ELOOP). With a target at most PATH_MAX long, this bounds the elements one walk examines.
constexpr int kMaxLinks = 40;

// What write permission of a group means on a path: nothing (no user but root is in it), one
// user's (a private group), or a hand of several (`shared`).
struct GroupWrite {
  std::string name;
  std::optional<uid_t> user;
  bool shared = false;
};

// A group lends its write permission to everyone who has it as primary group and to its
// listed members, root left out. It counts as one user only when it is that user's private
// group: named after the user, and the user's primary group.
GroupWrite WriteOfGroup(gid_t gid) {
  GroupWrite write;
  std::vector<uid_t> uids;
  if (auto group = user::GroupByGid(gid); !group) {
    write.name = std::to_string(gid);
  } else {
    write.name = group->name;
    for (const std::string& member : group->members) {
      auto account = user::ByName(member);
      if (account && account->uid == 0) continue;
      // A member the user database does not know still counts: as an unknown hand.
      uids.push_back(account ? account->uid : static_cast<uid_t>(-1));
    }
  }
  // Who has it as primary group: the whole user database is read, which is small, and only
  // for a group that may write somewhere on a path (once a walk).
  for (const uid_t uid : user::UsersWithPrimaryGroup(gid)) {
    if (uid != 0) uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // A group that no user but root is in (root's own, or staff that owns /usr/local on some
  // systems) lends its permission to nobody else.
  if (uids.empty()) return write;
  if (uids.size() == 1 && uids.front() != static_cast<uid_t>(-1)) {
    auto account = user::ByUid(uids.front());
    if (account && account->name == write.name && account->gid == gid) {
      write.user = account->uid;
      return write;
    }
  }
  write.shared = true;
  return write;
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

// The access ACL of the element open as `fd` (O_PATH) at `path`; empty when it has none beyond
// its mode bits or when its file system keeps none ("not supported": sysfs, devpts, vfat, many
// NFS mounts), which is no failure: its mode bits are all there is.
Result<std::vector<AclEntry>> AccessAcl(int fd, const std::string& path) {
  auto read = fs::ReadAccessAcl(path, fd);
  if (!read) return Fail(read.error());
  const std::string& raw = *read;
  if (raw.empty()) return std::vector<AclEntry>{};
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
  std::map<gid_t, GroupWrite> groups;  // each group met, weighed once

  void AddUser(uid_t uid) {
    if (uid == 0) return;
    auto at = std::lower_bound(control.users.begin(), control.users.end(), uid);
    if (at == control.users.end() || *at != uid) control.users.insert(at, uid);
  }
  // The first reason is kept; the message is made only then, so that a long walk through
  // shared places costs no copy of each path.
  void AddShared(const std::string& path, std::string_view why) {
    if (control.shared.empty()) control.shared = path + std::string(why);
  }

  // The hands of a group that may write `path`.
  void AddGroup(const std::string& path, gid_t gid) {
    auto at = groups.find(gid);
    if (at == groups.end()) at = groups.emplace(gid, WriteOfGroup(gid)).first;
    const GroupWrite& write = at->second;
    if (write.user) AddUser(*write.user);
    if (write.shared) AddShared(path, " is writable by group " + write.name);
  }

  // The hands on one existing element, open as `fd`: its owner, and for anything but a link
  // (whose own permission bits mean nothing) whoever its group or other bits or its access
  // ACL let write it.
  Status Note(const std::string& path, int fd, const struct stat& st) {
    AddUser(st.st_uid);
    if (S_ISLNK(st.st_mode)) return {};
    if (st.st_mode & S_IWOTH) AddShared(path, " is writable by every user");
    auto acl = AccessAcl(fd, path);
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

// The elements of a path, empty ones left out, put in front of those still to walk.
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

// `path` (absolute, clean) one element deeper or higher, changed in place: the cost is the
// element's, never the path's.
void AppendElement(std::string& path, std::string_view name) {
  if (path != "/") path += '/';
  path += name;
}
void DropElement(std::string& path) {
  const std::size_t slash = path.rfind('/');
  path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// An error of kind kRefused that carries only why (the caller names the path).
std::unexpected<Error> Why(std::string why) { return Fail(Error{std::move(why), 0, kRefused}); }

std::unexpected<Error> Refuse(const std::string& path, const std::string& why) {
  return Fail(Error{"refusing to act on " + path + ": " + why, 0, kRefused});
}

// The hands on an existing element open as `fd`, which also must not lie on a process file
// system unless it is a link: there a link's owner and target follow its process, so its
// owner tells nothing about who chose where it leads. (A link lies where its directory does,
// which was examined before it.)
Status Examine(Collector& hands, const std::string& path, int fd, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) {
    struct statfs fs_info {};
    if (::fstatfs(fd, &fs_info) != 0) return Fail(fs::SysError("examine", path, errno));
    if (fs_info.f_type == PROC_SUPER_MAGIC) return Why(path + " is on a process file system");
  }
  return hands.Note(path, fd, st);
}

// The element `name` of the directory `dir`, opened as itself: never read, never run, a link
// as the link (O_PATH with O_NOFOLLOW), and never a controlling terminal or a blocked open,
// whatever it is. A directory is opened as one (O_DIRECTORY), which also has an automount
// point (autofs, an NFS submount: a home on some networks) mount what it stands for, as a path
// through it does; without that, the walk would examine the empty place below the mount and
// go on there. Anything else, where that fails with ENOTDIR, is opened as it is.
Fd OpenElement(int dir, const std::string& name) {
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  Fd element(::openat(dir, name.c_str(), kFlags | O_DIRECTORY));
  if (!element && errno == ENOTDIR) element = Fd(::openat(dir, name.c_str(), kFlags));
  return element;
}

Result<struct stat> StatOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(fs::SysError("examine", path, errno));
  }
  return st;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// ControlOf, with a refusal that says only why. The walk goes element by element from the
// directory reached so far, open as a descriptor: each element is opened by its name in it
// and examined through its own descriptor (status, file system, ACL), so one element costs
// the kernel the same whatever its depth, and a walk costs in proportion to the elements it
// examines. What it reaches is also what it examined: nothing on the way is looked up again
// by a path that could have changed since.
Result<Control> Walk(const std::string& path) {
  std::string named = path;
  if (named.empty() || named.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail("cannot determine the working directory");
    named = std::string(cwd) + "/" + path;
  }
  auto open_root = []() -> Result<Fd> {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return Fail(fs::SysError("examine", "/", errno));
    return root;
  };
  auto root = open_root();
  if (!root) return Fail(root.error());
  auto root_st = StatOf(root->get(), "/");
  if (!root_st) return Fail(root_st.error());
  Collector hands;
  if (auto noted = Examine(hands, "/", root->get(), *root_st); !noted) return Fail(noted.error());

  std::deque<std::string> todo;
  PushElements(named, todo);
  std::string current = "/";  // resolved so far; every element of it examined
  Fd dir = std::move(*root);  // the last directory of `current`, open
  // The identity of every directory of `current`, "/" first: ".." must land where the walk
  // came from, or what it examines next would not be what `current` names.
  std::vector<DirId> dirs{{root_st->st_dev, root_st->st_ino}};
  bool leaf = false;     // `current` ends in an element of `dir` that is no directory
  bool missing = false;  // `current` does not exist: the rest is only named
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Up by the name, as the way down was: a leaf's directory is `dir`, and what does not
      // exist has no directory to go up from.
      DropElement(current);
      if (missing || std::exchange(leaf, false) || dirs.size() == 1) continue;
      Fd parent(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return Fail(fs::SysError("examine", current, errno));
      auto st = StatOf(parent.get(), current);
      if (!st) return Fail(st.error());
      dirs.pop_back();
      if (DirId{st->st_dev, st->st_ino} != dirs.back()) {
        return Fail("examine " + path + ": " + current + " moved while it was examined");
      }
      dir = std::move(parent);
      continue;
    }
    AppendElement(current, name);
    if (missing) continue;
    if (leaf) {  // below a file: nothing there, as the kernel says (ENOTDIR)
      missing = true;
      continue;
    }
    Fd element = OpenElement(dir.get(), name);
    if (!element) {
      if (errno != ENOENT && errno != ENOTDIR) return Fail(fs::SysError("examine", current, errno));
      missing = true;
      continue;
    }
    auto st = StatOf(element.get(), current);
    if (!st) return Fail(st.error());
    if (auto noted = Examine(hands, current, element.get(), *st); !noted) {
      return Fail(noted.error());
    }
    if (S_ISDIR(st->st_mode)) {
      dirs.push_back({st->st_dev, st->st_ino});
      dir = std::move(element);
      continue;
    }
    if (!S_ISLNK(st->st_mode)) {
      leaf = true;
      continue;
    }
    // The link's directory is already counted; its target is walked from there (or from
    // "/"), so that everything on the way to where it points counts too.
    if (++links > kMaxLinks) return Fail("examine " + path + ": too many levels of symbolic links");
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(element.get(), "", target.data(), target.size());
    if (n < 0) return Fail(fs::SysError("readlink", current, errno));
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
      return Fail("readlink " + current + ": no usable target");
    }
    target.resize(static_cast<std::size_t>(n));
    DropElement(current);
    if (target.front() == '/') {
      auto top = open_root();
      if (!top) return Fail(top.error());
      dir = std::move(*top);
      current = "/";
      dirs.resize(1);
    }
    PushElements(target, todo);
  }
  hands.control.resolved = std::move(current);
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
  Collector joined{std::move(into), {}};
  for (const uid_t uid : more.users) joined.AddUser(uid);
  if (joined.control.shared.empty()) joined.control.shared = more.shared;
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

// The kernel reads this much of a file for its "#!" line (BINPRM_BUF_SIZE).
constexpr std::size_t kShebangBytes = 256;
// Interpreters that are scripts themselves, one below the other, as many as the kernel runs.
constexpr int kMaxInterpreters = 4;

// The "#!" line in the first kShebangBytes bytes of a file (NUL bytes after a shorter file's
// end), read as the kernel's script loader reads it (fs/binfmt_script.c since Linux 5.0):
// - The line ends at the first line feed among those bytes.
// - Without one, the kernel still runs the file when the interpreter's name ends within them,
//   at a blank or a NUL byte (a short script whose line ends at the end of the file, a long
//   argument): the line is then the bytes before the last one, the argument cut there. When
//   the name does not end within them, the kernel refuses the file (ENOEXEC) rather than run
//   a cut name (kernels before 5.0 ran it cut), and so do we, with a refusal that says why.
// - Blanks (spaces, tabs) after "#!" and at the line's end are dropped; the interpreter is
//   the first word, ended by a blank or a NUL byte; the argument, given only after a blank,
//   is the rest after its leading blanks, as one text up to the first NUL byte. (Without a
//   line feed, a short file's trailing blanks stay in it: the line's end is then a NUL.)
// nullopt when the bytes start with no "#!" or name no interpreter: the kernel's script
// loader does not run the file (some other loader may).
Result<std::optional<Shebang>> ShebangIn(std::string_view buf, const std::string& path) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto ends_word = [&](char c) { return blank(c) || c == '\0'; };
  // The first position in [from, last] (both inclusive, as the kernel's helpers) whose byte
  // holds `pred`, else npos.
  auto find = [&](std::size_t from, std::size_t last, auto pred) {
    for (; from <= last; ++from) {
      if (pred(buf[from])) return from;
    }
    return std::string_view::npos;
  };
  auto not_blank = [&](char c) { return !blank(c); };
  if (buf.size() != kShebangBytes || !buf.starts_with("#!")) return std::optional<Shebang>();
  const std::size_t last = buf.size() - 1;
  std::size_t end = buf.find('\n');
  if (end == std::string_view::npos) {
    const std::size_t first = find(2, last, not_blank);
    if (first == std::string_view::npos) return std::optional<Shebang>();
    if (find(first, last, ends_word) == std::string_view::npos) {
      return Why("the kernel would not run " + path + ": the interpreter that its #! line " +
                 "names does not end within the first " + std::to_string(kShebangBytes) + " bytes");
    }
    end = last;
  }
  while (blank(buf[end - 1])) --end;  // buf[1] is '!'
  const std::size_t name = find(2, end, not_blank);
  if (name == std::string_view::npos || name == end) return std::optional<Shebang>();
  const std::size_t sep = find(name, end, ends_word);
  Shebang shebang;
  shebang.interpreter = std::string(buf.substr(name, std::min(sep, end) - name));
  if (sep != std::string_view::npos && buf[sep] != '\0') {
    if (const std::size_t arg = find(sep, end, not_blank); arg != std::string_view::npos) {
      const std::string_view text = buf.substr(arg, end - arg);
      shebang.arg = std::string(text.substr(0, text.find('\0')));
    }
  }
  if (shebang.interpreter.empty()) return std::optional<Shebang>();
  return std::optional<Shebang>(std::move(shebang));
}

// The "#!" line of the regular file at `path`, as the kernel reads it; nullopt for any
// other file (the kernel runs it as it is, or not at all).
Result<std::optional<Shebang>> ShebangOf(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::optional<Shebang>();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Shebang>();
  char buf[kShebangBytes] = {};
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::SysError("read", path, errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return ShebangIn(std::string_view(buf, sizeof buf), path);
}

// What env runs for the one argument of a "#!/usr/bin/env ..." line (also "-S NAME ..."): the
// command's name, nullopt when none. Without "-S" the argument is the name whole, as env
// gets it (blanks and all). A refusal (why only) for an option or an assignment, and for
// what "-S" would expand or unquote: each changes what or how it runs.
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
  // Root's own programs name what root may act on, unless it is no place of a file system's;
  // a walk that fails otherwise fails again where root would act.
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
    if (!shebang && shebang.error().kind == kRefused) {
      return Refuse(path, shebang.error().message);
    }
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
