#pragma once
// One-time transfers: a set of files sent once to a device that is not in
// the device book, reached only through the relay, by a thirteen-digit code.
//
//   sender                                      receiver
//   Send: "pair_open" -> relay -> "pair_opened" {code_id, expires_at}
//   shows code_id + 8 secret digits + check digit
//                                          Receive(code): "pair_join"
//   "pair_request" {code_id, card, share}  <-   {code_id, card, share}
//   "pair_confirm" {card, share, tag(initiator)} ->
//                                          <-   "pair_done" {tag(responder)}
//   both derive the pipe id from the session key and meet on that relay
//   pipe (link.hpp), where the file exchange runs; a broken link is dialled
//   again and the exchange resumes where it stopped.
//
// The code-based key agreement is the one of code pairing with a label of
// its own, carried in the same relay envelopes; the dispatcher offers those
// envelopes here first and to code pairing only when no one-time session
// takes them. A device holds at most one session, and sessions and code
// pairing exclude each other.
//
// Locks: mu_ guards the current session and every session's view, code id
// and card; it is held only for that, never while sending, waiting,
// signalling the bus or calling another service. The relay's reading task
// calls Handle, HandleJoinError and HandleUndeliverable, which only decode
// and post into one-slot queues.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/bus.hpp"
#include "app/core/services.hpp"
#include "app/once/link.hpp"
#include "app/once/session.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "protocol/card.hpp"
#include "protocol/envelope.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_conn.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::once {

// Each step of the code phase has this long.
inline constexpr runtime::Duration kStepWait = std::chrono::seconds(45);
// Cancel waits this long for the relay to replace a shown code.
inline constexpr runtime::Duration kRetireWait = std::chrono::seconds(2);
// Both offers to link must come within this after delivery.
inline constexpr runtime::Duration kSettleWait = std::chrono::seconds(120);
// The link loop: pause between attempts, longest time without an opened
// link, attempts in a row without progress.
inline constexpr runtime::Duration kRedialPause = std::chrono::seconds(1);
inline constexpr runtime::Duration kLinklessMax = std::chrono::seconds(180);
inline constexpr int kStrikesMax = 60;
// The view's progress changes at most this often while bytes stream.
inline constexpr runtime::Duration kShowEvery = std::chrono::milliseconds(150);
// One-time limits of a manifest.
inline constexpr std::size_t kOnceFilesMax = 100;
inline constexpr std::int64_t kOnceBytesMax = 53687091200;  // 50 GiB

class OnceManager;

// The neighbours of one-time transfers. Empty functions are not allowed
// unless marked.
struct OnceDeps {
  runtime::Clock* clock = nullptr;
  applog::Logger* log = nullptr;
  Bus* bus = nullptr;
  // Book writes; none: on the session task.
  runtime::WorkerPool* workers = nullptr;
  // Whether this device is registered at the relay.
  std::function<bool()> registered;
  // Code pairing's busy and this device's card.
  std::function<bool()> pairing_busy;
  std::function<protocol::Card()> my_card;
  // The shared queue of pairing-code requests.
  std::function<boost::asio::awaitable<vumo::Status>(runtime::Context, PairCodeCallback)> request_code;
  // One envelope on the relay's control channel.
  std::function<boost::asio::awaitable<vumo::Status>(const runtime::Context&, protocol::Envelope)> send;
  // The plain relay pipe "/v1/pipe/<pipe>/<device>/<role>".
  std::function<boost::asio::awaitable<Result<runtime::WsConnPtr>>(runtime::Context, std::string pipe,
                                                                   std::string device, std::string role)>
      dial;
  // The device book: whether a device is in it, and adding one (blocking).
  std::function<bool(const std::string& id)> known;
  std::function<vumo::Status(const protocol::Card& card)> add;
  // Sends the relay the updated watch list; empty: nothing.
  std::function<void()> watch_vumos;
  // Starts a task of its own; never runs it inline.
  std::function<void(std::string name, boost::asio::awaitable<void> task)> spawn;
  // The program's context once it runs; empty or none: a root of the clock.
  std::function<std::optional<runtime::Context>()> base;
  // The download folder from the settings.
  std::function<std::string()> download_dir;
  // The nearby spool's uploads: their paths ("nearby_source" for an unknown
  // token), and forgetting them with their files. Empty: no uploads.
  std::function<Result<std::vector<std::string>>(const std::vector<std::string>& tokens)> take_spooled;
  std::function<void(const std::vector<std::string>& tokens)> drop_spooled;
  // Held while a received file takes its final name; none: no lock.
  std::mutex* drop_mu = nullptr;
  // What each side runs on an opened link; the failure code, empty on
  // success. Empty: the file exchange (serve and fetch).
  using LinkUse =
      std::function<boost::asio::awaitable<std::string>(OnceManager&, std::shared_ptr<Session>, OnceLink&)>;
  LinkUse serve;
  LinkUse fetch;
};

// The application's one-time transfers: its relay client, pairing, book,
// settings, bus and tasks.
// serve and fetch as in OnceDeps (empty: the file exchange).
Result<std::shared_ptr<Once>> NewAppOnce(App& app, OnceDeps::LinkUse serve = {},
                                         OnceDeps::LinkUse fetch = {});

