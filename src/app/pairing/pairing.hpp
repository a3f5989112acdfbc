#pragma once
// Code pairing: one device shows a twelve-digit code, the user types it on
// another, and both end up holding each other's card in their device book.
//
// The relay gives the showing device a four-digit code id and forwards the
// joiner's first message ("pair_join" arrives as "pair_request") to the
// device that owns the id; the rest travels as ordinary device-to-device
// envelopes. The eight secret digits never leave either device: both run the
// code-based key agreement over the code id and the secret, and each proves
// with a tag over both cards that it derived the same session key.
//
//   shower (initiator)                         joiner (responder)
//   Start: "pair_open"  -> relay -> "pair_opened" {code_id, expires_at}
//   shows code_id-secret[0:4]-secret[4:8]       Join(code): "pair_join"
//   "pair_request" {code_id, card, share}  <-   {code_id, card, share}
//   "pair_confirm" {card, share, tag(initiator)} ->
//                                          <-   "pair_done" {tag(responder)}
//   both add the other's card to the book
//
// Every status change replaces the whole status, stops the step or expiry
// timer, and raises the attempt counter; a timer, an answer being sent, or
// a book write that belongs to an earlier attempt then acts on nothing.
//
// Locks: mu_ is held only for state work; it comes before the settings
// store's lock (this device's card is read under it), is never held during
// a send, a book write or a bus signal, and is never nested with the code
// queue's lock or the one-time transfers' lock.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/common/bus.hpp"
#include "app/core/services.hpp"
#include "app/pairing/code_queue.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "json/json.hpp"
#include "protocol/identity.hpp"
#include "protocol/pair.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "seal/pake.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::pairing {

// Opening, joining and confirming each have this long.
inline constexpr runtime::Duration kPairStepTimeout = std::chrono::seconds(45);
// Guest codes: at most kGuestOpensMax opened within kGuestWindow, and none
// while kGuestPendingMax devices already await approval.
inline constexpr runtime::Duration kGuestWindow = std::chrono::seconds(600);
inline constexpr std::size_t kGuestOpensMax = 5;
inline constexpr std::size_t kGuestPendingMax = 3;

// The neighbours of code pairing. The pointers must outlive it.
struct PairingDeps {
  const protocol::Identity* identity = nullptr;
  SettingsStore* settings = nullptr;  // the device name on this device's card
  VumoBook* book = nullptr;
  Bus* bus = nullptr;
  applog::Logger* log = nullptr;
  runtime::Clock* clock = nullptr;
  // Book writes; none: on the task that completes the pairing.
  runtime::WorkerPool* workers = nullptr;
  // Starts a task of its own (answers to the other device, book writes,
  // timer firings). May be called under the pairing's lock, so it must not
  // run the task inline.
  std::function<void(std::string name, boost::asio::awaitable<void> task)> spawn;
  RelaySend send;
  // Whether a one-time transfer holds or awaits a relay code; empty: never.
  std::function<bool()> once_holds_code;
  // Sends the relay the updated watch list; empty: nothing.
  std::function<void()> watch_vumos;
};

// The neighbours that the application object holds; the caller adds the
// task starter, the relay send and the links to one-time transfers and the
// watch list.
PairingDeps DepsFromApp(App& app);

// Code pairing of the application object, sending through its relay client
// and starting its tasks beside the application's.
Result<std::shared_ptr<Pairing>> NewAppPairing(App& app);

class CodePairing final : public Pairing, public std::enable_shared_from_this<CodePairing> {
 public:
  static std::shared_ptr<CodePairing> New(PairingDeps deps);
  ~CodePairing() override;

  // The local API; all safe from any task. Start opens a code to show
  // (discarding any pairing in progress); StartGuest does so for a visitor
  // of a headless server ("pair_busy", "guest_pair_limited",
  // "guest_pair_pending_full"); Join starts joining with a typed code
  // ("pair_code_invalid"). All three refuse with "once_code_active" while a
  // one-time transfer holds a relay code, and return a failed send's error.
  boost::asio::awaitable<vumo::Status> Start(runtime::Context ctx) override;
  boost::asio::awaitable<vumo::Status> StartGuest(runtime::Context ctx) override;
  boost::asio::awaitable<vumo::Status> Join(runtime::Context ctx, std::string code) override;
  // Back to "idle"; nothing is sent.
  void Cancel() override;
  PairStatus Status() const override;
  // The status while the current (or last) code is a guest code, else "idle".
  PairStatus GuestStatus() const override;

