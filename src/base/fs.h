// File-system helpers: whole-file reads and writes, lexical paths, sorted directory listings.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quillmar::fs {

// A system error "<op> <path>: <reason>" carrying errno.
Error SysError(std::string_view op, std::string_view path, int err);

// "<op> <path>: not a regular file (<kind>)", the kind named as "a directory", "a FIFO",
// "a character device" and so on; errno EISDIR for a directory, else EINVAL.
Error NotRegularFile(std::string_view op, const std::string& path, mode_t mode);

// The whole content of a file. Errors carry errno (ENOENT for a missing file or directory).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Whether a reader follows a symbolic link that the path itself names (links among the
// directories above it are always followed).
enum class Links { kFollow, kRefuse };

// Reads a whole regular file, for files that anyone may have put in place: nothing but a
// regular file is ever opened (the type is checked first, since opening a device can act on
// it, and again with fstat once open, without blocking and without becoming a controlling
// terminal). With Links::kFollow a symbolic link is followed to its target; with
// Links::kRefuse it is refused like any other entry that is not a regular file (lstat, then
// open with O_NOFOLLOW), for a directory that every user can write, where a planted link
// would lend the reader's rights to whoever planted it. At most `max_bytes` are accepted,
// counted on the bytes actually read, as the file may grow while it is read. `out` is
// replaced and keeps room for `spare` further bytes behind its content (a parser's padding).
// With an `owner`, the file as opened must belong to that user: the entry may be renamed
// over by anyone who can write its directory between the caller's look and the open, so
// only the opened descriptor's owner counts. Errors: "open <path>: not a regular file
// (<kind>)" (EISDIR for a directory, else EINVAL), "open <path>: owned by uid N, not by
// uid M" (EPERM), "read <path>: larger than <bound>" (EFBIG), "read <path>: not enough
// memory" (ENOMEM) and the system's errors, errno kept.
[[nodiscard]] Status ReadRegularFileInto(const std::string& path, std::size_t max_bytes,
                                         std::string& out, std::size_t spare = 0,
                                         Links links = Links::kFollow,
                                         std::optional<uid_t> owner = std::nullopt);
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                                  Links links = Links::kFollow);

// Writes all of `data` to the descriptor, resuming after interruptions and short writes.
// Errors: "write <path>: <reason>", errno kept.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const std::string& path);

// A byte count for messages: "1 GiB", "512 MiB", "3 KiB" when it is a whole number of such
// units, else "<n> bytes".
std::string ByteCount(std::uint64_t bytes);

// A new file made for this process alone: `dir`, "/", `prefix` and six random characters,
// created exclusively (never an existing file, never through a symbolic link) with `mode`,
// and left open for reading and writing. In a shared directory with the sticky bit (/tmp)
// no other user can then remove, rename or replace it.
struct UniqueFile {
  Fd fd;
  std::string path;
};
[[nodiscard]] Result<UniqueFile> CreateUniqueFile(const std::string& dir, std::string_view prefix,
                                                  mode_t mode = 0600);

// The access ACL of `path` (a symbolic link it names is not followed) as the kernel keeps it
// in the extended attribute system.posix_acl_access; empty when the file has none beyond its
// mode bits or its file system keeps no ACLs ("not supported": sysfs, devpts, vfat, many NFS
// mounts), which is no failure. With `fd`, a descriptor of that file (O_PATH will do), it is
// read through the descriptor, so the kernel resolves no path, whatever its depth; where that
// cannot be done (no /proc mounted), by `path`. Errors: "read the access ACL of <path>:
// <reason>", errno kept.
[[nodiscard]] Result<std::string> ReadAccessAcl(const std::string& path, int fd = -1);

