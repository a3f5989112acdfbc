// Relay pipes as a device sees them. The first line of the input is a
// request target read as a pipe path; whatever is accepted must name exactly
// the pipe, peer and role written in it. The rest is a script for the two
// legs of one pipe (connect, send, close, drop, in any order) played against
// the pipes over in-memory connections. After every step, with nothing left
// to run, each live leg must have received exactly what the other sent, in
// order, and then the close it sent; at the end every pipe slot is free.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "relay/auth.hpp"
#include "relay/connection.hpp"
#include "relay/memory_ws.hpp"
#include "relay/pipes.hpp"

namespace {

using namespace vumo;
using namespace vumo::relay;
using vumo::relay::testing::WsMessage;
using vumo::relay::testing::WsPeer;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class NullSink final : public applog::Sink {
 public:
  void Write(std::string_view) override {}
};

const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";

// The path checks: an accepted path is rebuilt from its parts.
void CheckPath(std::string_view target) {
  if (target.rfind("/v1/pipe/", 0) != 0) return;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  auto leg = ParsePipePath(path, query, kA);
  if (!leg) return;
  Check("/v1/pipe/" + leg->pipe + "/" + leg->other + "/" + leg->role == path, "pipe path not rebuilt");
  Check(ValidPipeId(leg->pipe), "pipe id");
  Check(ValidDeviceIdText(leg->other) && leg->other != kA && leg->self == kA, "pipe peer");
  Check(leg->role == "send" || leg->role == "recv", "pipe role");
  bool stream = false;
  std::string_view rest = query;
  for (;;) {
    auto amp = rest.find('&');
    if (rest.substr(0, amp) == "kind=stream") stream = true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  Check(leg->stream == stream, "pipe kind");
}

struct Reader {
  std::string_view in;
  bool Empty() const { return in.empty(); }
  std::uint8_t Byte() {
    if (in.empty()) return 0;
    auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  std::string Take(std::size_t n) {
    n = std::min(n, in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

struct Side {
  std::string self, other, role;
  std::shared_ptr<WsPeer> peer;  // the latest connection
  int dials = 0;
  std::vector<WsMessage> sent;  // what it sent that the relay must pass on
  enum End { kOpen, kClosed, kDropped } end = kOpen;
  websocket::close_reason close;  // with kClosed
};

class Harness {
 public:
  Harness()
      : usage_(0, false), pipes_(config_, usage_, observer_, log_), a_{kA, kB, "send"}, b_{kB, kA, "recv"} {
    config_.pipe_wait_seconds = 3600;
  }

  void Step(Reader& r) {
    const std::uint8_t op = r.Byte();
    Side& s = (op & 1) ? b_ : a_;
    Side& other = (op & 1) ? a_ : b_;
    const bool binary = op & 0x10;
    if (!s.peer || s.end != Side::kOpen) {
      // The leg's first connection, or a new one after the last ended.
      Dial(s, other, op & 0x20);
    }
    switch ((op >> 1) & 7) {
      case 0:
      case 1: {
        std::size_t n = r.Byte();
        n = n << 8 | r.Byte();
        Send(s, WsMessage{binary, r.Take(n)});
        break;
      }
      case 2: {
        // A large message, up to past the pipe's limit.
        std::size_t n = std::size_t{r.Byte()} << 11;
        n += r.Byte();
        Send(s, WsMessage{binary, std::string(std::min(n, kMaxPipeMessage + 16), 'x')});
        break;
      }
      case 3: {
        const auto code = static_cast<std::uint16_t>(r.Byte() << 8 | r.Byte());
        const std::string text = r.Take(r.Byte() % 124);
        websocket::close_reason reason;
        reason.code = code;
        reason.reason.assign(text.data(), text.size());
        s.peer->Close(reason);
        s.end = Side::kClosed;
        s.close = reason;
        break;
      }
      case 4:
        s.peer->Drop();
        s.end = Side::kDropped;
        break;
      default:
        Send(s, WsMessage{binary, ""});
        break;
    }
    Settle();
    Verify();
  }

  // Every leg closed and every waiting leg met, then nothing may be left.
  void Finish() {
    for (Side* s : {&a_, &b_}) {
      if (!s->peer) Dial(*s, s == &a_ ? b_ : a_, false);
      if (s->end == Side::kOpen) {
        s->close = {websocket::close_code::normal, "done"};
        s->peer->Close(s->close);
        s->end = Side::kClosed;
      }
      Settle();
      Verify();
    }
    // A leg that ended alone with data held, or with a close, still waits
    // for its partner.
    // Each side dials once more and breaks off at once (a lone leg that
    // closed would itself wait for a partner, with its close): the new
    // connection either meets the waiting leg (and takes its data and close)
    // or replaces it (a redial, which drops what the older one held); both
    // must leave nothing behind.
    for (int round = 0; round < 2 && pipes_.Waiting() > 0; ++round) {
      for (Side* s : {&a_, &b_}) {
        Dial(*s, s == &a_ ? b_ : a_, false);
        s->peer->Drop();
        s->end = Side::kDropped;
        Settle();
      }
    }
    Check(pipes_.Waiting() == 0, "a leg waits after every leg closed");
    Settle();
    Check(ioc_.stopped(), "work left after every leg closed");
    Check(usage_.OpenPipes(kA) == 0 && usage_.OpenPipes(kB) == 0, "pipe slot not given back");
  }

 private:
  void Dial(Side& s, const Side& other, bool stream) {
    // The two first connections meet when the other is still there, or
    // ended with data or a close the relay still holds for this one (a leg
    // that broke off with nothing held is gone).
    if (s.dials == 0 && other.dials == 1) {
      matched_ = other.end != Side::kDropped || !other.sent.empty();
    }
    ++s.dials;
    s.sent.clear();
    s.end = Side::kOpen;
    Check(usage_.TakePipe(s.self, config_.max_pipes), "pipe slot");
    LegId id{"pipe-fuzz-0001", s.self, s.other, s.role, stream};
    s.peer = testing::Serve(ioc_,
                            [&](std::unique_ptr<Ws> ws) { return pipes_.Run(std::move(ws), std::move(id)); });
  }

  void Send(Side& s, WsMessage m) {
    if (m.data.size() > kMaxPipeMessage) {
      s.end = Side::kDropped;  // the relay fails the connection
    } else {
      s.sent.push_back(m);
    }
    s.peer->Send(std::move(m));
  }

  void Settle() { testing::Settle(ioc_); }

  // What reached `to` from `from` on the first connection of each.
  void VerifyDirection(const Side& from, const Side& to) {
    const auto& got = to.peer->from_relay;
    if (!matched_) {
      Check(got.empty() && !to.peer->relay_close, "pipe delivered without a partner");
      return;
    }
    Check(got.size() <= from.sent.size(), "pipe invented a message");
    for (std::size_t i = 0; i < got.size(); ++i) Check(got[i] == from.sent[i], "pipe changed a message");
    if (to.end != Side::kOpen) return;  // it stopped reading itself
    // Nothing is left to run, so everything sent so far has arrived.
    Check(got.size() == from.sent.size(), "pipe held a message back");
    if (from.end == Side::kOpen) {
      Check(!to.peer->relay_close && !to.peer->aborted, "pipe ended a live leg");
    } else if (from.end == Side::kClosed) {
      Check(to.peer->relay_close && to.peer->relay_close->code == from.close.code &&
                to.peer->relay_close->reason == from.close.reason,
            "pipe changed the close");
    } else {
      Check(to.peer->relay_close && to.peer->relay_close->code == websocket::close_code::going_away &&
                to.peer->relay_close->reason == "peer_gone",
            "pipe hid a dropped leg");
    }
  }

  void Verify() {
    // Only the first connection of each leg is followed.
    if (a_.dials != 1 || b_.dials != 1) return;
    VerifyDirection(a_, b_);
    VerifyDirection(b_, a_);
  }

  asio::io_context ioc_;
  Config config_;
  Usage usage_;
  Observer observer_;
  applog::Logger log_{std::make_shared<NullSink>(), applog::Level::kError};
  Pipes pipes_;
  Side a_, b_;
  bool matched_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  CheckPath(input.substr(0, nl));
  Reader r{nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1)};
  Harness h;
  for (int steps = 0; !r.Empty() && steps < 64; ++steps) h.Step(r);
  h.Finish();
  return 0;
}
