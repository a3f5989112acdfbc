#pragma once
// Files uploaded from the page that wait for a nearby or one-time send to
// use them: one folder per upload, named by its token, under the spool's
// "nearby" folder. The map of tokens lives in memory only; the folder is
// emptied when the program starts (Clear), so nothing outlives a restart.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine.hpp"
#include "base/error.hpp"
#include "runtime/executor.hpp"

namespace vumo::app {

// The folder of the spool that holds these uploads.
inline constexpr const char* kNearbySpoolDir = "nearby";
// Most uploads waiting at once.
inline constexpr std::size_t kMaxSpooled = 200;
// Most bytes one upload may hold.
inline constexpr std::int64_t kMaxSpooledBytes = std::int64_t{4} << 30;

class NearbySpool {
 public:
  // dir: the spool's "nearby" folder. Blocking file work goes to workers
  // (inline when null). max_bytes is the most one upload may hold.
  NearbySpool(std::string dir, runtime::WorkerPool* workers, std::int64_t max_bytes = kMaxSpooledBytes);

  // Deletes the folder with everything in it and forgets every token. Blocks
  // on the disk; run once at start, before any upload.
  void Clear();

  // Stores one upload: its name is cut to the last element (a "\" counts as
  // "/") and cleaned ("nearby_name"); at most kMaxSpooled wait at once
  // ("nearby_too_many"); the file is created exclusively with mode 0600 in
  // a new folder (0700) named by a new token; more than max_bytes is
  // "nearby_too_big". On any failure the token's folder is gone. Returns
  // the token.
  boost::asio::awaitable<Result<std::string>> Spool(std::string_view name, BodyReader& body);

  // The spooled path of each token, in order; one unknown token fails the
  // whole call with "nearby_source". The tokens stay registered.
  Result<std::vector<std::string>> takeSpooled(const std::vector<std::string>& tokens) const;

  // Forgets the tokens and deletes their folders (a token that is empty or
  // holds "/", "\" or "." names no folder of ours and deletes nothing).
  void dropSpooled(const std::vector<std::string>& tokens);

  std::size_t size() const;

 private:
  const std::string dir_;
  runtime::WorkerPool* const workers_;
  const std::int64_t max_bytes_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> spooled_;  // token -> path
  std::size_t reserved_ = 0;                    // uploads being copied
};

}  // namespace vumo::app