// How ReplaceFileWith sets the new file's mode.
struct ReplaceMode {
  // For a new target, or for every target when `keep_existing` is false: then the new file
  // has exactly this mode and no access ACL, neither the old file's nor one inherited from
  // the directory's default ACL.
  mode_t mode = 0644;
  // An existing target's mode and access ACL are carried over together: the ACL's entries
  // and its mask are part of who may use the file, which the mode's group bits alone do
  // not say.
  bool keep_existing = true;
  // When false, an existing target's owner and group are not carried over: the new file is
  // the writer's own, as a new one is (a file that must stay one user's alone).
  bool keep_owner = true;
};

// Replaces the file at `path` whole and atomically with what `fill` writes into the open
// temporary file in the same directory, which is flushed to disk, given its mode and access
// ACL (see ReplaceMode; an existing target's owner and group are kept unless `keep_owner` is
// false) and renamed over the target. The temporary file is created 0600, so no other user
// can read what `fill` writes before the mode is set. When the old file's ACL cannot be
// given to the new one, the target is not replaced: "set the access ACL of <path>:
// <reason>", errno kept. On failure the target is left as it was and the temporary file is
// removed. Links and a bind-mounted target are handled as by WriteFileReplacing (`fill` then
// writes into the target itself).
[[nodiscard]] Status ReplaceFileWith(const std::string& path,
                                     const std::function<Status(int fd)>& fill, ReplaceMode mode);

// Replaces the file at `path` whole and atomically: the data goes to a temporary file in the
// same directory, which is flushed to disk and renamed over the target. An existing target's
// mode, access ACL, owner and group are kept (a process that is not root and may not give the
// file to its owner makes it its own, keeping the group when it belongs to it); a new file
// gets `new_mode`. On failure the target is left as it was and the temporary file is removed. A
// symbolic link is written through: the file at the end of its chain is replaced (or
// created) and the link stays. Only a regular file is replaced: when the end of the chain
// is anything else, nothing is written and the error is "write <end>: not a regular file
// (<kind>)". A target that cannot be renamed over because it is a mount point of its own
// (EBUSY: a bind-mounted file) is written in place instead, which is not atomic but the
// only way to change it.
[[nodiscard]] Status WriteFileReplacing(const std::string& path, std::string_view data,
                                        mode_t new_mode = 0644);

// Creates a directory and its missing parents, each with exactly `mode` (the process's mask
// does not narrow it: users other than the creator may depend on these directories); an
// existing directory is fine and keeps its mode.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Removes a file, a symbolic link (not its target) or an empty directory. A path that does
// not exist is no error. Errors carry errno ("remove <path>: <reason>").
[[nodiscard]] Status Remove(const std::string& path);

// Removes the path and everything below it, never following a symbolic link, also not one
// that replaces a directory of the tree while the walk runs. A path that does not exist is
// no error. A failure does not stop the walk: everything removable is removed, and the first
// failure is reported.
[[nodiscard]] Status RemoveAll(const std::string& path);

// Lexically normalised path: repeated "/" collapse, "." elements go, ".." removes the element
// before it, no "/" at the end. "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path without its last element: what comes before the last "/", without the "/"s that
// end it; "/" when nothing but "/"s comes before it, "." when the path has no "/". Lexical,
// as LastElement: "a/b/" is "a/b" with an empty last element.
std::string ParentPath(std::string_view path);

// The last element: what comes after the last "/" (the whole path when it has none), as a
// view into `path`.
std::string_view LastElement(std::string_view path);

// The extension of the last element: from its last "." on, "" when it has none; a view into
// `path`.
std::string_view Extension(std::string_view path);

// A directory entry with its own status (a symbolic link is not followed).
struct StatEntry {
  std::string name;
  struct stat st;
};

// The entries of a directory in ascending byte order of their names, each with its lstat
// status; entries whose status cannot be taken (they vanished) are left out. Errors carry
// errno (ENOENT for a missing directory).
[[nodiscard]] Result<std::vector<StatEntry>> ListDirStat(const std::string& path);

}  // namespace quillmar::fs
