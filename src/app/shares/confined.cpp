#include "app/shares/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/fsutil.hpp"

namespace vumo::app::shares {
namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;
// openat2 asks for a retry when a rename or mount raced with its "..".
constexpr int kMaxRetries = 32;

std::atomic<ConfinedRoot::Resolver> g_resolver{ConfinedRoot::Resolver::kAuto};
// Set once the kernel turned out to have no openat2.
std::atomic<bool> g_no_openat2{false};

// The lexically clean form of a relative path: "." for the root, else no
// empty, "." or ".." element. A path that climbs above the root is EXDEV;
// absolute paths and NUL bytes are EINVAL.
int CleanRel(std::string_view rel, std::string& out) {
  if (rel.find('\0') != std::string_view::npos) return EINVAL;
  if (!rel.empty() && rel.front() == '/') return EINVAL;
  out = CleanPath(rel);
  if (out == ".." || out.starts_with("../")) return EXDEV;
  return 0;
}

std::deque<std::string> Split(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

int ReadLinkAt(int dirfd, const char* name, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      target = std::move(buf);
      return 0;
    }
    if (buf.size() >= 65536) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

int Openat2(int dirfd, const char* path, int flags, mode_t mode, bool no_links) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // The kernel refuses a mode without a flag that creates.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ConfinedRoot::SetResolverForTesting(Resolver r) { g_resolver.store(r); }

int ConfinedRoot::Open(const std::string& folder, ConfinedRoot& out, Links links) {
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) return EINVAL;
  // O_NOFOLLOW on the last element: a link put in the folder's place opens
  // as the link, which is then no folder.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  out.fd_ = std::move(f);
  out.folder_ = folder;
  out.links_ = links;
  return 0;
}

int ConfinedRoot::resolve(const std::string& clean, int flags, mode_t mode, bool follow_last, Fd& out) const {
  if (!fd_.valid()) return EBADF;
  if (g_resolver.load() == Resolver::kAuto && !g_no_openat2.load()) {
    const int all = flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    for (int i = 0; i < kMaxRetries; ++i) {
      int fd = Openat2(fd_.get(), clean.c_str(), all, mode, links_ == Links::kNone);
      if (fd >= 0) {
        out.reset(fd);
        return 0;
      }
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (err != ENOSYS) return err;
      g_no_openat2.store(true);
      break;
    }
    if (!g_no_openat2.load()) return EAGAIN;
  }
  return walk(clean, flags, mode, follow_last, out);
}

// Resolves one component at a time from the root, never letting the kernel
// follow a link or a "..": links are read and their targets put in front of
// what is left (or, for a root that takes none, end the walk with ELOOP),
// ".." steps back to the folder the walk came through, and a ".." above the
// root or an absolute target ends the walk with EXDEV.
int ConfinedRoot::walk(const std::string& clean, int flags, mode_t mode, bool follow_last, Fd& out) const {
  std::deque<std::string> todo = Split(clean);
  std::vector<Fd> stack;  // the folders entered below the root, innermost last
  int links = 0;
  auto cur = [&] { return stack.empty() ? fd_.get() : stack.back().get(); };
  auto expand = [&](const std::string& target) -> int {
    if (links_ == Links::kNone || ++links > kMaxLinks) return ELOOP;
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return EXDEV;
    std::deque<std::string> parts = Split(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return 0;
  };

  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return EXDEV;
      stack.pop_back();
      continue;
    }
    if (!todo.empty()) {
      int fd = ::openat(cur(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      Fd f(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return errno;
      if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (int err = ReadLinkAt(fd, "", target)) return err;
        if (int err = expand(target)) return err;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      stack.push_back(std::move(f));
      continue;
    }
    // The last element.
    int fd = ::openat(cur(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      Fd f(fd);
      if ((flags & O_PATH) && follow_last) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
          std::string target;
          if (int err = ReadLinkAt(fd, "", target)) return err;
          if (int err = expand(target)) return err;
          continue;
        }
      }
      out = std::move(f);
      return 0;
    }
    const int err = errno;
    if (!follow_last || (err != ELOOP && err != ENOTDIR)) return err;
    struct stat st {};
    if (::fstatat(cur(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return err;
    std::string target;
    if (int e = ReadLinkAt(cur(), c.c_str(), target)) return e;
    if (int e = expand(target)) return e;
  }
  // The path ended on a folder already entered (a link to "." or "x/..").
  int fd = ::openat(cur(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

int ConfinedRoot::parentOf(std::string_view rel, Fd& parent, std::string& last) const {
  std::string clean;
  if (int err = CleanRel(rel, clean)) return err;
  if (clean == ".") return EINVAL;
  const std::size_t slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : clean.substr(0, slash);
  last = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return resolve(dir, O_PATH | O_DIRECTORY, 0, true, parent);
}

int ConfinedRoot::Stat(std::string_view rel, bool follow, struct stat& st) const {
  std::string clean;
  if (int err = CleanRel(rel, clean)) return err;
  if (!fd_.valid()) return EBADF;
  if (clean == ".") return ::fstat(fd_.get(), &st) == 0 ? 0 : errno;
  if (follow) {
    Fd f;
    if (int err = resolve(clean, O_PATH, 0, true, f)) return err;
    return ::fstat(f.get(), &st) == 0 ? 0 : errno;
  }
  Fd parent;
  std::string last;
  if (int err = parentOf(clean, parent, last)) return err;
  return ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int ConfinedRoot::OpenFile(std::string_view rel, int flags, mode_t mode, Fd& out) const {
  std::string clean;
  if (int err = CleanRel(rel, clean)) return err;
  return resolve(clean, flags, mode, false, out);
}

int ConfinedRoot::List(std::string_view rel, bool follow, std::vector<RootEntry>& out) const {
  std::string clean;
  if (int err = CleanRel(rel, clean)) return err;
  Fd f;
  if (int err = resolve(clean, O_RDONLY | O_DIRECTORY, 0, follow, f)) return err;
  DIR* d = ::fdopendir(f.get());
  if (d == nullptr) return errno;
  f.release();
  out.clear();
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = DTTOIF(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = st.st_mode & S_IFMT;
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(d);
  return err;
}

int ConfinedRoot::MkdirAll(std::string_view rel, mode_t mode) const {
  std::string clean;
  if (int err = CleanRel(rel, clean)) return err;
  struct stat st {};
  if (Stat(clean, true, st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string prefix;
  for (const std::string& part : Split(clean)) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    Fd parent;
    std::string last;
    if (int err = parentOf(prefix, parent, last)) return err;
    if (::mkdirat(parent.get(), last.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  if (int err = Stat(clean, true, st)) return err;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ConfinedRoot::Mkdir(std::string_view rel, mode_t mode) const {
  Fd parent;
  std::string last;
  if (int err = parentOf(rel, parent, last)) return err;
  return ::mkdirat(parent.get(), last.c_str(), mode) == 0 ? 0 : errno;
}

int ConfinedRoot::RenameNoReplace(std::string_view from, std::string_view to) const {
  Fd pf, pt;
  std::string lf, lt;
  if (int err = parentOf(from, pf, lf)) return err;
  if (int err = parentOf(to, pt, lt)) return err;
  if (::renameat2(pf.get(), lf.c_str(), pt.get(), lt.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link fails just as surely on a
  // name that exists, and the old name then goes.
  if (::linkat(pf.get(), lf.c_str(), pt.get(), lt.c_str(), 0) != 0) return errno;
  ::unlinkat(pf.get(), lf.c_str(), 0);
  return 0;
}

int ConfinedRoot::Remove(std::string_view rel) const {
  Fd parent;
  std::string last;
  if (int err = parentOf(rel, parent, last)) return err;
  if (::unlinkat(parent.get(), last.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int ConfinedRoot::SetTimes(std::string_view rel, const timespec& atime, const timespec& mtime) const {
  Fd parent;
  std::string last;
  if (int err = parentOf(rel, parent, last)) return err;
  const timespec times[2] = {atime, mtime};
  return ::utimensat(parent.get(), last.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string JoinRel(std::string_view rel, std::string_view name) {
  if (rel == ".") return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel).append("/").append(name);
  return out;
}

bool WalkTree(const ConfinedRoot& root, const std::string& start,
              const std::function<walkStep(const std::string& folder, const RootEntry& entry)>& visit) {
  // An explicit stack, so that a deep tree cannot exhaust the call stack.
  struct frame {
    std::string rel;
    std::vector<RootEntry> entries;
    std::size_t next = 0;
  };
  auto list = [&](frame& f) {
    if (root.List(f.rel, false, f.entries) != 0) return false;
    std::sort(f.entries.begin(), f.entries.end(),
              [](const RootEntry& a, const RootEntry& b) { return a.name < b.name; });
    return true;
  };
  std::vector<frame> stack(1);
  stack.back().rel = start;
  if (!list(stack.back())) return false;
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const RootEntry& e = top.entries[top.next++];
    const walkStep step = visit(top.rel, e);
    if (step == walkStep::kStop) break;
    if (step == walkStep::kSkip || !S_ISDIR(e.type)) continue;
    frame sub{JoinRel(top.rel, e.name), {}, 0};
    if (list(sub)) stack.push_back(std::move(sub));  // `top` may be gone now
  }
  return true;
}

Error RootError(std::string_view op, std::string_view rel, int err) {
  if (err == EXDEV)
    return Error("io_error", std::string(op) + " " + std::string(rel) + ": path leaves the folder");
  return SysError(op, rel, err);
}

}  // namespace vumo::app::shares
