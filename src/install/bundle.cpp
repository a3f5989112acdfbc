/*
 * Replaces an installed application bundle with an update, using two processes. In the first,
 * ApplyUpdate checks the bundle through UpdatableBundle, has StageBundle unpack the archive beside
 * it and starts the staged program. The second runs FinishUpdate, which waits, swaps the bundles
 * by renaming and starts the program at the installed path. Renames and removals go through a
 * BundleSystem, while unpacking writes to the file system directly. StageBundle has to come before
 * SwapBundle, which accepts only a path of the shape StageBundle returns.
 */
#include "install/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "install/launch.hpp"

namespace vumo::install {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

Error Invalid(std::string why) { return Error("update_bundle_invalid", std::move(why)); }

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both failures in one error, the first one's code leading.
Status Joined(Status a, Status b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  return Error(a.error().code(), a.error().text() + "; " + b.error().text());
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

enum class EntryKind { kFolder, kFile, kOther };

// What an entry is: the type bits of a Unix-made archive, else its name (a
// folder ends in "/"). The permission bits come with it.
EntryKind KindOf(zip_t* z, zip_uint64_t i, const std::string& name, mode_t& perm) {
  const bool slash = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  perm = slash ? 0755 : 0644;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) {
    return slash ? EntryKind::kFolder : EntryKind::kFile;
  }
  // The upper 16 bits hold the Unix mode: 0x81ED0000 gives 0100755, a regular file with perm 0755.
  // Masking with 0777 drops the setuid, setgid and sticky bits.
  const mode_t mode = static_cast<mode_t>(attr >> 16);
  const mode_t type = mode & S_IFMT;
  if (type != 0) perm = mode & 0777;
  if (type == S_IFDIR || (type == 0 && slash)) return EntryKind::kFolder;
  // A type that contradicts the name, such as a regular file ending in "/", falls through to
  // kOther, as links and devices do.
  if ((type == S_IFREG || type == 0) && !slash) return EntryKind::kFile;
  return EntryKind::kOther;
}

Status CopyEntry(zip_t* z, zip_uint64_t i, const std::string& target, mode_t perm, std::uint64_t& total) {
  VUMO_TRY_STATUS(MakeDirs(DirOf(target), 0755));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, i, 0));
  if (!in) return Invalid("cannot open entry " + target + ": " + zip_strerror(z));
  // O_EXCL makes a second entry with the same target fail instead of overwriting the first, and no
  // existing link is written through.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return SysError("create", target, errno);
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Invalid("cannot read entry " + target + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    // The count is of bytes really unpacked, not of sizes the archive declares. It runs across all
    // entries and is checked before the write, so the chunk that passes the limit never reaches
    // the disk.
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxUnpackedBytes)
      return Invalid("content past " + std::to_string(kMaxUnpackedBytes) + " bytes");
    // write may take only part of the chunk, so off advances by what was taken until all n bytes
    // are out.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Invalid("write " + target + ": " + std::strerror(errno));
      off += w;
    }
  }
  // The mode asked at creation is cut by the umask; the entry's own bits
  // (an executable's x bits above all) are set as they are.
  if (::fchmod(out.get(), perm) != 0) return SysError("chmod", target, errno);
  // release() gives up ownership first, so that UniqueFd does not close the descriptor again; the
  // result is checked because a write error can surface only at close.
  if (::close(out.release()) != 0) return SysError("close", target, errno);
  return Ok();
}

Status Unpack(const std::string& archive, const std::string& dest) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error out = Invalid("cannot open " + archive + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return out;
  }
  VUMO_TRY_STATUS(MakeDirs(dest, 0755));
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > kMaxEntries) return Invalid("too many entries");
  const std::string top = kStagedBundle;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    const char* raw = zip_get_name(z.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return Invalid("entry without a name");
    const std::string name = raw;
    if (name.find('\\') != std::string::npos) return Invalid("backslash in " + name);
    const std::string clean = CleanPath(name);
    // The slash in the prefix matters: "Vumo.app/Contents" passes, "Vumo.app2/Contents" does not.
    // The target is built from the same cleaned name that is checked here.
    if (clean != top && !StartsWith(clean, top + "/")) return Invalid("entry outside " + top + ": " + name);
    const std::string target = dest + "/" + clean;
    mode_t perm = 0;
    // KindOf gets the name as stored, since a final slash marks a folder. The perm it sets is used
    // for files only; folders are made with 0755 whatever the archive says.
    switch (KindOf(z.get(), i, name, perm)) {
      case EntryKind::kFolder:
        VUMO_TRY_STATUS(MakeDirs(target, 0755));
        break;
      case EntryKind::kOther:
        return Invalid("not a folder or a regular file: " + name);
      case EntryKind::kFile:
        VUMO_TRY_STATUS(CopyEntry(z.get(), i, target, perm, total));
        break;
    }
  }
  return Ok();
}

}  // namespace

