#pragma once
// Starting programs detached from this process.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vumo::install {

// Starts the program (a path, or a name looked up on PATH when it holds no
// "/") with the arguments, in a new session, with standard input, output and
// error on /dev/null, and returns without waiting for it. The child is
// reaped in the background so that it never lingers as a zombie. The error
// is that of starting it ("launch_failed").
Status Launch(const std::string& program, const std::vector<std::string>& args);

}  // namespace vumo::install
