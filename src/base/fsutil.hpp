#pragma once
// Small file-system helpers shared by the stores and the log.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo {

// "io_error" with "op path: reason" as detail, for a failed system call.
Error SysError(std::string_view op, std::string_view path, int err);

// Creates the folder and its missing parents, each new one with the mode
// (less the umask); existing folders are left as they are. A path that
// exists and is not a folder fails.
Status MakeDirs(const std::string& path, mode_t mode);

// The shortest lexically equivalent form of a slash-separated path: repeated
// separators, "." elements and ".." elements after a name are removed, ".."
// at the root is dropped, a trailing separator goes; "" becomes ".".
std::string CleanPath(std::string_view path);

// The folder part of a slash-separated path ("." when it has none, "/" for
// a name at the root) and its last element.
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Reads exactly out.size() bytes of fd at the position; false on a short
// read or an error.
bool ReadFull(int fd, MutByteView out, std::int64_t at);
// Writes all of data at fd's position: 0, or the errno value of the failed
// write (EIO for a write that takes nothing).
int WriteFull(int fd, ByteView data);

// What an atomic write's temporary file adds to the file's name, before six
// characters that make it unique ("settings.json.tmp-Ab3dE9").
inline constexpr std::string_view kAtomicTempSuffix = ".tmp-";

// Replaces the file at path with bytes so that it holds either the old or the
// new content, never a mixture, even across a crash: the folder is created
// (missing parents too, with dir_mode less the umask), the bytes go to a
// temporary file of this write's own beside it (path + kAtomicTempSuffix +
// six random characters, created exclusively), which gets `mode` exactly
// (whatever the umask), is flushed to disk and renamed over path; the folder
// is then flushed so the rename itself survives a crash. Two processes may
// write the same path at once: each write lands whole, the last rename wins.
// When writing, flushing or renaming fails, the old file is left untouched
// and the temporary file is deleted.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                       mode_t dir_mode = 0700);

// The executable file `name` in one of the folders of a PATH-style list
// ("/usr/bin:/bin"); "" when there is none.
std::string FindExecutable(const std::string& name, const std::string& search);

}  // namespace vumo
