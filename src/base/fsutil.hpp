#pragma once
// Small file-system helpers shared by the stores and the log.

#include <sys/types.h>

#include <string>
#include <string_view>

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

// The executable file `name` in one of the folders of a PATH-style list
// ("/usr/bin:/bin"); "" when there is none.
std::string FindExecutable(const std::string& name, const std::string& search);

}  // namespace vumo
