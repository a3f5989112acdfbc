#include "app/incoming/twins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vumo::app::incoming {
namespace {

// Refuses what is not a regular file once it is open, so that a pipe or a
// device put in a file's place is never read from.
int KeepRegular(int fd, shares::Fd& out) {
  shares::Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out = std::move(f);
  return 0;
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Fills buf unless the file ends first: the count, or -1 on a read error.
ssize_t ReadFull(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

FileOps PlainFiles() {
  FileOps ops;
  ops.stat = [](const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
  };
  ops.open = [](const std::string& path, shares::Fd& out) {
    int fd = ::open(path.c_str(), kReadFlags);
    if (fd < 0) return errno;
    return KeepRegular(fd, out);
  };
  return ops;
}

FileOps RootFiles(const shares::ConfinedRoot& root) {
  FileOps ops;
  ops.stat = [&root](const std::string& path, struct stat& st) { return root.Stat(path, false, st); };
  ops.open = [&root](const std::string& path, shares::Fd& out) {
    shares::Fd f;
    if (int err = root.OpenFile(path, kReadFlags, 0, f)) return err;
    return KeepRegular(f.release(), out);
  };
  return ops;
}

std::string numberedPath(std::string_view path, std::uint64_t n) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(base);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string out(path.substr(0, base));
  out += name.substr(0, dot);
  out += " (";
  out += std::to_string(n);
  out += ')';
  out += name.substr(dot);
  return out;
}

bool sameContent(const OpenFn& open, const std::string& a, const std::string& b) {
  shares::Fd fa, fb;
  if (open(a, fa) != 0 || open(b, fb) != 0) return false;
  auto ba = std::make_unique<char[]>(kCompareBlock);
  auto bb = std::make_unique<char[]>(kCompareBlock);
  for (;;) {
    const ssize_t na = ReadFull(fa.get(), ba.get(), kCompareBlock);
    const ssize_t nb = ReadFull(fb.get(), bb.get(), kCompareBlock);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (std::memcmp(ba.get(), bb.get(), static_cast<std::size_t>(na)) != 0) return false;
    // A short block is the end of the first file: the second ended with it.
    if (static_cast<std::size_t>(na) < kCompareBlock) return true;
  }
}

std::optional<std::string> existingTwin(const FileOps& ops, const std::string& part,
                                        const std::string& target, int first) {
  // The part file is looked at only once a candidate exists: a name still
  // free (by far the usual case) costs one look-up.
  struct stat ps {};
  bool part_seen = false;
  for (int i = 0; i < kTwinCandidates; ++i) {
    const std::string candidate =
        i == 0 ? target : numberedPath(target, static_cast<std::uint64_t>(first + i - 1));
    struct stat cs {};
    if (ops.stat(candidate, cs) != 0) return std::nullopt;
    if (!part_seen) {
      if (ops.stat(part, ps) != 0 || !S_ISREG(ps.st_mode)) return std::nullopt;
      part_seen = true;
    }
    if (!S_ISREG(cs.st_mode)) continue;
    if (cs.st_size == ps.st_size && sameContent(ops.open, part, candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vumo::app::incoming
