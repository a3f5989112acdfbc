// The dispatcher: every envelope that arrives over the relay control channel
// passes through App::dispatch, on the relay client's reading task, in
// arrival order. Short work is done here; long work goes to tasks of its
// own, so that reading never stalls.
//
// Who may send what: the relay's own notices ("presence", "error",
// "undeliverable", "pair_opened") carry no sender, so one that does came
// from a device (the relay stamps the sender of everything a device sends)
// and is dropped. Every envelope from a device carries the sender the relay
// stamped; one without is dropped. The handlers check that sender against
// the device book or the job it names; a request to join the direct link
// is taken only from a linked device, and an answer reaches a waiter only
// from the device it waits for (when the waiter names one).

#include <string_view>
#include <utility>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "protocol/share.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app {

namespace asio = boost::asio;
namespace envtype = protocol::envtype;

namespace {

// The one key the answers are routed by; the rest of the body is the
// waiter's to read.
struct TransferRef {
  std::string transfer_id;
};
VUMO_JSON_FIELDS(TransferRef, json::F("transfer_id", &R::transfer_id))

struct BatchRef {
  std::string batch_id;
};
VUMO_JSON_FIELDS(BatchRef, json::F("batch_id", &R::batch_id))

// The body as T, or T's empty value when it does not decode: the rows that
// use this do not check decoding, so what could not be read stays empty.
template <json::Record T>
T DecodeOrEmpty(const protocol::Envelope& env) {
  auto r = protocol::DecodeBody<T>(env);
  if (!r) return T{};
  return std::move(*r);
}

bool FromRelay(const protocol::Envelope& env) { return env.from.empty(); }

asio::awaitable<void> RunEnvelopeTask(Wiring::EnvelopeTask fn, App& app, protocol::Envelope env) {
  co_await fn(app, std::move(env));
}

}  // namespace

void App::dispatch(const protocol::Envelope& env) {
  const std::string_view type = env.type;

  // The relay's own notices.
  if (type == envtype::kPresence || type == envtype::kError || type == envtype::kUndeliverable ||
      type == envtype::kPairOpened) {
    if (!FromRelay(env)) return;
    if (type == envtype::kPresence) {
      handlePresence(env);
    } else if (type == envtype::kError) {
      routeError(env);
    } else if (type == envtype::kUndeliverable) {
      handleUndeliverable(env);
    } else {
      pairing_->deliverPairCode(env);
    }
    return;
  }

  // Everything else comes from a device.
  if (env.from.empty()) return;
  auto own_task = [&](const char* name, const Wiring::EnvelopeTask& fn) {
    if (fn) spawn(name, RunEnvelopeTask(fn, *this, env));
  };
  if (type == envtype::kHello) {
    handleHello(env);
  } else if (type == envtype::kOffer) {
    own_task("receive offer", wiring_.receive_offer);
  } else if (type == envtype::kAccept || type == envtype::kReject) {
    deliverToWaiter(DecodeOrEmpty<TransferRef>(env).transfer_id, env.type, env.to, env.from, env.body);
  } else if (type == envtype::kBatchAccept) {
    deliverToWaiter(DecodeOrEmpty<BatchRef>(env).batch_id, env.type, env.to, env.from, env.body);
  } else if (type == envtype::kResume) {
    auto resume = DecodeOrEmpty<protocol::Resume>(env);
    if (resume.direct_open) {
      // Only a linked device may make this device dial.
      if (linkedVumo(env.from)) spawn("direct open", direct_->handleDirectOpen(env.from));
    } else {
      engine_->handleRemoteResume(env.from, resume.transfer_id);
    }
  } else if (type == envtype::kCancel) {
    auto cancel = DecodeOrEmpty<protocol::Cancel>(env);
    spawn("remote cancel", engine_->handleRemoteCancel(env.from, std::move(cancel.transfer_id)));
  } else if (type == envtype::kPairDone || type == envtype::kPairRequest || type == envtype::kPairConfirm) {
    if (!once_->Handle(env)) pairing_->Handle(env);
  } else if (type == envtype::kShareOpen) {
    own_task("share session", wiring_.serve_share_open);
  } else if (type == envtype::kBatchOffer) {
    own_task("receive batch", wiring_.receive_batch_offer);
  } else if (type == envtype::kInviteJoin || type == envtype::kInviteConfirm) {
    spawn("invitation", invites_->Handle(env));
  }
  // Any other type is ignored, without a log line.
}

void App::routeError(const protocol::Envelope& env) {
  auto body = DecodeOrEmpty<protocol::ErrorBody>(env);
  log_->Info("relay error", {{"code", body.code}, {"ref", body.ref}});
  if (body.ref == "pair_open" || body.code == "pair_codes_exhausted") pairing_->deliverPairCode(env);
  if (body.ref == "pair_join") {
    if (!once_->HandleJoinError(body.code)) pairing_->HandleError(body.code);
  }
  if (body.ref == "wake") markWakeUnsupported();
  if (body.ref == "share_open" && wiring_.fail_share_openings) {
    wiring_.fail_share_openings(*this, Error("relay_outdated"));
  }
}

void App::handleUndeliverable(const protocol::Envelope& env) {
  auto notice = protocol::DecodeBody<protocol::Undeliverable>(env);
  if (!notice) return;
  {
    std::lock_guard lk(mu_);
    // Only the flag: its features and hello marks stay until the relay
    // itself reports the device offline.
    online_[notice->to] = false;
  }
  bus_->Changed();

  const std::string_view type = notice->type;
  protocol::Envelope inner;
  inner.body = notice->body;
  if (type == envtype::kOffer) {
    auto offer = protocol::DecodeBody<protocol::Offer>(inner);
    if (offer) deliverToWaiter(offer->transfer_id, env.type, env.to, env.from, env.body);
  } else if (type == envtype::kBatchOffer) {
    auto offer = protocol::DecodeBody<protocol::BatchOffer>(inner);
    if (offer) deliverToWaiter(offer->batch_id, env.type, env.to, env.from, env.body);
  } else if (type == envtype::kShareOpen) {
    auto open = protocol::DecodeBody<protocol::ShareOpen>(inner);
    if (open) deliverToWaiter(open->session_id, env.type, env.to, env.from, env.body);
  } else if (type == envtype::kPairDone || type == envtype::kPairConfirm) {
    if (!once_->HandleUndeliverable(notice->to)) pairing_->HandleError("pair_vumo_offline");
  }
}

}  // namespace vumo::app
