#include "relay/pipes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "relay/auth.hpp"

namespace vumo::relay {
namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string KeyOf(const std::string& pipe, const std::string& self, const std::string& other,
                  const std::string& role) {
  return pipe + "|" + self + "|" + other + "|" + role;
}

// One message as it was read: its buffer travels from the reader's queue to
// the writer and back to the reader, so no message is copied.
struct Msg {
  bool binary = false;
  beast::flat_buffer data;
};

// Buffers a leg keeps for reuse: enough for the hold in full-size messages.
constexpr std::size_t kSpareBuffers = 6;

}  // namespace

std::optional<LegId> ParsePipePath(std::string_view path, std::string_view query, const std::string& self) {
  constexpr std::string_view kPrefix = "/v1/pipe/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  auto a = rest.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  LegId id;
  id.pipe = std::string(rest.substr(0, a));
  id.other = std::string(rest.substr(a + 1, b - a - 1));
  id.role = std::string(rest.substr(b + 1));
  id.self = self;
  if (!ValidPipeId(id.pipe) || !ValidDeviceIdText(id.other) || (id.role != "send" && id.role != "recv")) {
    return std::nullopt;
  }
  if (id.other == self) return std::nullopt;
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (part == "kind=stream") id.stream = true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return id;
}

std::string PipeHomeKey(const LegId& id) {
  const auto& [lo, hi] = std::minmax(id.self, id.other);
  return id.pipe + "|" + lo + "|" + hi;
}

bool ValidPipeId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

struct Pipes::Leg {
  Leg(Pipes& p, LegId i, std::unique_ptr<Ws> w)
      : pipes(p),
        id(std::move(i)),
        ws(std::move(w)),
        reader_wake(std::make_shared<Waker>(ws->executor())),
        writer_wake(std::make_shared<Waker>(ws->executor())),
        lone_timer(ws->executor()) {}

  ~Leg() {
    ReleaseSlot();
    if (pipes.observer_.on()) {
      pipes.observer_.Write({{"ev", "pipe_leg_end"},
                             {"pipe", id.pipe},
                             {"device", id.self},
                             {"role", id.role},
                             {"matched", matched_ever},
                             {"bytes_in", bytes_in.load()},
                             {"bytes_out", bytes_out.load()}});
    }
  }

  // Gives the device's pipe slot back, once.
  void ReleaseSlot() {
    if (!slot_released.exchange(true)) pipes.usage_.ReleasePipe(id.self);
  }

  std::string Key() const { return KeyOf(id.pipe, id.self, id.other, id.role); }
  std::string PartnerKey() const {
    return KeyOf(id.pipe, id.other, id.self, id.role == "send" ? "recv" : "send");
  }

  Pipes& pipes;
  LegId id;
  std::unique_ptr<Ws> ws;
  std::shared_ptr<Waker> reader_wake;  // room freed in q, or q no longer wanted
  std::shared_ptr<Waker> writer_wake;  // the partner's queue grew or ended, or this leg ended
  asio::steady_timer lone_timer;       // on the leg's strand

  // A buffer to read the next message into: a spare one when there is one.
  beast::flat_buffer TakeBuffer() {
    std::lock_guard lock(mu);
    if (spare.empty()) return beast::flat_buffer();
    beast::flat_buffer b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void GiveBack(beast::flat_buffer b) {
    b.clear();
    std::lock_guard lock(mu);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(b));
  }

  std::mutex mu;      // the fields below
  std::deque<Msg> q;  // read from this leg, waiting to go to the partner
  std::vector<beast::flat_buffer> spare;
  std::size_t q_bytes = 0;
  bool read_done = false;  // this leg's connection ended
  bool abrupt = false;     // ... without a close frame
  websocket::close_reason close;
  bool sink_gone = false;  // nobody will take q any more
  bool dead = false;       // this leg's connection can take no more writes
  bool matched = false;
  std::shared_ptr<Waker> peer_writer_wake;
  bool faulty = false;

  std::atomic<bool> slot_released{false};
  bool matched_ever = false;  // written once at match, read at the end
  std::atomic<std::int64_t> bytes_in{0};
  std::atomic<std::int64_t> bytes_out{0};
};

