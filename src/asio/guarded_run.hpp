#pragma once
// Running an io_context so that a completion handler that throws does not
// end the thread, and with it the program. Such a throw comes from inside
// an operation (the HTTP library's over what a client sent, say), outside
// any task that could catch it; Asio lets run() go on where it left off,
// and only the task that waited on that operation is lost (its frames are
// destroyed, so what it held is released).

#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <string>

namespace vumo {

// The text of an exception.
inline std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Runs io until it stops; each exception a handler throws is handed to
// `failed` (with its text) and the run goes on.
inline void RunGuarded(boost::asio::io_context& io, const std::function<void(const std::string&)>& failed) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      if (failed) failed(ExceptionText(std::current_exception()));
    }
  }
}

}  // namespace vumo
