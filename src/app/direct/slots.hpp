#pragma once
// One-shot direct attempts for a pipe. Both ends dial every candidate for a
// short window; every authenticated connection, dialled or accepted, lands
// in the slot held under the pipe id, "|" and the other device's id. The
// sending end picks one with DirectUse, the receiving end confirms the
// first it is offered with DirectVerdict, and every other connection is
// closed (towards the other device, declined with 1008 "direct_declined").
// Connections that arrive before their slot exists wait a little, parked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/sync.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app::direct {

inline constexpr std::string_view kDeclinedReason = "direct_declined";
inline constexpr std::size_t kSlotQueue = 64;
inline constexpr std::size_t kMaxParked = 16;

// The time limits of one attempt.
struct SlotTimes {
  runtime::Duration window = std::chrono::milliseconds(1500);        // dials and their handshakes
  runtime::Duration propose_wait = std::chrono::milliseconds(1750);  // sender: a connection to propose
  runtime::Duration exchange = std::chrono::seconds(5);              // sender: DirectUse and its verdict
  runtime::Duration first_conn = std::chrono::seconds(2);            // receiver: nothing arrived at all
  runtime::Duration give_up = std::chrono::seconds(4);               // receiver: in any case
  runtime::Duration read_use = std::chrono::seconds(9);              // receiver: DirectUse on a connection
  runtime::Duration write_verdict = std::chrono::seconds(5);         // receiver: DirectVerdict ok
  runtime::Duration parked = std::chrono::seconds(5);                // an early connection
  runtime::Duration retire = std::chrono::seconds(5);                // an ended slot, for late connections
};

// An authenticated direct WebSocket and the path it came by ("lan",
// "nat", "direct6").
struct PathConn {
  runtime::WsConnPtr ws;
  std::string path;
};

class DirectSlot {
 public:
  DirectSlot(std::string key, std::string role) : key(std::move(key)), role(std::move(role)) {}
  const std::string key;
  const std::string role;
  // Connections waiting to be tried.
  runtime::Mailbox<PathConn, kSlotQueue> candidates;
  // Ends once, when the slot is aborted.
  const runtime::Context abort = runtime::Context::Background().Child();
  // Woken when a connection is queued or one is chosen.
  runtime::WakeSignal wake;

 private:
  friend class DirectSlots;
  // Under the slots' lock.
  std::vector<PathConn> conns;
  bool done = false, aborted = false, busy = false, skipped = false;
  std::vector<std::string> reasons;
};

using SlotPtr = std::shared_ptr<DirectSlot>;

class DirectSlots : public std::enable_shared_from_this<DirectSlots> {
 public:
  DirectSlots(boost::asio::any_io_executor ex, runtime::Clock& clock, SlotTimes times = {})
      : ex_(std::move(ex)), times_(times), life_(runtime::Context::Root(clock)) {}

  // Ends the waits of its own tasks (timers, answers); when the direct
  // links stop.
  void close() { life_.Cancel(Error("direct_slots_closed")); }

  const SlotTimes& times() const { return times_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // A new slot under the key; a live older one is aborted. Connections
  // parked under the key join it when their role matches, else are dropped.
  SlotPtr open(const std::string& key, std::string_view role);
  void abortSlot(const SlotPtr& slot);
  // The pipe goes to the relay without an attempt: the other end's
  // connections for it are declined at once.
  void skip(const std::string& key, std::string_view role);
  // An authenticated connection for the key, in this end's role.
  void offer(const std::string& key, std::string_view role, PathConn conn);
  // Ends the slot, keeping `keep` (or nothing) and dropping every other
  // connection; whether this call ended it.
  bool finish(const SlotPtr& slot, const runtime::WsConnPtr& keep);

  bool reached(const SlotPtr& slot);
  // Nothing reached the slot and no local port was busy.
  bool unreachable(const SlotPtr& slot);
  void markBusy(const SlotPtr& slot);
  void noteReason(const SlotPtr& slot, std::string_view text);
  // The reasons joined by ",", or "timeout" when there are none.
  std::string reasonOf(const SlotPtr& slot);

  // Closes the connection with 1008 "direct_declined", on a task of its own.
  void declineConn(const runtime::WsConnPtr& ws);

  // The sending end: proposes the connections in their order until one is
  // confirmed; none when nothing came in time, the slot was aborted or the
  // other end declined.
  boost::asio::awaitable<std::optional<PathConn>> proposeDirect(runtime::Context ctx, SlotPtr slot);
  // The receiving end: answers every connection's DirectUse, confirming the
  // first; none when nothing came within 2 s, or nothing was chosen in 4 s.
  boost::asio::awaitable<std::optional<PathConn>> awaitDirect(runtime::Context ctx, SlotPtr slot);

  // For tests: slots and parked connections held now.
  bool hasSlot(const std::string& key);
  std::size_t parkedCount(const std::string& key);

 private:
  struct Parked {
    std::string role;
    PathConn conn;
  };
  using Chosen = runtime::Mailbox<std::optional<PathConn>, 1>;

  boost::asio::awaitable<void> answerDirect(SlotPtr slot, PathConn conn, std::shared_ptr<Chosen> chosen);
  void expire(const std::string& key, const runtime::WsConnPtr& ws);
  void retireLater(const SlotPtr& slot);
  void later(runtime::Duration d, std::string name, std::function<void(DirectSlots&)> fn);
  void abortLocked(DirectSlot& slot);

  boost::asio::any_io_executor ex_;
  const SlotTimes times_;
  const runtime::Context life_;
  std::mutex mu_;
  std::map<std::string, SlotPtr> slots_;
  std::map<std::string, std::vector<Parked>> parked_;
};

}  // namespace vumo::app::direct
