/*
 * Makes direct TCP connections to a peer's address and settles, by a preamble exchange, which end
 * takes the server's part. reachTarget repeats a dial from a fixed local port and, once that port
 * is busy or none is given, runs a plain dialler beside it; the two share a PlainHand, so that
 * exactly one connection comes out. An end that dialled then runs dialerPreamble, and an end that
 * accepted runs listenerPreamble. Failures come back as coded errors, and the end of the context
 * takes precedence over a socket's own error.
 */
#include "app/direct/punch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "app/direct/listen.hpp"
#include "crypto/random.hpp"
#include "runtime/asio_ops.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::direct {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The size test comes first: callers read the role byte and the random tail without further checks
// once this has passed.
bool HasMagic(ByteView b) {
  return b.size() == kPreambleSize && std::equal(kPreambleMagic.begin(), kPreambleMagic.end(), b.begin());
}

void CloseSocket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

// A socket closed because ctx ended reports a mere aborted operation, so the context's cause is
// looked at first; the code is for real network failures.
Error FromContext(const runtime::Context& ctx, std::string_view code, const error_code& ec) {
  if (ctx.Cancelled()) return *ctx.Cause();
  return Error(std::string(code), ec.message());
}

Result<asio::ip::address> ToAsio(const IpAddr& addr) {
  error_code ec;
  auto a = asio::ip::make_address(addr.Text(), ec);
  if (ec) return Error(std::string(kDialFailed), "address: " + ec.message());
  return a;
}

// A socket of the target's family with the direct keep-alive, IPv6 only
// for an IPv6 target.
Result<tcp::socket> OpenFor(const asio::any_io_executor& ex, const asio::ip::address& to) {
  tcp::socket s(ex);
  error_code ec;
  s.open(to.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return Error(std::string(kDialFailed), "socket: " + ec.message());
  if (to.is_v6()) {
    // Must be set before punchDial binds: the option cannot be changed on a bound socket.
    s.set_option(asio::ip::v6_only(true), ec);
    if (ec) return Error(std::string(kDialFailed), "v6only: " + ec.message());
  }
  if (auto st = setDirectKeepAlive(s.native_handle()); !st.ok()) return st.error();
  return s;
}

}  // namespace

// Layout: the magic, one role byte, and kPreambleRandom random bytes at the very end. Bytes
// between role and tail, if any, stay zero.
Preamble newPreamble(std::uint8_t role) {
  Preamble p{};
  std::copy(kPreambleMagic.begin(), kPreambleMagic.end(), p.begin());
  p[kPreambleMagic.size()] = role;
  crypto::RandomFill(MutByteView(p.data() + kPreambleSize - kPreambleRandom, kPreambleRandom));
  return p;
}

// True means this end takes the server's part. If two diallers' tails begin 0x05 and 0x03, the
// first gets cmp > 0 and true, the second compares the other way round and gets false, so they
// agree without another message.
Result<bool> dialerDecision(const Preamble& own, ByteView received) {
  if (!HasMagic(received)) return Error(std::string(kPreambleInvalid), "magic");
  const std::uint8_t role = received[kPreambleMagic.size()];
  // The other end accepted the connection, so it is the server and the random bytes do not count.
  if (role == kPreambleListened) return false;
  if (role != kPreambleDialed) return Error(std::string(kPreambleInvalid), "role");
  // A simultaneous open: the greater random bytes take the server's part.
  const int cmp = std::memcmp(own.data() + kPreambleSize - kPreambleRandom,
                              received.data() + kPreambleSize - kPreambleRandom, kPreambleRandom);
  // Equal tails give neither end the server's part. This also catches a socket connected to
  // itself, which reads back its own preamble.
  if (cmp == 0) return Error(std::string(kPreambleInvalid), "equal random values");
  return cmp > 0;
}

Status listenerCheck(ByteView received) {
  if (!HasMagic(received)) return Error(std::string(kPreambleInvalid), "magic");
  if (received[kPreambleMagic.size()] != kPreambleDialed) return Error(std::string(kPreambleInvalid), "role");
  return Ok();
}

