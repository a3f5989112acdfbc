#pragma once
// A small HTTP/1.1 client for the program's own local API: how a second
// launch talks to the serving instance, and how the serving instance stages
// its own command-line paths. One connection per request, closed afterwards.
// Blocking: it runs its own event loop on the calling thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vumo::ui {

struct LocalResponse {
  int status = 0;
  std::string body;
};

struct LocalRequest {
  std::string method = "GET";
  std::string path;                 // "/api/state"
  std::optional<std::string> body;  // JSON; none sends no body
  std::string token;                // sent as X-Vumo-Token
  // Total time for connecting, sending and reading the whole answer.
  std::chrono::milliseconds timeout{2000};
  // The answer's body is read to its end and thrown away, whatever its
  // size: for a probe that only needs the status.
  bool discard_body = false;
};

inline constexpr std::size_t kMaxLocalResponseBytes = 1u << 20;

// Sends the request to "http://" + addr (host:port) with the token header and
// "Content-Type: application/json" (also without a body). An answer of any
// status is a success; "local_unreachable" when no answer came in time (the
// detail says why). Answers above kMaxLocalResponseBytes fail, unless the
// body is discarded.
Result<LocalResponse> SendLocal(const std::string& addr, const LocalRequest& req);

// Splits "host:port" (with "[v6]:port" too) into its parts; false when there
// is no port.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace vumo::ui