class OnceManager final : public Once, public std::enable_shared_from_this<OnceManager> {
 public:
  static std::shared_ptr<OnceManager> New(OnceDeps deps);
  ~OnceManager() override;

  // Starts sending local files and spooled uploads: the manifest with the
  // one-time limits ("once_too_big" and the other manifest codes), every
  // source examined again ("nearby_source"), then beginSend. A refusal
  // forgets the tokens and deletes their uploads.
  vumo::Status Send(const std::vector<std::string>& paths, const std::vector<std::string>& tokens) override;
  // Starts sending a manifest already checked, read from `sources` (one
  // per entry); cleanup (may be empty) runs when the session ends, and at
  // once when the start is refused. "not_registered", "pair_busy",
  // "once_busy".
  vumo::Status beginSend(std::vector<protocol::NearbyFile> files, std::int64_t total,
                         std::vector<OnceFile> sources, std::function<void()> cleanup);
  // Starts receiving with a typed code: "once_code_invalid",
  // "once_code_typo", then beginSend's refusals.
  vumo::Status Receive(const std::string& code) override;
  // The receiving user's decision, in "review"; otherwise nothing.
  void Answer(bool accept) override;
  // The local user's offer to link, after delivery; otherwise nothing.
  void Link() override;
  // Ends the current session (a shown code is replaced at the relay first,
  // waiting at most kRetireWait); a delivered one only leaves the view.
  boost::asio::awaitable<void> Cancel() override;
  // A copy of the current session's view; none without one.
  std::optional<OnceView> Status() const;
  json::Value View() const override;

  bool Handle(const protocol::Envelope& env) override;
  bool HandleJoinError(const std::string& code) override;
  bool HandleUndeliverable(const std::string& to) override;
  bool holdsCode() const override;

  // --- For the link and the file exchange, on the session task.

  // Applies a change to the session's view under the lock; signals the bus
  // when the session is the current one.
  void update(const std::shared_ptr<Session>& s, const std::function<void(OnceView&)>& change);
  // Delivered: "succeeded", every byte done, and whether linking is offered.
  void succeed(const std::shared_ptr<Session>& s);
  // Waits on the open link for both offers to link (kSettleWait), then
  // adds the other device to the book. Never fails.
  boost::asio::awaitable<std::string> settle(std::shared_ptr<Session> s, OnceLink& link);
  // Notes the position reached; the view follows when forced or every
  // kShowEvery.
  void progress(Session& s, std::int64_t position, bool forced);
  const OnceDeps& deps() const { return d_; }

  // The link loop over the session's pipe, and one attempt of it.
  boost::asio::awaitable<std::string> exchange(std::shared_ptr<Session> s);
  struct Attempt {
    bool opened = false;
    std::string failure;
  };
  boost::asio::awaitable<Attempt> connect(std::shared_ptr<Session> s);

  // The file exchange on one link (files.cpp): the sender's and the
  // receiver's side, each returning its failure code, empty on success.
  boost::asio::awaitable<std::string> serve(std::shared_ptr<Session> s, OnceLink& link);
  boost::asio::awaitable<std::string> fetch(std::shared_ptr<Session> s, OnceLink& link);

 private:
  explicit OnceManager(OnceDeps deps);

  std::shared_ptr<Session> newSession(std::string_view role, std::string_view state);
  vumo::Status begin(const std::shared_ptr<Session>& s);
  void start(std::shared_ptr<Session> s, boost::asio::awaitable<std::string> phase);
  boost::asio::awaitable<void> run(std::shared_ptr<Session> s, boost::asio::awaitable<std::string> phase);
  boost::asio::awaitable<std::string> offerCode(std::shared_ptr<Session> s);
  boost::asio::awaitable<std::string> useCode(std::shared_ptr<Session> s, std::string code_id,
                                              std::shared_ptr<const seal::Pake> pake);
  static void codeReply(Session& s, const protocol::Envelope& env);
  std::string meet(const std::shared_ptr<Session>& s, const seal::SessionKey32& key);
  template <class T>
  boost::asio::awaitable<Result<T>> onceWait(Session& s, OneSlot<T>& q, runtime::Duration timeout,
                                             std::string_view timeout_code);
  boost::asio::awaitable<void> retireCode();
  runtime::Context baseContext() const;

  boost::asio::awaitable<std::string> push(std::shared_ptr<Session> s, OnceLink& link, std::int64_t index,
                                           std::int64_t offset);
  boost::asio::awaitable<std::string> pushFile(std::shared_ptr<Session> s, OnceLink& link, std::int64_t index,
                                               std::int64_t offset);
  boost::asio::awaitable<std::string> review(std::shared_ptr<Session> s, OnceLink& link);
  boost::asio::awaitable<std::string> pull(std::shared_ptr<Session> s, OnceLink& link);
  boost::asio::awaitable<std::string> pullFile(std::shared_ptr<Session> s, OnceLink& link);
  vumo::Status openPart(Session& s, const std::string& name);
  Result<std::string> keepPart(Session& s, const std::string& name);
  void dropPart(Session& s);

  const OnceDeps d_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;  // guarded by mu_
};

}  // namespace vumo::app::once