// The socket is used by reference and must outlive the call. On an error it may already be closed.
asio::awaitable<Result<bool>> dialerPreamble(const runtime::Context& ctx, tcp::socket& socket) {
  if (auto st = ctx.Check(); !st.ok()) co_return st.error();
  const Preamble own = newPreamble(kPreambleDialed);
  Preamble got{};
  // The write and the read run at once on one strand, so that two ends
  // that both dialled cannot block each other; the end of ctx closes the
  // socket there.
  auto strand = asio::make_strand(socket.get_executor());
  struct Guard {
    bool done = false;  // touched only on the strand
  };
  // Shared, because a handler posted by the cancellation can run after this coroutine has
  // returned; `done` then keeps it off a socket that may be gone.
  auto guard = std::make_shared<Guard>();
  auto reg = ctx.OnCancel([guard, strand, &socket](const Error&) {
    // The cancellation may come from another thread, and a socket is not thread-safe, so the close
    // is posted to the strand where the read and write run.
    asio::post(strand, [guard, &socket] {
      if (!guard->done) CloseSocket(socket);
    });
  });
  auto body = [&]() -> asio::awaitable<std::pair<error_code, error_code>> {
    using namespace asio::experimental::awaitable_operators;
    auto reader = [&]() -> asio::awaitable<error_code> {
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), kTuple);
      // The write cannot matter any more.
      if (ec) CloseSocket(socket);
      co_return ec;
    };
    auto writer = [&]() -> asio::awaitable<error_code> {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(own), kTuple);
      co_return ec;
    };
    // Named first: no temporary inside the co_await.
    auto read_op = reader();
    auto write_op = writer();
    // Both halves return their error as a value instead of throwing, so && waits for both and
    // cancels neither. That is why the reader closes the socket on failure: a blocked write would
    // otherwise hold up the result.
    auto both_op = std::move(read_op) && std::move(write_op);
    auto both = co_await std::move(both_op);
    guard->done = true;
    co_return std::pair{std::get<0>(both), std::get<1>(both)};
  };
  auto [rec, wec] = co_await asio::co_spawn(strand, body, asio::use_awaitable);
  reg.Reset();
  // The read error goes first: a failed read closes the socket, and the write's error may only be
  // a result of that.
  if (rec) co_return FromContext(ctx, "direct_preamble_read", rec);
  if (wec) co_return FromContext(ctx, "direct_preamble_write", wec);
  co_return dialerDecision(own, ByteView(got.data(), got.size()));
}

// The caller has already taken `first` off the socket, so only kPreambleSize - 1 bytes are read
// here. The check precedes the reply: a peer with a wrong preamble gets no answer. Reading before
// writing cannot deadlock with dialerPreamble, which sends without waiting.
asio::awaitable<Status> listenerPreamble(const runtime::Context& ctx, tcp::socket& socket,
                                         std::uint8_t first) {
  Preamble got{};
  got[0] = first;
  auto [rec, n] = co_await runtime::AwaitOp(ctx, [&](auto tok) {
    return asio::async_read(socket, asio::buffer(got.data() + 1, kPreambleSize - 1), tok);
  });
  if (rec) co_return FromContext(ctx, "direct_preamble_read", rec);
  if (auto st = listenerCheck(ByteView(got.data(), got.size())); !st.ok()) co_return st;
  const Preamble reply = newPreamble(kPreambleListened);
  auto [wec, m] = co_await runtime::AwaitOp(
      ctx, [&](auto tok) { return asio::async_write(socket, asio::buffer(reply), tok); });
  if (wec) co_return FromContext(ctx, "direct_preamble_write", wec);
  co_return Ok();
}

bool addrBusy(const error_code& ec) {
  return ec == asio::error::address_in_use ||
         (ec.category() == boost::system::system_category() && ec.value() == EADDRNOTAVAIL);
}

// kPortBusy covers every failure tied to the local port, in preparing, binding or connecting.
// reachTarget starts the plain dialler on that code, while on kDialFailed it just punches again.
asio::awaitable<Dialled> punchDial(const runtime::Context& ctx, int local_port, const IpAddr& addr,
                                   int port) {
  if (auto st = ctx.Check(); !st.ok()) co_return st.error();
  auto to = ToAsio(addr);
  if (!to) co_return to.error();
  auto ex = co_await asio::this_coro::executor;
  auto s = OpenFor(ex, *to);
  if (!s) co_return s.error();
  if (auto st = directPunchControl(s->native_handle()); !st.ok())
    co_return Error(std::string(kPortBusy), st.error().text());
  error_code ec;
  const asio::ip::address any = to->is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any());
  s->bind(tcp::endpoint(any, static_cast<unsigned short>(local_port)), ec);
  if (ec) co_return Error(std::string(kPortBusy), "bind: " + ec.message());
  const tcp::endpoint target(*to, static_cast<unsigned short>(port));
  auto [cec] = co_await runtime::AwaitOp(ctx, [&](auto tok) { return s->async_connect(target, tok); });
  if (cec) {
    // Cancellation is tested first, so that an ended dial is not reported as a busy port.
    if (!ctx.Cancelled() && addrBusy(cec))
      co_return Error(std::string(kPortBusy), "connect: " + cec.message());
    co_return FromContext(ctx, kDialFailed, cec);
  }
  co_return std::move(*s);
}

