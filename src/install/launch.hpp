#pragma once
// Starting programs detached from this process, through the process runner
// (runtime/process): no descriptor of this process but /dev/null on its
// standard streams reaches them.

#include <chrono>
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

// Launch, then watch the child for up to `grace`: a child that ends within it
// with a failure (a non-zero exit or a signal) is reported as
// "launch_failed", so that an opener which finds no way to show anything (no
// display, no handler) is not taken for success. A child still running after
// `grace`, or one that ended well, is success; it is reaped in the
// background as with Launch. Blocks for up to `grace`.
Status LaunchChecked(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds grace);

}  // namespace vumo::install