Status BundleSystem::RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. A missing path counts as 0 removed,
  // so it succeeds and logs nothing.
  const auto removed = std::filesystem::remove_all(path, ec);
  if (ec) return SysError("remove", path, ec.value());
  if (log_ && removed > 0) log_->Info("update removed", {{"path", path}});
  return Ok();
}

Status BundleSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, because building the message strings below could change errno.
    const int err = errno;
    if (err == ENOENT) return Error("path_missing", from);
    return SysError("rename", from + " to " + to, err);
  }
  if (log_) log_->Info("update renamed", {{"from", from}, {"to", to}});
  return Ok();
}

bool BundleSystem::Writable(const std::string& folder) {
  std::string probe = folder + "/" + kWriteProbePrefix + "XXXXXX";
  // mkstemp replaces the X characters in the string itself, so the unlink below gets the name
  // really created.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string BundleExecutable(const std::string& bundle) { return bundle + "/Contents/MacOS/vumo"; }

Result<std::string> AppBundle(const std::string& exe) {
  // Walks up three levels: "/Applications/Vumo.app/Contents/MacOS/vumo" gives
  // "/Applications/Vumo.app". A folder named just ".app" is refused.
  const std::string clean = CleanPath(exe);
  const std::string macos = DirOf(clean);
  const std::string contents = DirOf(macos);
  const std::string bundle = DirOf(contents);
  if (clean == macos || BaseOf(macos) != "MacOS" || BaseOf(contents) != "Contents" ||
      !EndsWith(bundle, ".app") || BaseOf(bundle) == ".app") {
    return Error("update_mac_not_bundle", clean);
  }
  return bundle;
}

Result<std::string> UpdatableBundle(const std::string& exe, BundleSystem& fs) {
  auto bundle = AppBundle(exe);
  if (!bundle) return bundle.error();
  if (bundle->find("/AppTranslocation/") != std::string::npos)
    return Error("update_mac_translocated", *bundle);
  // The folder around the bundle is probed because the staging folder and the ".old" bundle are
  // both created there.
  if (!fs.Writable(DirOf(*bundle))) return Error("update_mac_read_only", DirOf(*bundle));
  return bundle;
}

Result<std::string> StageBundle(const std::string& archive, const std::string& bundle,
                                const std::string& version, BundleSystem& fs) {
  // The version becomes part of a folder name that is later removed with its content, so
  // separators and ".." are refused. With "1.2.3" the folder is ".Vumo-update-1.2.3".
  if (version.empty() || version.find('/') != std::string::npos || version.find('\\') != std::string::npos ||
      version.find("..") != std::string::npos) {
    return Invalid("bad version " + version);
  }
  if (!fs.Writable(bundle + "/Contents")) return Error("update_mac_read_only", bundle + "/Contents");
  const std::string staging = DirOf(bundle) + "/" + kStagingPrefix + version;
  // Files left from an earlier attempt at this version would make the exclusive creation in
  // CopyEntry fail.
  VUMO_TRY_STATUS(fs.RemoveAll(staging));
  // The result of the removal is dropped so that the caller gets the error that stopped the
  // staging.
  auto fail = [&](Error e) -> Error {
    (void)fs.RemoveAll(staging);
    return e;
  };
  if (Status st = Unpack(archive, staging); !st.ok()) return fail(st.error());
  const std::string staged = staging + "/" + kStagedBundle;
  if (!IsRegularFile(BundleExecutable(staged))) return fail(Invalid("no program in the update"));
  return staged;
}

Status SwapBundle(const std::string& staged, const std::string& bundle, BundleSystem& fs) {
  const std::string staging = DirOf(staged);
  // Both paths must fit before anything is touched, because staging is removed recursively below.
  // The shared parent also keeps the renames within one folder.
  if (BaseOf(staged) != kStagedBundle || !StartsWith(BaseOf(staging), kStagingPrefix) ||
      DirOf(staging) != DirOf(bundle) || !EndsWith(bundle, ".app")) {
    return Invalid("staged " + staged + " does not fit " + bundle);
  }
  const std::string old = bundle + kOldSuffix;
  (void)fs.RemoveAll(old);
  // Records whether there is an old bundle to put back. A missing installed bundle is no failure:
  // the staged one is then simply placed.
  bool moved = false;
  if (Status st = fs.Rename(bundle, old); !st.ok()) {
    if (!st.error().is("path_missing")) {
      (void)fs.RemoveAll(staging);
      return st;
    }
  } else {
    moved = true;
  }
  Status placed = fs.Rename(staged, bundle);
  if (placed.ok()) {
    (void)fs.RemoveAll(old);
    (void)fs.RemoveAll(staging);
    return Ok();
  }
  // Restoring comes before the staging folder is removed. In the joined error the failed placement
  // leads, and a failed restore adds its text.
  Status restored = moved ? fs.Rename(old, bundle) : Ok();
  (void)fs.RemoveAll(staging);
  return Joined(placed, restored);
}

void CleanBundleLeftovers(const std::string& bundle, BundleSystem& fs) {
  (void)fs.RemoveAll(bundle + kOldSuffix);
  const std::string folder = DirOf(bundle);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // Names are collected first and removed after closedir, since deleting entries during readdir
  // leaves unspecified what it returns.
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (StartsWith(name, kStagingPrefix)) found.push_back(folder + "/" + name);
  }
  ::closedir(d);
  for (const auto& p : found) {
    struct stat st {};
    // lstat does not follow links, so a file or a link that merely carries the prefix stays.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)fs.RemoveAll(p);
  }
}