// Without a bind the system picks the local port, so a busy fixed port cannot stand in the way.
asio::awaitable<Dialled> plainDial(const runtime::Context& ctx, const IpAddr& addr, int port) {
  if (auto st = ctx.Check(); !st.ok()) co_return st.error();
  auto to = ToAsio(addr);
  if (!to) co_return to.error();
  auto ex = co_await asio::this_coro::executor;
  auto s = OpenFor(ex, *to);
  if (!s) co_return s.error();
  const tcp::endpoint target(*to, static_cast<unsigned short>(port));
  auto [cec] = co_await runtime::AwaitOp(ctx, [&](auto tok) { return s->async_connect(target, tok); });
  if (cec) co_return FromContext(ctx, kDialFailed, cec);
  co_return std::move(*s);
}

namespace {

// Where the plain dialler leaves its connection. Once `stopped` is set, a
// connection it brings is closed instead.
struct PlainHand {
  // Guards `stopped` and `conn` together: either the taker finds the connection or the dialler
  // finds `stopped`, and no socket is lost in between.
  std::mutex mu;
  bool stopped = false;
  std::optional<tcp::socket> conn;
  runtime::Event ready;
};

// Parameters are taken by value because the task is spawned and can outlive the reachTarget call
// that started it. It ends after its first connection or with ctx.
asio::awaitable<void> PlainDialler(runtime::Context ctx, std::shared_ptr<PlainHand> hand, IpAddr addr,
                                   int port, ReachDials dials) {
  for (;;) {
    const runtime::SteadyTime began = ctx.clock().Now();
    Dialled r = co_await dials.plain(ctx, addr, port);
    if (r) {
      bool deliver = false;
      {
        std::lock_guard lk(hand->mu);
        if (!hand->stopped) {
          hand->conn.emplace(std::move(*r));
          deliver = true;
        }
      }
      if (deliver) {
        hand->ready.Set();
      } else {
        CloseSocket(*r);
      }
      co_return;
    }
    // The cycle counts from the start of the dial: one that fails after a quarter of it sleeps the
    // other three quarters, and one that took longer is followed by the next at once.
    Status slept = co_await runtime::SleepUntil(ctx, began + kPunchCycle);
    if (!slept.ok()) co_return;
  }
}

}  // namespace

// Returns a connection or, once ctx has ended, its cause; failed dials only lead to another round.
// `busy` is called for each punch that finds the port busy, though the plain dialler is started
// once.
asio::awaitable<Dialled> reachTarget(const runtime::Context& ctx, int local_port, const IpAddr& addr,
                                     int port, std::function<void()> busy, ReachDials dials) {
  if (!dials.punch) dials.punch = punchDial;
  if (!dials.plain) dials.plain = plainDial;
  auto ex = co_await asio::this_coro::executor;
  auto hand = std::make_shared<PlainHand>();
  // A child context, so the plain dialler ends with ctx but can also be stopped alone.
  const runtime::Context plain_ctx = ctx.Child();
  bool plain_started = false;
  auto start_plain = [&] {
    if (plain_started) return;
    plain_started = true;
    runtime::Spawn(ex, "direct plain dial", PlainDialler(plain_ctx, hand, addr, port, dials));
  };
  // On every way out: the plain dialler stops, and what it brings after
  // this (or brought without being taken) is closed.
  auto stop_plain = [&] {
    std::optional<tcp::socket> left;
    {
      std::lock_guard lk(hand->mu);
      hand->stopped = true;
      left = std::move(hand->conn);
      // A moved-from optional still holds a value, so it is emptied explicitly.
      hand->conn.reset();
    }
    if (left) CloseSocket(*left);
    plain_ctx.Cancel(Error("direct_reach_done"));
  };
  auto take_plain = [&]() -> std::optional<tcp::socket> {
    std::lock_guard lk(hand->mu);
    hand->stopped = true;
    std::optional<tcp::socket> c = std::move(hand->conn);
    hand->conn.reset();
    return c;
  };

  // Without a local port there is nothing to punch from, and the loop below only waits for the
  // plain dialler.
  if (local_port <= 0) start_plain();
  for (;;) {
    const runtime::SteadyTime began = ctx.clock().Now();
    if (local_port > 0) {
      Dialled r = co_await dials.punch(ctx, local_port, addr, port);
      if (r) {
        // A successful punch wins even if the plain dialler has also connected; that spare
        // connection is closed here.
        stop_plain();
        co_return std::move(r);
      }
      if (r.error().is(kPortBusy)) {
        if (busy) busy();
        start_plain();
      }
    }
    (void)co_await hand->ready.WaitUntil(ctx, began + kPunchCycle);
    // The wait's own result is ignored: a delivery, the end of the cycle and the end of ctx are
    // told apart by the checks here. A connection already delivered is returned even if ctx has
    // ended meanwhile.
    if (hand->ready.IsSet()) {
      if (auto c = take_plain()) {
        plain_ctx.Cancel(Error("direct_reach_done"));
        co_return std::move(*c);
      }
    }
    if (ctx.Cancelled()) {
      stop_plain();
      co_return *ctx.Cause();
    }
  }
}

}  // namespace vumo::app::direct
