#pragma once
// One one-time session: what the interface shows of it (OnceView) and what
// its task keeps (Session). The session task alone touches the key, the
// manifest, the part file and the counters; the view and the code id change
// only under the manager's lock; the one-slot queues have locks of their
// own and are filled by the relay's reading task and the local API without
// waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/nearby.hpp"
#include "protocol/pair.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "seal/pake.hpp"

namespace vumo::app::once {

// The states of a session.
inline constexpr std::string_view kOpening = "opening";
inline constexpr std::string_view kShowing = "showing";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kJoining = "joining";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kAsking = "asking";
inline constexpr std::string_view kReview = "review";
inline constexpr std::string_view kTransfer = "transfer";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";

inline constexpr std::string_view kSender = "sender";
inline constexpr std::string_view kReceiver = "receiver";

// The state record's "once".
struct OnceView {
  std::string state;
  std::string role;
  std::string code;             // "showing": 4-3-3-3 digits
  std::int64_t expires_at = 0;  // Unix seconds
  std::string vumo_name;
  std::vector<protocol::NearbyFile> files;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::vector<std::string> received;  // receiver: base names kept, in order
  bool interrupted = false;
  bool can_link = false;
  std::string link;  // "asked", "offered", "linked"
  std::string error;

  friend bool operator==(const OnceView&, const OnceView&) = default;
};
VUMO_JSON_FIELDS(OnceView, json::F("state", &R::state), json::F("role", &R::role),
                 json::F("code", &R::code, json::kOmitEmpty),
                 json::F("expires_at", &R::expires_at, json::kOmitEmpty),
                 json::F("vumo_name", &R::vumo_name, json::kOmitEmpty),
                 json::F("files", &R::files, json::kEmptyArray), json::F("total", &R::total),
                 json::F("done", &R::done), json::F("received", &R::received, json::kOmitEmpty),
                 json::F("interrupted", &R::interrupted, json::kOmitEmpty),
                 json::F("can_link", &R::can_link, json::kOmitEmpty),
                 json::F("link", &R::link, json::kOmitEmpty), json::F("error", &R::error, json::kOmitEmpty))

// A queue with room for one value: a second put before the first was taken
// is dropped. Every put wakes the session task.
template <class T>
class OneSlot {
 public:
  explicit OneSlot(runtime::WakeSignal& wake) : wake_(wake) {}
  // False when the slot was full.
  bool put(T v) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    wake_.Notify();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  runtime::WakeSignal& wake_;
  std::mutex mu_;
  std::optional<T> value_;
};

// The source of one manifest entry on the sender.
struct OnceFile {
  std::string path;
  std::int64_t mtime_ns = 0;
};

// The file being received: its part file stays open and its hash state in
// memory across links, so a new link resumes where the last one stopped.
struct OncePart {
  std::string path;
  int fd = -1;
  crypto::Sha256 sum;
  std::int64_t written = 0;
};

struct Session {
  Session(std::string_view role, std::string_view state, runtime::Context parent);
  ~Session();

  const std::string role;
  const runtime::Context ctx;   // ends every wait; cancelled by Cancel and at the end of run
  const runtime::Context open;  // ends only the wait for link offers
  // Woken by every queue below and by the link's frame queue.
  const std::shared_ptr<runtime::WakeSignal> wake = std::make_shared<runtime::WakeSignal>();
  OneSlot<protocol::PairOpened> opened{*wake};
  OneSlot<protocol::PairJoin> joins{*wake};
  OneSlot<protocol::PairConfirm> confirms{*wake};
  OneSlot<protocol::PairDone> completed{*wake};
  OneSlot<std::string> errs{*wake};
  OneSlot<bool> answers{*wake};
  OneSlot<bool> links{*wake};

  // Under the manager's lock.
  OnceView view;
  std::string code_id;
  protocol::Card vumo;  // the other device, once the code phase has seen it

  // The session task's own.
  seal::SessionKey32 key{};
  std::string pipe;
  std::vector<protocol::NearbyFile> files;
  std::int64_t total = 0;
  bool accepted = false;
  bool delivered = false;
  std::int64_t moved = 0;
  runtime::SteadyTime shown_at{};
  std::vector<OnceFile> sources;
  bool pushed = false;
  std::function<void()> cleanup;
  std::string dir;
  std::int64_t index = 0;
  std::unique_ptr<OncePart> part;
};

}  // namespace vumo::app::once