void CleanupUpdate(const std::string& exe) {
  auto bundle = AppBundle(exe);
  if (!bundle) return;
  BundleSystem fs;
  CleanBundleLeftovers(*bundle, fs);
}

Status ApplyUpdate(const std::string& exe, const std::string& archive, const std::string& version,
                   std::shared_ptr<applog::Logger> log, BundleSystem& fs, const Launcher& launch) {
  auto bundle = UpdatableBundle(exe, fs);
  if (!bundle) return bundle.error();
  auto staged = StageBundle(archive, *bundle, version, fs);
  if (!staged) return staged.error();
  const std::vector<std::string> args = {"--finish-update=" + *bundle,
                                         "--update-pid=" + std::to_string(::getpid())};
  // An empty Launcher means Launch. The program started is the staged copy, so the installed
  // bundle can be renamed by a process that does not run from it.
  Status st = launch ? launch(BundleExecutable(*staged), args) : Launch(BundleExecutable(*staged), args);
  if (!st.ok()) {
    (void)fs.RemoveAll(DirOf(*staged));
    return st;
  }
  if (log) log->Info("update staged", {{"version", version}, {"app", *bundle}});
  return Ok();
}

Status ApplyUpdate(const std::string& exe, const std::string& archive, const std::string& version,
                   std::shared_ptr<applog::Logger> log) {
  BundleSystem fs(log);
  return ApplyUpdate(exe, archive, version, log, fs, Launcher());
}

Status FinishUpdate(const std::string& exe, const std::string& bundle, std::int64_t pid,
                    std::shared_ptr<applog::Logger> log, const FinishOptions& opts) {
  // For kill, 0 and negative numbers mean process groups, so only a pid from 1 up is looked at.
  if (pid >= 1) {
    const auto until = std::chrono::steady_clock::now() + opts.wait;
    while (std::chrono::steady_clock::now() < until) {
      // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH ends the wait
      // early; a process that may not be signalled still counts as running. The defaults of 20000
      // ms and 200 ms allow about 100 looks.
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(opts.poll);
    }
  }
  BundleSystem own_fs(log);
  BundleSystem& fs = opts.fs ? *opts.fs : own_fs;
  Status swapped = Ok();
  // exe is this process's own program inside the staging folder, so AppBundle yields the staged
  // bundle that SwapBundle expects.
  if (auto staged = AppBundle(exe); staged) {
    swapped = SwapBundle(*staged, bundle, fs);
  } else {
    swapped = staged.error();
  }
  if (!swapped.ok() && log)
    log->Error("failed to replace app bundle", {{"app", bundle}, {"error", swapped.error()}});
  std::vector<std::string> args = {"--background"};
  if (!swapped.ok()) args.push_back("--update-failed");
  // The path is in the installed bundle, not the staged one, and it is launched after a failed
  // swap too, so that a restored old version runs again.
  const std::string program = BundleExecutable(bundle);
  Status launched = opts.launch ? opts.launch(program, args) : Launch(program, args);
  return Joined(swapped, launched);
}

}  // namespace vumo::install
