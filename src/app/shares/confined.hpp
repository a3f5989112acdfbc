#pragma once
// A folder opened once and used as the root of every path beneath it. Paths
// come from other devices and from the folder's own contents (symbolic
// links), so nothing given to a root can reach outside it: "..", absolute
// paths and links that lead out are refused, links that stay inside are
// followed where the operation follows links, and a link swapped in while a
// path is being resolved cannot take the resolution out either. The kernel
// resolves beneath the root in one step (openat2) where it can; elsewhere
// each component is opened in turn without following links, and the links
// met on the way are read and expanded by the walk itself.
//
// Every operation returns 0 or an errno value: EXDEV for a path or link that
// would leave the root, ELOOP for too many links, EINVAL for a path that is
// not a relative path (absolute, NUL byte). Blocking: call off the I/O threads.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vumo::app::shares {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One entry of a listing: its name and its type as the folder reports it
// (links not followed): S_IFREG, S_IFDIR, S_IFLNK, ... of st_mode.
struct RootEntry {
  std::string name;
  mode_t type = 0;
};

class ConfinedRoot {
 public:
  // How paths are resolved; kAuto uses the kernel's resolution when it has
  // one. Tests force the walk to check it on any kernel.
  enum class Resolver { kAuto, kWalk };
  static void SetResolverForTesting(Resolver r);

  // Which links a root's paths may pass through: kInside follows those that
  // stay inside (where the operation follows links at all); kNone refuses a
  // link anywhere in a path (ELOOP), so a path means the very entries that
  // were checked, and a link put in their place since cannot redirect it.
  enum class Links { kInside, kNone };

  // Opens the folder as a root. Its last element must be a folder itself:
  // a symbolic link in its place (a root swapped for a link) is refused
  // (ELOOP or ENOTDIR).
  static int Open(const std::string& folder, ConfinedRoot& out, Links links = Links::kInside);

  ConfinedRoot() = default;
  ConfinedRoot(ConfinedRoot&&) = default;
  ConfinedRoot& operator=(ConfinedRoot&&) = default;

  bool valid() const { return fd_.valid(); }
  // The folder as it was opened.
  const std::string& folder() const { return folder_; }

  // Relative paths: "/"-separated; "" and "." are the root itself. They
  // are cleaned lexically first, and one that climbs above the root by its
  // own ".." is refused (EXDEV) before anything is looked at.

  // The status of the entry: with follow, links (staying inside) are
  // followed to the end; without, a last element that is a link is
  // reported as the link.
  int Stat(std::string_view rel, bool follow, struct stat& st) const;
  // Opens the entry with the open flags (and mode for O_CREAT); a last
  // element that is a link is never followed (ELOOP), links before it are.
  int OpenFile(std::string_view rel, int flags, mode_t mode, Fd& out) const;
  // The entries of a folder, in no particular order, without "." and "..";
  // with follow, a folder reached through a link inside is listed.
  int List(std::string_view rel, bool follow, std::vector<RootEntry>& out) const;
  // Creates the folder and its missing parents (mode less the umask);
  // existing folders, and links to folders inside, are kept.
  int MkdirAll(std::string_view rel, mode_t mode) const;
  // Creates one folder (mode less the umask) in its resolved parent, which
  // must exist; EEXIST when anything has that name, a link included.
  int Mkdir(std::string_view rel, mode_t mode) const;
  // Renames from to to, never replacing what exists at to (EEXIST), a
  // link or a folder included. Links are renamed as links.
  int RenameNoReplace(std::string_view from, std::string_view to) const;
  // Removes a file, a link (not its target) or an empty folder.
  int Remove(std::string_view rel) const;
  // Sets the access and modification times; a link's own times.
  int SetTimes(std::string_view rel, const timespec& atime, const timespec& mtime) const;

 private:
  // The folder holding the last element of rel, and that element; EINVAL
  // for the root itself.
  int parentOf(std::string_view rel, Fd& parent, std::string& last) const;
  int resolve(const std::string& clean, int flags, mode_t mode, bool follow_last, Fd& out) const;
  int walk(const std::string& clean, int flags, mode_t mode, bool follow_last, Fd& out) const;

  Fd fd_;
  std::string folder_;
  Links links_ = Links::kInside;
};

// What a walk does after an entry's visit.
enum class walkStep {
  kGoOn,  // on, into the entry when it is a folder
  kSkip,  // on, but not into the entry
  kStop,  // no further
};
// The path of name in the folder rel ("." for the root).
std::string JoinRel(std::string_view rel, std::string_view name);
// Walks the tree below the folder start depth first, each folder's entries
// in name order, an entry visited before its contents, with the folder that
// holds it; a link is visited as a link and never entered, and a folder
// that cannot be listed is visited and its contents left out. False when
// start itself cannot be listed.
bool WalkTree(const ConfinedRoot& root, const std::string& start,
              const std::function<walkStep(const std::string& folder, const RootEntry& entry)>& visit);

// "io_error" with "op rel: reason" for a failed root operation; EXDEV reads
// as "path leaves the folder".
Error RootError(std::string_view op, std::string_view rel, int err);

}  // namespace vumo::app::shares
