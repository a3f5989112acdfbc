// Finishing a link made by invitation: the invitee's join, sent each time its
// inviter comes online, and the inviter's confirmation, each carrying the
// sender's card and a tag only a holder of the invitation secret can make.

#include <array>
#include <utility>

#include "app/common/messages.hpp"
#include "app/invites/detail.hpp"
#include "app/invites/store.hpp"
#include "protocol/envelope.hpp"
#include "runtime/executor.hpp"
#include "seal/pake.hpp"

namespace vumo::app::invites {

namespace asio = boost::asio;
using detail::SecretOf;
using runtime::OffLoad;

namespace {

Bytes Tag(const crypto::Digest256& d) { return Bytes(d.begin(), d.end()); }

}  // namespace

// Covers the invitation id and the joiner's own canonical card under the responder role, so a join
// whose card name is altered after tagging fails the check in handleJoin.
Bytes JoinTag(const seal::InviteSecret& secret, std::string_view invite_id, const protocol::Card& joiner) {
  const Bytes card = joiner.Canonical();
  const std::array<ByteView, 1> cards{ByteView(card.data(), card.size())};
  return Tag(seal::InviteTag(secret, seal::kRoleResponder, invite_id, cards));
}

// The card order is part of the tag: inviter first, joiner second. handleConfirm has to pass its
// two cards in the same order, the received one and then its own.
Bytes ConfirmTag(const seal::InviteSecret& secret, std::string_view invite_id, const protocol::Card& inviter,
                 const protocol::Card& joiner) {
  const Bytes a = inviter.Canonical();
  const Bytes b = joiner.Canonical();
  const std::array<ByteView, 2> cards{ByteView(a.data(), a.size()), ByteView(b.data(), b.size())};
  return Tag(seal::InviteTag(secret, seal::kRoleInitiator, invite_id, cards));
}

asio::awaitable<Status> InviteStore::send(protocol::Envelope env) {
  // A store without a send callback reports the same kind of failure as a send that fails, so
  // callers need only one error path.
  if (!d_.send) co_return Error("relay_offline");
  Status st = co_await d_.send(std::move(env));
  co_return st;
}

// Puts the book back as it was before an add: an earlier entry is restored whole, a device that
// had none is removed. The caller must read `before` ahead of the add.
Status InviteStore::undoAdd(const protocol::Card& card, const std::optional<Vumo>& before) {
  return before ? d_.book->Put(*before) : d_.book->Remove(card.id);
}

// Envelopes of other types are dropped without a log line.
asio::awaitable<void> InviteStore::Handle(protocol::Envelope env) {
  if (env.type == protocol::envtype::kInviteJoin) {
    co_await handleJoin(std::move(env));
  } else if (env.type == protocol::envtype::kInviteConfirm) {
    co_await handleConfirm(std::move(env));
  }
}

// ---- the invitee's side ----

asio::awaitable<void> InviteStore::vumoOnline(std::string id) {
  // Messages are built under the lock and sent after it is released, because a send can suspend
  // and mu_ must not stay held across that.
  std::vector<protocol::InviteJoin> joins;
  {
    std::lock_guard lk(mu_);
    const protocol::Card mine = myCard();
    for (const auto& [invite_id, j] : joining_) {
      // Several pending invitations from one inviter give one join each. Entries stay in joining_
      // until a confirmation is accepted, so the joins are repeated each time that inviter comes
      // online.
      if (j.inviter.id != id) continue;
      auto secret = SecretOf(j.secret);
      if (!secret) continue;
      protocol::InviteJoin msg;
      msg.invite_id = invite_id;
      msg.card = mine;
      msg.tag = JoinTag(*secret, invite_id, mine);
      joins.push_back(std::move(msg));
    }
  }
  for (protocol::InviteJoin& msg : joins) {
    std::string invite_id = msg.invite_id;
    Status st = co_await send(protocol::NewEnvelope(std::string(protocol::envtype::kInviteJoin), id, msg));
    if (!st.ok()) d_.log->Info("failed to send invite join", {{"invite", invite_id}, {"error", st.error()}});
  }
}

asio::awaitable<void> InviteStore::handleConfirm(protocol::Envelope env) {
  auto msg = protocol::DecodeBody<protocol::InviteConfirm>(env);
  if (!d_.book || !msg || !msg->card.Valid()) co_return;
  // The sender must own the card it presents; otherwise one device could deliver another device's
  // card.
  if (env.from != msg->card.id) co_return;
  const protocol::Card& card = msg->card;

  // Capturing by reference works here because this coroutine waits for the worker to finish, which
  // keeps msg, card and env alive in its frame.
  const bool paired = co_await OffLoad(d_.workers, [&] {
    std::lock_guard lk(mu_);
    auto it = joining_.find(msg->invite_id);
    // Only the inviter recorded at registration may confirm. A repeated confirmation also ends
    // here, silently, since the first accepted one erased the entry.
    if (it == joining_.end() || it->second.inviter.id != env.from) return false;
    auto secret = SecretOf(it->second.secret);
    const Bytes theirs = card.Canonical();
    // This is the card as it is now, not as it was when the join went out. If it changed in
    // between, the tag fails, the entry stays, and the next join carries the new card.
    const Bytes mine = myCard().Canonical();
    if (!secret || !seal::CheckInviteConfirmTag(
                        *secret, msg->invite_id, ByteView(msg->tag.data(), msg->tag.size()),
                        ByteView(theirs.data(), theirs.size()), ByteView(mine.data(), mine.size()))
                        .ok()) {
      d_.log->Warn("invite tag mismatch", {{"vumo", env.from}, {"invite", msg->invite_id}});
      return false;
    }
    const std::optional<Vumo> before = d_.book->Known(card.id);
    if (Status st = d_.book->AddHost(card); !st.ok()) {
      // The join stays pending; what the book holds in memory goes back too.
      (void)undoAdd(card, before);
      d_.log->Error("failed to save vumo", {{"vumo", card.id}, {"error", st.error()}});
      return false;
    }
    // Erased only once the book has accepted the inviter, so a failed book write leaves the join
    // to be repeated. A failure to save the invitations is only logged and the pairing stands.
    joining_.erase(it);
    if (Status st = saveLocked(); !st.ok()) d_.log->Error("failed to save invites", {{"error", st.error()}});
    return true;
  });
  if (!paired) co_return;
  d_.log->Info("device paired by invite", {{"vumo", card.id}, {"name", card.name}});
  d_.bus->Notify("paired", card.name, card.id);
  if (d_.watch) d_.watch();
  if (d_.hello) d_.hello(card.id);
}

// ---- the inviter's side ----

bool InviteStore::joinableLocked(const Invitation& inv, std::string_view from, std::int64_t now) const {
  // The expiry second itself is already too late: with expires_at 1000, a join at 999 passes and
  // one at 1000 is refused. openButExpired uses the matching comparison.
  if (inv.state == kStateOpen) return inv.expires_at > now;
  // Expiry no longer counts once the invitation is used. With no device named, any sender passes
  // here and the tag check decides.
  if (inv.state == kStateUsed) return inv.vumo_id.empty() || inv.vumo_id == from;
  // Every sender passes for a linked invitation; handleJoin tells the linked device from others
  // after checking the tag. States other than these three are refused.
  return inv.state == kStateLinked;
}

// Takes and releases the lock itself, so handleJoin can wait for Sync afterwards without holding
// mu_.
bool InviteStore::openButExpired(const std::string& id) const {
  const std::int64_t now = nowUnix();
  std::lock_guard lk(mu_);
  auto it = created_.find(id);
  return it != created_.end() && it->second.state == kStateOpen && it->second.expires_at <= now;
}

asio::awaitable<void> InviteStore::handleJoin(protocol::Envelope env) {
  auto msg = protocol::DecodeBody<protocol::InviteJoin>(env);
  if (!d_.book || !msg || !msg->card.Valid()) co_return;
  if (env.from != msg->card.id) co_return;
  // The relay may have recorded this very device's use before the expiry.
  if (openButExpired(msg->invite_id)) co_await Sync(runtime::Context::Background());
  const protocol::Card& card = msg->card;
  const std::string& invite_id = msg->invite_id;

  enum class Next { kStop, kReusable, kConfirmAgain, kLinked };
  // Carries the outcome and a copy of the secret out of the locked section, where references into
  // created_ stop being usable. The default kStop makes every early return mean no answer.
  struct Decision {
    Next next = Next::kStop;
    seal::InviteSecret secret{};
  };
  const Decision dec = co_await OffLoad(d_.workers, [&] {
    Decision out;
    std::lock_guard lk(mu_);
    // Looked up only after the possible Sync, which can change the invitation's state or remove
    // it.
    auto it = created_.find(invite_id);
    if (it == created_.end() || !joinableLocked(it->second, env.from, nowUnix())) {
      d_.log->Info("invite join refused", {{"vumo", env.from}, {"invite", invite_id}});
      return out;
    }
    Invitation& inv = it->second;
    auto secret = SecretOf(inv.secret);
    const Bytes joiner = card.Canonical();
    if (!secret || !seal::CheckInviteJoinTag(*secret, invite_id, ByteView(msg->tag.data(), msg->tag.size()),
                                             ByteView(joiner.data(), joiner.size()))
                        .ok()) {
      d_.log->Warn("invite tag mismatch", {{"vumo", env.from}, {"invite", invite_id}});
      return out;
    }
    out.secret = *secret;
    // Leaves before any change to the invitation, so a reusable one stays open and names no
    // device. The book is updated later, in joinReusable.
    if (inv.reusable) {
      out.next = Next::kReusable;
      return out;
    }
    if (inv.state == kStateLinked) {
      // Only the device it linked, still in the book, hears from us again.
      if (inv.vumo_id == env.from && d_.book->Known(env.from)) out.next = Next::kConfirmAgain;
      return out;
    }
    // An earlier link with the device must survive a refused admission.
    const std::optional<Vumo> before = d_.book->Known(card.id);
    // The book entry is made before the family is asked, so each refusal below has to undo it. A
    // known device the user renamed gets its old entry back, name and flags included.
    if (Status st = d_.book->AddInvited(card); !st.ok()) {
      (void)undoAdd(card, before);
      d_.log->Error("failed to save vumo", {{"vumo", card.id}, {"error", st.error()}});
      return out;
    }
    if (inv.family) {
      // Without an admit callback, a family invitation counts as refused.
      Status admitted = d_.admit ? d_.admit(card) : Status(Error("family_none"));
      if (!admitted.ok()) {
        if (Status undone = undoAdd(card, before); !undone.ok())
          d_.log->Error("failed to save vumo", {{"vumo", card.id}, {"error", undone.error()}});
        d_.log->Warn("family invite refused", {{"vumo", card.id}, {"error", admitted.error()}});
        return out;
      }
    }
    // Reached only after the book and, for a family invitation, the admission succeeded. Until
    // then the invitation keeps its state, so a refused device can join later once there is room.
    inv.state = std::string(kStateLinked);
    inv.vumo_id = card.id;
    inv.vumo_name = card.name;
    if (Status st = saveLocked(); !st.ok()) d_.log->Error("failed to save invites", {{"error", st.error()}});
    out.next = Next::kLinked;
    return out;
  });

  switch (dec.next) {
    case Next::kStop:
      co_return;
    case Next::kReusable:
      // card and invite_id refer into msg, so neither may be used after this move.
      co_await joinReusable(dec.secret, std::move(*msg));
      co_return;
    case Next::kConfirmAgain:
      // A repeated join gets only the confirmation; the notices, watch and hello below belong to
      // the first link.
      co_await sendConfirm(invite_id, dec.secret, card);
      co_return;
    case Next::kLinked:
      break;
  }
  d_.log->Info("device linked by invite", {{"vumo", card.id}, {"name", card.name}, {"invite", invite_id}});
  d_.bus->Notify("invite_linked", card.name, card.id);
  if (d_.notify) {
    const std::string lang = d_.settings->Get().language;
    d_.notify(std::string(MessageText("invite_linked.title", lang)),
              WithName(MessageText("invite_linked.body", lang), card.name));
  }
  if (d_.watch) d_.watch();
  co_await sendConfirm(invite_id, dec.secret, card);
  if (d_.hello) d_.hello(card.id);
}

asio::awaitable<void> InviteStore::joinReusable(seal::InviteSecret secret, protocol::InviteJoin msg) {
  const protocol::Card& card = msg.card;
  // A known device keeps its book entry untouched, including a name the user gave it. The demo
  // share is still granted, as demo mode may have started after its first join.
  if (d_.book->Known(card.id)) {
    co_await OffLoad(d_.workers, [&] { grantDemoShare(card.id); });
    co_await sendConfirm(msg.invite_id, secret, card);
    co_return;
  }
  const Status added = co_await OffLoad(d_.workers, [&] {
    Status st = d_.book->AddInvited(card);
    // There is no earlier entry to restore, as the lookup above found none, so undoing means
    // removal.
    if (!st.ok()) (void)undoAdd(card, std::nullopt);
    return st;
  });
  if (!added.ok()) {
    d_.log->Error("failed to save vumo", {{"vumo", card.id}, {"error", added.error()}});
    co_return;
  }
  co_await OffLoad(d_.workers, [&] { grantDemoShare(card.id); });
  d_.log->Info("device linked by reusable invite",
               {{"vumo", card.id}, {"name", card.name}, {"invite", msg.invite_id}});
  d_.bus->Notify("invite_linked", card.name, card.id);
  if (d_.watch) d_.watch();
  co_await sendConfirm(msg.invite_id, secret, card);
  // Called even when the confirmation could not be sent, since sendConfirm logs a failure and
  // returns nothing.
  if (d_.hello) d_.hello(card.id);
}

asio::awaitable<void> InviteStore::sendConfirm(std::string invite_id, seal::InviteSecret secret,
                                               protocol::Card joiner) {
  protocol::InviteConfirm msg;
  msg.invite_id = invite_id;
  msg.card = myCard();
  // Tags the very card placed in the message together with the joiner's card as received, since
  // the joiner recomputes the tag from that message and its own card.
  msg.tag = ConfirmTag(secret, invite_id, msg.card, joiner);
  Status st =
      co_await send(protocol::NewEnvelope(std::string(protocol::envtype::kInviteConfirm), joiner.id, msg));
  // No retry is needed here: the joiner's entry is still pending, so it joins again when this
  // device next comes online and is answered again.
  if (!st.ok()) d_.log->Info("failed to send invite confirm", {{"invite", invite_id}, {"error", st.error()}});
}

}  // namespace vumo::app::invites
