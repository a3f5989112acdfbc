#pragma once
// The program as an application bundle, and its replacement by an update.
//
// Installed, the program runs as <folder>/<name>.app/Contents/MacOS/vumo.
// An update is a zip archive whose entries all lie under "Vumo.app"; it is
// unpacked beside the installed bundle into ".Vumo-update-<version>", and
// the staged copy's program is started with --finish-update and
// --update-pid. That second process waits for the first to exit, renames
// the installed bundle to "<bundle>.old", the staged one into its place,
// removes the old one and starts the installed program again, so that no
// process ever overwrites the files it runs from. A swap that fails puts the
// old bundle back before it reports; whatever a crash leaves behind is
// removed at the next start (CleanupUpdate).
//
// The archive reaching StageBundle has already been checked against the
// signed release manifest (its size and SHA-256, app/update): this code
// trusts its origin but not its shape, and still refuses any entry that is
// not a folder or a regular file under "Vumo.app" and any content past
// kMaxUnpackedBytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "applog/log.hpp"
#include "base/error.hpp"

namespace vumo::install {

inline constexpr const char* kStagingPrefix = ".Vumo-update-";
inline constexpr const char* kStagedBundle = "Vumo.app";
inline constexpr const char* kOldSuffix = ".old";
inline constexpr const char* kWriteProbePrefix = ".vumo-write-";
// Everything the archive unpacks to, and how many entries it may hold.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;
inline constexpr std::uint64_t kMaxEntries = 100000;
// How long the finishing process waits for the old one to exit, and how
// often it looks.
inline constexpr std::chrono::milliseconds kOldProcessWait{20000};
inline constexpr std::chrono::milliseconds kOldProcessPoll{200};

// The file-system steps of staging and swapping, one object so that tests
// can make any of them fail. Renaming a path that does not exist fails with
// "path_missing"; every other failure is "io_error".
class BundleSystem {
 public:
  // With a logger, every rename and removal is logged at Info.
  explicit BundleSystem(std::shared_ptr<applog::Logger> log = nullptr) : log_(std::move(log)) {}
  virtual ~BundleSystem() = default;
  // Removes a file or a folder with its content; a missing path is no error.
  virtual Status RemoveAll(const std::string& path);
  virtual Status Rename(const std::string& from, const std::string& to);
  // Whether a file can be created in the folder (a probe file named
  // kWriteProbePrefix and random characters, removed again).
  virtual bool Writable(const std::string& folder);

 private:
  std::shared_ptr<applog::Logger> log_;
};

// The program inside a bundle.
std::string BundleExecutable(const std::string& bundle);

// The bundle the executable runs from: the path cleaned, its folder named
// "MacOS", that folder's parent "Contents", whose parent ends in ".app".
// "update_mac_not_bundle" otherwise.
Result<std::string> AppBundle(const std::string& exe);

// The bundle, when this installation can replace itself:
// "update_mac_not_bundle", "update_mac_translocated" (a bundle run from a
// read-only copy the system made) or "update_mac_read_only" (its folder
// takes no new file).
Result<std::string> UpdatableBundle(const std::string& exe, BundleSystem& fs);

// Unpacks the archive into the staging folder beside the bundle and returns
// the staged bundle. "update_bundle_invalid" for a bad version text, an
// unreadable archive, an entry outside "Vumo.app" or with a backslash, an
// entry that is neither a folder nor a regular file, content past the
// bounds, a failed copy or a staged bundle without its program;
// "update_mac_read_only" when the bundle's "Contents" takes no new file;
// file-system errors as they are (an entry present twice fails on its
// second copy). Every failure removes the staging folder.
Result<std::string> StageBundle(const std::string& archive, const std::string& bundle,
                                const std::string& version, BundleSystem& fs);

// Puts the staged bundle in place of the installed one (see the top of the
// file). "update_bundle_invalid" when the staged path is not "Vumo.app" in
// a staging folder beside the bundle, or the bundle's name does not end in
// ".app". A failed second rename is reported joined with the result of
// putting the old bundle back. The staging folder is removed in every case
// past the first check.
Status SwapBundle(const std::string& staged, const std::string& bundle, BundleSystem& fs);

// Removes "<bundle>.old" and every staging folder beside the bundle.
void CleanBundleLeftovers(const std::string& bundle, BundleSystem& fs);
// CleanBundleLeftovers for the bundle the executable runs from, if any.
void CleanupUpdate(const std::string& exe);

// Starts a program detached; install::Launch unless a test gives another.
using Launcher = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// The updater's last step in the running program: stages the archive
// beside the bundle of exe and starts the staged program with
// "--finish-update=<bundle>" and "--update-pid=<this process>". When it
// cannot start, the staging folder is removed and the failure returned.
Status ApplyUpdate(const std::string& exe, const std::string& archive, const std::string& version,
                   std::shared_ptr<applog::Logger> log, BundleSystem& fs, const Launcher& launch);
Status ApplyUpdate(const std::string& exe, const std::string& archive, const std::string& version,
                   std::shared_ptr<applog::Logger> log);

struct FinishOptions {
  std::chrono::milliseconds wait = kOldProcessWait;
  std::chrono::milliseconds poll = kOldProcessPoll;
  Launcher launch;             // install::Launch when empty
  BundleSystem* fs = nullptr;  // a logging BundleSystem when null
};

// The finishing process: waits for the old process to exit (a pid of 1 or
// more; at most opts.wait, then goes on regardless), swaps its own bundle
// into the installed one's place, and starts the installed program with
// "--background", and "--update-failed" when the swap failed. The result
// joins the swap's and the launch's failures.
Status FinishUpdate(const std::string& exe, const std::string& bundle, std::int64_t pid,
                    std::shared_ptr<applog::Logger> log, const FinishOptions& opts = {});

}  // namespace vumo::install