  // For one-time transfers: a pairing in progress ("opening" to
  // "confirming"), and this device's card as it is sent now.
  bool busy() const override;
  protocol::Card myCard() const override;

  // The shared queue of pairing-code requests (see code_queue.hpp):
  // requestPairCode queues the callback and sends "pair_open";
  // deliverPairCode hands an answer to the oldest queued callback (to
  // codeReply when none waits); forgetPairCodes, at the start of every
  // relay session, drops the queued callbacks without calling them.
  boost::asio::awaitable<vumo::Status> requestPairCode(runtime::Context ctx, PairCodeCallback cb) override;
  void deliverPairCode(const protocol::Envelope& env) override;
  void forgetPairCodes() override;

  // The dispatcher's entry points, on the relay's reading task; neither
  // waits. Handle takes "pair_request", "pair_confirm" and "pair_done" (other
  // types are ignored); HandleError fails an opening or joining pairing with
  // the relay's refusal or "pair_vumo_offline".
  void Handle(const protocol::Envelope& env) override;
  void HandleError(const std::string& code) override;

  // The default receiver of the relay's answers to "pair_open".
  void codeReply(const protocol::Envelope& env);

 private:
  explicit CodePairing(PairingDeps deps);

  boost::asio::awaitable<vumo::Status> open(runtime::Context ctx, bool guest);
  void handleOpened(const protocol::Envelope& env);
  void handleRequest(const protocol::Envelope& env);
  void handleConfirm(const protocol::Envelope& env);
  void handleDone(const protocol::Envelope& env);

  // Tasks started by the handlers, which run on the relay's reading task
  // and must not wait.
  static boost::asio::awaitable<void> sendConfirm(std::shared_ptr<CodePairing> self, std::string to,
                                                  protocol::PairConfirm body, std::uint64_t attempt);
  static boost::asio::awaitable<void> sendDone(std::shared_ptr<CodePairing> self, std::string to,
                                               protocol::PairDone body, protocol::Card other,
                                               std::uint64_t attempt);
  static boost::asio::awaitable<void> completeTask(std::shared_ptr<CodePairing> self, protocol::Card other,
                                                   std::uint64_t attempt, bool guest);
  // Adds the other device to the book once the attempt is committed, and
  // shows the success unless a later attempt replaced this one.
  boost::asio::awaitable<void> complete(protocol::Card other, std::uint64_t attempt, bool guest);

  // Under mu_: replaces the status, stops the timer, raises the attempt and
  // arms the timer the new state calls for.
  void setLocked(PairStatus st);
  void dropSecretsLocked();
  // Fails the attempt with the code unless a later change came first.
  void failIf(std::uint64_t attempt, const std::string& code);
  void timeout(std::uint64_t attempt);
  static boost::asio::awaitable<void> timeoutTask(std::weak_ptr<CodePairing> weak, std::uint64_t attempt);
  void spawn(const char* name, boost::asio::awaitable<void> task);

  const PairingDeps d_;
  PairCodeQueue codes_;
  // The context of the tasks it starts itself; ends with the object.
  const runtime::Context tasks_;

  mutable std::mutex mu_;
  PairStatus status_;
  std::string code_id_;
  std::string secret_;  // the digits being shown, until the key agreement is set up
  std::shared_ptr<const seal::Pake> pake_;
  protocol::Card vumo_card_;  // the other device's card, once known
  protocol::Card own_card_;   // the card this device sent in the current attempt
  std::optional<seal::SessionKey32> session_;
  std::unique_ptr<runtime::Timer> timer_;
  std::uint64_t attempt_ = 0;
  // The other device's answer of this attempt is being checked or answered;
  // later copies are ignored.
  bool answered_ = false;
  // The attempt whose link is being completed: the joiner's "pair_done" is
  // on its way to the relay, or the owner accepted a good one. The other
  // device links (or may already have), so neither the timer nor Cancel
  // stops this attempt any more; only the outcome of the send or the book
  // write ends it. 0: none.
  std::uint64_t committed_ = 0;
  bool guest_ = false;
  std::deque<runtime::SteadyTime> opens_;  // when guest codes were opened
};

}  // namespace vumo::app::pairing
