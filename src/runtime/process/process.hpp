#pragma once
// The one way this program starts another program: an argument vector
// (never a shell), standard input from /dev/null or fed from memory, an
// optional open file as the child's descriptor 3, standard output handed
// piece by piece to a sink, standard error kept up to a cap, and a deadline
// after which the child (and whatever it started in its process group) is
// killed with SIGKILL and reaped. Every other descriptor of this process is
// closed in the child, close-on-exec or not, so no child holds the page's
// sockets, the direct listeners or the stores.
//
// Run blocks until the child has ended: call it off the I/O threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::runtime::process {

// A deadline that never comes (a chooser waits for its user).
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();

// Receives the child's standard output as it comes. An error stops the run
// at once: the child is killed and the run fails with that error.
using Sink = std::function<Status(ByteView)>;

struct Command {
  // A path, or a name looked up in `search` when it holds no "/".
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  // The folders a bare program name is looked up in (PATH's form); the
  // environment's PATH when empty.
  std::string search;
  // Given to the child as its descriptor 3 when set; the caller keeps it.
  int fd3 = -1;
  // Fed to the child's standard input, which is then closed; /dev/null
  // when none. The bytes must outlive the run.
  std::optional<ByteView> input;
  // Standard output goes to /dev/null without one.
  Sink out;
  // How much of standard error is kept; the rest is read and dropped, so a
  // child that floods it never blocks. 0: standard error to /dev/null.
  std::size_t err_limit = 64 * 1024;
  std::chrono::milliseconds timeout{30000};
};

struct Finished {
  int exit_code = -1;       // -1 when a signal ended it (or its status was lost)
  int signal = 0;           // the signal that ended it, else 0
  bool input_taken = true;  // the child read the whole input
  std::string err;          // standard error, up to err_limit
  bool ok() const { return exit_code == 0; }
};

// Runs the command to its end. Errors: "run_failed" when it cannot be
// started (not found, not executable), "run_timeout" when the deadline
// passed (the child was killed), or the sink's error. A child that exits
// with another status is not an error: its status is in the result. Once
// the child itself has ended, output still held by a program it left
// running is not waited for.
Result<Finished> Run(const Command& cmd);

// A sink that keeps the output in `into` up to `limit` bytes; past it the
// run fails with "run_output_too_large" (nothing of the piece kept).
Sink CappedString(std::string& into, std::size_t limit);

// Starts the command detached: in a session of its own, with standard
// input, output and error on /dev/null (input, out, err_limit and timeout
// are not used), and returns without waiting; the child is reaped in the
// background. With a grace above 0 the child is watched that long first: one
// that ends within it with a failure (a non-zero exit or a signal) is
// reported as "launch_failed", so that an opener that found no way to show
// anything is not taken for success. "launch_failed" too when it cannot be
// started.
Status Launch(const Command& cmd, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// The executable regular file `name` in one of the folders of a PATH-style
// list (the environment's PATH when empty); "" when there is none.
std::string LookPath(const std::string& name, const std::string& search = {});

}  // namespace vumo::runtime::process