namespace {

using Leg = Pipes::Leg;

// Ends a leg on its own strand: its queue is dropped and the closing
// handshake carries the reason. A leg still waiting for its partner (one
// that was dialled again) stops waiting too: the wait holds the leg, and
// with it the device's pipe slot, until it runs out.
asio::awaitable<void> CloseLeg(std::shared_ptr<Leg> leg, websocket::close_reason reason) {
  {
    std::lock_guard lock(leg->mu);
    leg->sink_gone = true;
    leg->dead = true;
    leg->q.clear();
    leg->q_bytes = 0;
  }
  leg->lone_timer.cancel();
  leg->reader_wake->Notify();
  leg->writer_wake->Notify();
  if (leg->ws->IsOpen()) co_await leg->ws->Close(reason);
  leg->ws->Abort();
}

asio::awaitable<void> Delay(asio::any_io_executor ex, std::int64_t ms) {
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Moves what `src` read to `dst`, then passes on how src ended. Runs on
// dst's strand.
asio::awaitable<void> WriteLoop(std::shared_ptr<Leg> dst, std::shared_ptr<Leg> src, const PipeFaults faults,
                                Usage& usage) {
  std::int64_t index = 0, offset = 0;
  bool sink_gone = false;
  for (;;) {
    Msg m;
    bool have = false, src_done = false, abrupt = false;
    websocket::close_reason reason;
    {
      std::lock_guard lock(src->mu);
      if (!src->q.empty()) {
        m = std::move(src->q.front());
        src->q.pop_front();
        src->q_bytes -= m.data.size();
        have = true;
      } else if (src->read_done) {
        src_done = true;
        abrupt = src->abrupt;
        reason = src->close;
      }
    }
    {
      std::lock_guard lock(dst->mu);
      if (dst->read_done || dst->dead) sink_gone = true;
    }
    if (sink_gone) break;
    if (have) {
      src->reader_wake->Notify();
      bool faulty = false;
      {
        std::lock_guard lock(src->mu);
        faulty = src->faulty;
      }
      ++index;
      std::int64_t n = static_cast<std::int64_t>(m.data.size());
      if (faulty) {
        if (faults.delay_ms) co_await Delay(dst->ws->executor(), faults.delay_ms);
        if (faults.cut_after && offset + n > faults.cut_after) {
          // The fault drops both connections without a closing handshake.
          dst->ws->Abort();
          asio::post(src->ws->executor(), [src] { src->ws->Abort(); });
          sink_gone = true;
          break;
        }
        if (faults.flip_offset && faults.flip_offset > offset && faults.flip_offset <= offset + n) {
          static_cast<char*>(m.data.data().data())[faults.flip_offset - offset - 1] ^=
              static_cast<char>(0xFF);
        }
        if (faults.drop_message == index) {
          offset += n;
          src->GiveBack(std::move(m.data));
          continue;
        }
      }
      offset += n;
      auto ec = co_await dst->ws->Write(m.binary, m.data.cdata());
      src->GiveBack(std::move(m.data));
      if (ec) {
        sink_gone = true;
        break;
      }
      dst->bytes_out += n;
      usage.Add(dst->id.self, n, NowSeconds());
      continue;
    }
    if (src_done) {
      // Everything src sent has gone out and its connection is over: it
      // holds nothing of its device's any more, however long dst takes to
      // answer the close (the device may already be opening its next pipe).
      src->ReleaseSlot();
      // Now its close, as it came.
      if (abrupt) reason = websocket::close_reason(websocket::close_code::going_away, "peer_gone");
      co_await dst->ws->Close(reason);
      co_return;
    }
    co_await dst->writer_wake->Wait();
  }
  if (sink_gone) {
    {
      std::lock_guard lock(dst->mu);
      dst->dead = true;
    }
    {
      std::lock_guard lock(src->mu);
      src->sink_gone = true;
      src->q.clear();
      src->q_bytes = 0;
    }
    src->reader_wake->Notify();
    dst->ws->Abort();
  }
}

}  // namespace

std::size_t Pipes::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void Pipes::Clear() {
  std::map<std::string, std::shared_ptr<Leg>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(waiting_);
  }
}

void Pipes::Match(const std::shared_ptr<Leg>& a, const std::shared_ptr<Leg>& b) {
  std::int64_t serial;
  {
    std::lock_guard lock(mu_);
    serial = ++serial_;
  }
  bool faulty = config_.faults.any() && (config_.faults.pipes == 0 || serial <= config_.faults.pipes);
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    std::lock_guard lock(x->mu);
    x->matched = true;
    x->matched_ever = true;
    x->peer_writer_wake = y->writer_wake;
    x->faulty = faulty;
  }
  if (observer_.on()) {
    const auto& sender = a->id.role == "send" ? a : b;
    const auto& receiver = a->id.role == "send" ? b : a;
    observer_.Write({{"ev", "pipe_open"},
                     {"pipe", a->id.pipe},
                     {"send", sender->id.self},
                     {"recv", receiver->id.self},
                     {"stream", a->id.stream || b->id.stream}});
  }
  asio::co_spawn(a->ws->executor(), WriteLoop(a, b, config_.faults, usage_), asio::detached);
  asio::co_spawn(b->ws->executor(), WriteLoop(b, a, config_.faults, usage_), asio::detached);
  // Both may already hold data: wake both writers.
  a->writer_wake->Notify();
  b->writer_wake->Notify();
}

void Pipes::LoneDone(const std::shared_ptr<Leg>& leg) {
  // A lone leg that ended still owes a partner that comes later what it
  // sent and how it closed: it waits, as long as its wait lasts, when it
  // holds messages or was closed with a close frame (its code and reason).
  // Only one that broke off with nothing held leaves nothing to deliver.
  std::lock_guard lock(mu_);
  auto it = waiting_.find(leg->Key());
  if (it == waiting_.end() || it->second != leg) return;
  {
    std::lock_guard llock(leg->mu);
    if (!leg->q.empty()) return;
    if (!leg->abrupt) {
      // Its connection is over and nothing is held: only the close waits,
      // which needs none of the device's pipe slots.
      leg->ReleaseSlot();
      return;
    }
  }
  waiting_.erase(it);
  // Called on the leg's strand: its wait for a partner ends with it.
  leg->lone_timer.cancel();
}

asio::awaitable<void> Pipes::Run(std::unique_ptr<Ws> ws, LegId id) {
  ws->SetReadLimit(kMaxPipeMessage);
  auto leg = std::make_shared<Leg>(*this, std::move(id), std::move(ws));
  std::shared_ptr<Leg> partner, replaced;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(leg->PartnerKey());
    if (it != waiting_.end()) {
      partner = it->second;
      waiting_.erase(it);
    } else {
      auto& slot = waiting_[leg->Key()];
      replaced = slot;
      slot = leg;
    }
  }
  if (replaced) {
    // The device dialled the same pipe again: the newer leg is the one it
    // uses. The older one is handed over whole, so that it (and its pipe
    // slot) goes as soon as it has closed, not when the newer leg ends.
    auto ex = replaced->ws->executor();
    asio::co_spawn(ex, CloseLeg(std::move(replaced), {websocket::close_code::policy_error, "pipe_replaced"}),
                   asio::detached);
  }
  if (partner) {
    asio::post(partner->ws->executor(), [partner] { partner->lone_timer.cancel(); });
    Match(leg, partner);
  } else {
    // The lone leg waits a bounded time for its partner.
    auto wait = std::chrono::seconds(config_.pipe_wait_seconds);
    asio::co_spawn(
        leg->ws->executor(),
        [this, leg, wait]() -> asio::awaitable<void> {
          leg->lone_timer.expires_after(wait);
          co_await leg->lone_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          bool timed_out = false;
          {
            std::lock_guard lock(mu_);
            auto it = waiting_.find(leg->Key());
            if (it != waiting_.end() && it->second == leg) {
              waiting_.erase(it);
              timed_out = true;
            }
          }
          if (timed_out) co_await CloseLeg(leg, {websocket::close_code::going_away, "partner_timeout"});
        },
        asio::detached);
  }

  // The reader: this leg's messages into its queue, never more than the
  // hold at a time unless a single message is larger.
  const std::size_t hold = static_cast<std::size_t>(config_.pipe_hold_bytes);
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(leg->mu);
        if (leg->sink_gone || leg->q_bytes < hold) break;
      }
      co_await leg->reader_wake->Wait();
    }
    beast::flat_buffer buf = leg->TakeBuffer();
    auto r = co_await leg->ws->Read(buf);
    std::shared_ptr<Waker> peer;
    if (r.ec) {
      {
        std::lock_guard lock(leg->mu);
        leg->read_done = true;
        if (r.ec == websocket::error::closed) {
          leg->close = leg->ws->PeerReason();
        } else {
          leg->abrupt = true;
        }
        peer = leg->peer_writer_wake;
      }
      if (peer) peer->Notify();
      leg->writer_wake->Notify();
      break;
    }
    std::int64_t n = static_cast<std::int64_t>(buf.size());
    leg->bytes_in += n;
    usage_.Add(leg->id.self, n, NowSeconds());
    {
      std::lock_guard lock(leg->mu);
      if (!leg->sink_gone) {
        leg->q_bytes += static_cast<std::size_t>(n);
        leg->q.push_back(Msg{r.binary, std::move(buf)});
      }
      peer = leg->peer_writer_wake;
    }
    if (peer) peer->Notify();
  }
  bool matched;
  {
    std::lock_guard lock(leg->mu);
    matched = leg->matched;
  }
  if (!matched) LoneDone(leg);
}

}  // namespace vumo::relay
