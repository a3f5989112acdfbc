/*
 * Checks the preamble rules, the two real dials and the reachTarget loop, from the inside out. The
 * decision functions are fed hand-made byte arrays with no network. The exchanges then run over
 * connected loopback sockets, with a context deadline so that a stuck exchange fails instead of
 * hanging. The loop is driven with fake dials that record when they were called, so its pace and
 * its choice between punching and plain dialling can be read off afterwards. The last tests use
 * real sockets to show port sharing, the fallback from a taken port, and which error code comes
 * out.
 */
#include "app/direct/punch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/direct/listen.hpp"
#include "app/direct/test_client.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::BlockOn;
using tcp = asio::ip::tcp;

// Overwrites only the last 16 of the 25 bytes, from offset 9, so the magic and the role stay valid
// and the fill value alone settles a tie-break.
Preamble Make(std::uint8_t role, std::uint8_t fill) {
  Preamble p = newPreamble(role);
  std::memset(p.data() + kPreambleSize - kPreambleRandom, fill, kPreambleRandom);
  return p;
}

// The view borrows the array. A temporary passed here lives until the end of the full expression,
// so the result may be used inside one call but not stored.
ByteView View(const Preamble& p) { return ByteView(p.data(), p.size()); }

// Bytes 0 to 7 are the magic, byte 8 the role and bytes 9 to 24 the random part. The offsets are
// written out as numbers so that a changed layout fails here even if the constants change with it.
TEST(PreambleTest, NewPreambleLayout) {
  Preamble a = newPreamble(kPreambleDialed);
  Preamble b = newPreamble(kPreambleDialed);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()), 8), "VUMOP2P1");
  EXPECT_EQ(a[8], 'D');
  EXPECT_EQ(newPreamble(kPreambleListened)[8], 'L');
  EXPECT_NE(std::memcmp(a.data() + 9, b.data() + 9, 16), 0) << "random bytes are new for every preamble";
}

TEST(PreambleTest, DialerTieBreak) {
  struct Case {
    const char* name;
    std::uint8_t own_fill, role, got_fill;
    int want;  // 1 server, 0 client, -1 invalid
  } cases[] = {
      {"listener answered, own random greater", 0xff, 'L', 0x00, 0},
      {"listener answered, own random smaller", 0x00, 'L', 0xff, 0},
      {"listener answered, equal random", 0x42, 'L', 0x42, 0},
      {"simultaneous open, own greater", 0x80, 'D', 0x7f, 1},
      {"simultaneous open, own smaller", 0x7f, 'D', 0x80, 0},
      {"simultaneous open, equal", 0x55, 'D', 0x55, -1},
      {"unknown role", 0x80, 'X', 0x7f, -1},
      {"lower-case role", 0x80, 'd', 0x7f, -1},
  };
  // The scoped trace names the failing row, since the assertions in the loop are the same for each
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its own role is fixed at D because the decision is made only on a connection this device
    // dialled; the received role and the two fills are what vary.
    Result<bool> r = dialerDecision(Make(kPreambleDialed, c.own_fill), View(Make(c.role, c.got_fill)));
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kPreambleInvalid);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want == 1);
    }
  }
  // Unsigned comparison: the last byte alone decides here, and 0x01 < 0xfe.
  Preamble own = Make(kPreambleDialed, 0x10), got = Make(kPreambleDialed, 0x10);
  // Fifteen random bytes are equal, so the comparison has to reach index 24. Read as signed, 0xfe
  // would be -2 and less than 1, and both results below would flip.
  own[24] = 0x01;
  got[24] = 0xfe;
  EXPECT_FALSE(*dialerDecision(own, View(got)));
  // The same pair seen from the other end must give the opposite answer, or both ends would take
  // the same TLS role.
  EXPECT_TRUE(*dialerDecision(got, View(own)));
}

TEST(PreambleTest, WrongMagicAnywhereIsRefused) {
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Preamble d = Make(kPreambleDialed, 1);
    // Flipping one bit makes the byte differ for certain. For a letter it changes only the case,
    // 'V' (0x56) to 'v' (0x76), so a comparison that ignored case would be caught too.
    d[i] ^= 0x20;
    // The role is right and the random bytes differ (2 against 1), so the magic is the only reason
    // left for a refusal.
    EXPECT_EQ(dialerDecision(Make(kPreambleDialed, 2), View(d)).error().code(), kPreambleInvalid);
    EXPECT_EQ(listenerCheck(View(d)).error().code(), kPreambleInvalid);
  }
  EXPECT_TRUE(listenerCheck(View(Make(kPreambleDialed, 1))).ok());
  EXPECT_EQ(listenerCheck(View(Make(kPreambleListened, 1))).error().code(), kPreambleInvalid)
      << "an L preamble at a listener";
  Preamble tls = Make(kPreambleDialed, 1);
  // 0x16 is the record type that begins a TLS handshake, so a client that starts TLS without a
  // preamble is refused at the first byte.
  tls[0] = 0x16;
  EXPECT_FALSE(listenerCheck(View(tls)).ok());
  EXPECT_FALSE(listenerCheck(ByteView(tls.data(), 24)).ok()) << "short";
}

// Two connected loopback sockets, both on the pool's executor.
struct Pair {
  // Port 0 lets the system choose a free port. The blocking connect returns before accept is
  // called because the kernel completes the handshake in the listen queue, so one thread is
  // enough. The acceptor closes when the constructor ends; the connected pair stays open.
  explicit Pair(runtime::IoPool& io) : a(io.executor()), b(io.executor()) {
    tcp::acceptor acc(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
  }
  tcp::socket a, b;
};

// Both ends act as the dialler, although the pair was made by an ordinary accept: the exchange
// sees only bytes, so it cannot tell. The random bytes are new in each round, so the rounds cover
// either end winning.
TEST(PreambleTest, SimultaneousOpenGivesExactlyOneServer) {
  runtime::IoPool io{2};
  for (int round = 0; round < 20; ++round) {
    Pair p(io);
    runtime::testing::Slot<Result<bool>> ra, rb;
    auto run = [&](tcp::socket& s, runtime::testing::Slot<Result<bool>>& out) {
      // The exchange reads and writes at once on a pool of two; the strand keeps the steps of one
      // coroutine from running in parallel.
      asio::co_spawn(
          asio::make_strand(io.executor()),
          [&]() -> asio::awaitable<void> {
            out.Set(co_await dialerPreamble(runtime::Context::Background().WithTimeout(20s), s));
          },
          asio::detached);
    };
    // Both are started before either result is awaited. Each exchange needs the other's preamble,
    // so waiting for the first one here would last until its deadline.
    run(p.a, ra);
    run(p.b, rb);
    Result<bool> x = ra.Get(), y = rb.Get();
    ASSERT_TRUE(x.ok()) << x.error().text();
    ASSERT_TRUE(y.ok()) << y.error().text();
    EXPECT_NE(*x, *y) << "round " << round;
  }
}

TEST(PreambleTest, DialerAgainstListener) {
  runtime::IoPool io{2};
  Pair p(io);
  runtime::testing::Slot<Status> listened;
  asio::co_spawn(
      asio::make_strand(io.executor()),
      [&]() -> asio::awaitable<void> {
        std::uint8_t first = 0;
        // A blocking read, which holds its pool thread until the dialler has written. The pool of
        // two leaves the other thread free to run the dialler.
        asio::read(p.b, asio::buffer(&first, 1));
        // The byte is gone from the socket by now, so it is handed over as an argument and 24 more
        // remain to be read.
        listened.Set(co_await listenerPreamble(runtime::Context::Background().WithTimeout(20s), p.b, first));
      },
      asio::detached);
  Result<bool> r =
      BlockOn(io.executor(), dialerPreamble(runtime::Context::Background().WithTimeout(20s), p.a));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r) << "the end that reads L is the TLS client";
  EXPECT_TRUE(listened.Get().ok());
}

TEST(PreambleTest, DialerFailures) {
  runtime::IoPool io{2};
  {
    // Garbage back.
    Pair p(io);
    // Exactly one preamble's length, so the read completes and the content is what fails, not the
    // size.
    std::string junk(25, 'x');
    asio::write(p.b, asio::buffer(junk));
    Result<bool> r =
        BlockOn(io.executor(), dialerPreamble(runtime::Context::Background().WithTimeout(20s), p.a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kPreambleInvalid);
  }
  {
    // Silence: the deadline ends it.
    Pair p(io);
    // The other socket stays open and silent, so nothing but the 300 ms context can end the read,
    // and its cause is the code expected.
    Result<bool> r =
        BlockOn(io.executor(), dialerPreamble(runtime::Context::Background().WithTimeout(300ms), p.a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "deadline_exceeded");
  }
  {
    // The other end closes after a few bytes.
    Pair p(io);
    // Five of the 25 bytes, all correct as far as they go. The end of the stream must be reported
    // as a read failure, apart from the code for a complete but wrong preamble.
    asio::write(p.b, asio::buffer(std::string("VUMOP")));
    p.b.close();
    Result<bool> r =
        BlockOn(io.executor(), dialerPreamble(runtime::Context::Background().WithTimeout(20s), p.a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "direct_preamble_read");
  }
}

TEST(PreambleTest, ListenerRefusesAnLPreamble) {
  runtime::IoPool io{2};
  Pair p(io);
  Preamble l = newPreamble(kPreambleListened);
  asio::write(p.a, asio::buffer(l));
  std::uint8_t first = 0;
  // Takes the first byte off the socket as the caller of listenerPreamble is expected to.
  asio::read(p.b, asio::buffer(&first, 1));
  Status st =
      BlockOn(io.executor(), listenerPreamble(runtime::Context::Background().WithTimeout(20s), p.b, first));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), kPreambleInvalid);
}

TEST(PunchTest, AddrBusy) {
  EXPECT_TRUE(addrBusy(asio::error::address_in_use));
  // The second error is built from the raw errno in the system category, the form in which a
  // failed bind or connect reports it.
  EXPECT_TRUE(addrBusy(boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category())));
  EXPECT_FALSE(addrBusy(asio::error::connection_refused));
  // A default error code means success and must not count as a busy port.
  EXPECT_FALSE(addrBusy(boost::system::error_code()));
}

// A recorder of fake dials for reachTarget.
struct FakeDials {
  // Guards the time lists and the counters, since the fake dials run on pool threads. The result
  // functions are called with it released.
  std::mutex mu;
  std::vector<runtime::SteadyTime> punches, plains;
  // plain_most is the highest value plain_running has reached; 1 at the end proves that no two
  // plain dials overlapped.
  int plain_running = 0, plain_most = 0;
  std::function<Dialled(int n)> punch_result;  // n: 0-based punch number
  std::function<Dialled(int n)> plain_result;
  runtime::Duration plain_takes = 0ms;

  // The closures keep a pointer to this object, so it must outlive the reachTarget call and any
  // dial still running from it.
  ReachDials Dials() {
    ReachDials d;
    d.punch = [this](const runtime::Context&, int, const IpAddr&, int) -> asio::awaitable<Dialled> {
      int n;
      {
        std::lock_guard lk(mu);
        // The number is taken under the same lock as the push, so dial n is the one recorded at
        // index n.
        n = static_cast<int>(punches.size());
        punches.push_back(std::chrono::steady_clock::now());
      }
      co_return punch_result(n);
    };
    d.plain = [this](const runtime::Context& ctx, const IpAddr&, int) -> asio::awaitable<Dialled> {
      int n;
      {
        std::lock_guard lk(mu);
        n = static_cast<int>(plains.size());
        plains.push_back(std::chrono::steady_clock::now());
        // Counted up before the sleep and down after it, so an overlapping dial is seen while the
        // first one waits.
        plain_most = std::max(plain_most, ++plain_running);
      }
      // The outcome of the sleep is dropped on purpose: when the context ends it early, the dial
      // still counts itself out and returns its result, as a connection arriving too late would.
      if (plain_takes > 0ms) (void)co_await runtime::Sleep(ctx, plain_takes);
      {
        std::lock_guard lk(mu);
        --plain_running;
      }
      co_return plain_result(n);
    };
    return d;
  }
};

// The two failures that steer the loop: a busy port starts the plain dialler, while a refused dial
// only leads to the next cycle.
Dialled Busy() { return Error(std::string(kPortBusy), "bind: address in use"); }
Dialled Refused() { return Error(std::string(kDialFailed), "refused"); }

// Every gap between two recorded dials is about one cycle or more. A cycle
// starts when its dial is called, and the dial notes the time a moment
// later: on a loaded machine that moment may be long for one dial and short
// for the next, so a gap may look short by as much. A quarter of a cycle is
// left for it; a loop that does not wait out its cycle still shows.
void ExpectPaced(const std::vector<runtime::SteadyTime>& at) {
  // With a cycle of 250 ms a gap must be at least about 188 ms. There is no upper bound, as a slow
  // machine may be late. Lists with fewer than two entries pass, so the tests check the sizes
  // themselves.
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], kPunchCycle - kPunchCycle / 4) << "dial " << i;
  }
}

TEST(ReachTargetTest, FreePortNeverPlainDials) {
  runtime::IoPool io{2};
  FakeDials f;
  // Two failed punches, then one that connects.
  tcp::acceptor acc(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  f.punch_result = [&](int n) -> Dialled {
    // Dials 0 and 1 fail and dial 2 connects, which gives the three punches expected below.
    if (n < 2) return Refused();
    tcp::socket s(io.executor());
    s.connect(acc.local_endpoint());
    return s;
  };
  // Set although it should not run: a wrongly started plain dial then shows up in the list instead
  // of throwing from an empty function.
  f.plain_result = [](int) -> Dialled { return Refused(); };
  int busy = 0;
  // The ports 4000 and 5000 reach only the fakes, which ignore them, so nothing is bound or
  // dialled there.
  Dialled r = BlockOn(io.executor(), reachTarget(
                                         runtime::Context::Background().WithTimeout(20s), 4000,
                                         IpAddr::V4(127, 0, 0, 1), 5000, [&] { ++busy; }, f.Dials()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(f.punches.size(), 3u);
  EXPECT_TRUE(f.plains.empty());
  EXPECT_EQ(busy, 0);
  ExpectPaced(f.punches);
}

TEST(ReachTargetTest, BusyPortEveryCycleRunsOnePlainDialler) {
  runtime::IoPool io{2};
  FakeDials f;
  f.punch_result = [](int) { return Busy(); };
  f.plain_result = [](int) { return Refused(); };
  // Shorter than a cycle, so the spacing of the plain dials must come from the loop's own wait and
  // not from the length of the dial.
  f.plain_takes = 100ms;
  std::atomic<int> busy{0};
  // About six cycles fit into 1500 ms, but the checks below ask for only two dials, to leave room
  // for a loaded machine.
  Dialled r = BlockOn(io.executor(), reachTarget(
                                         runtime::Context::Background().WithTimeout(1500ms), 4000,
                                         IpAddr::V4(127, 0, 0, 1), 5000, [&] { ++busy; }, f.Dials()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "deadline_exceeded");
  // The run ended by its deadline, so a fake dial may still be finishing on the pool while the
  // records are read.
  std::lock_guard lk(f.mu);
  EXPECT_GE(f.punches.size(), 2u);
  EXPECT_EQ(busy.load(), static_cast<int>(f.punches.size())) << "the callback runs in every cycle";
  EXPECT_GE(f.plains.size(), 2u) << "the plain dialler keeps trying";
  EXPECT_EQ(f.plain_most, 1) << "never two plain dials at once";
  ExpectPaced(f.punches);
  ExpectPaced(f.plains);
}

TEST(ReachTargetTest, NoLocalPortOnlyPlainDials) {
  runtime::IoPool io{2};
  FakeDials f;
  f.punch_result = [](int) { return Refused(); };
  f.plain_result = [](int) { return Refused(); };
  // Local port 0 stands for having no port to punch from. The callback is empty because no bind is
  // tried that could fail.
  Dialled r = BlockOn(io.executor(), reachTarget(runtime::Context::Background().WithTimeout(1200ms), 0,
                                                 IpAddr::V4(127, 0, 0, 1), 5000, nullptr, f.Dials()));
  ASSERT_FALSE(r.ok());
  std::lock_guard lk(f.mu);
  EXPECT_TRUE(f.punches.empty());
  EXPECT_GE(f.plains.size(), 2u);
  EXPECT_EQ(f.plain_most, 1);
  ExpectPaced(f.plains);
}

TEST(ReachTargetTest, PlainConnectionAfterThePunchIsClosed) {
  runtime::IoPool io{2};
  tcp::acceptor acc(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeDials f;
  // The first punch finds the port busy (the plain dialler starts and
  // takes 600 ms to connect); the third punch connects first.
  f.punch_result = [&](int n) -> Dialled {
    if (n == 0) return Busy();
    if (n == 1) return Refused();
    tcp::socket s(io.executor());
    s.connect(acc.local_endpoint());
    return s;
  };
  f.plain_takes = 900ms;
  f.plain_result = [&](int) -> Dialled {
    tcp::socket s(io.executor());
    s.connect(acc.local_endpoint());
    return s;
  };
  // The first punch reports a busy port while the callback is empty, so the loop must also cope
  // with having nothing to call.
  Dialled r = BlockOn(io.executor(), reachTarget(runtime::Context::Background().WithTimeout(20s), 4000,
                                                 IpAddr::V4(127, 0, 0, 1), 5000, nullptr, f.Dials()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The punched connection is the first accepted; the plain one, accepted
  // second, is closed by its dialler once it arrives.
  tcp::socket punched(io.executor()), plain(io.executor());
  acc.accept(punched);
  acc.accept(plain);
  EXPECT_TRUE(testing::ClosedByPeer(plain));
  EXPECT_EQ(r->remote_endpoint().port(), punched.local_endpoint().port());
  // Both connections share the target's port, so only the dialling side's own endpoint shows which
  // of them was returned.
  EXPECT_EQ(r->local_endpoint(), punched.remote_endpoint());
}

TEST(PunchDialTest, BindsBesideTheListener) {
  runtime::IoPool io{2};
  // A direct listener holds the local port; the punch binds beside it.
  auto own = listenTcp(io.executor(), 0);
  ASSERT_TRUE(own.ok()) << own.error().text();
  const int local = own->local_endpoint().port();
  tcp::acceptor target(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Dialled r = BlockOn(io.executor(), punchDial(runtime::Context::Background().WithTimeout(20s), local,
                                               IpAddr::V4(127, 0, 0, 1), target.local_endpoint().port()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The punch must leave from the listener's port, because that is the port the other device
  // dials.
  EXPECT_EQ(r->local_endpoint().port(), local);
  int v = 0;
  socklen_t len = sizeof(v);
  ASSERT_EQ(::getsockopt(r->native_handle(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
}

TEST(PunchDialTest, PortHeldWithoutReuseIsBusyAndThePlainDialReaches) {
  runtime::IoPool io{2};
  // A socket that does not allow sharing its port.
  tcp::acceptor holder(io.executor(), tcp::endpoint(asio::ip::address_v4::any(), 0), /*reuse_addr=*/false);
  const int local = holder.local_endpoint().port();
  tcp::acceptor target(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = target.local_endpoint().port();
  // The punch is first tried alone, to show that the bind really fails here; otherwise the
  // fallback below would prove nothing.
  Dialled p = BlockOn(io.executor(), punchDial(runtime::Context::Background().WithTimeout(20s), local,
                                               IpAddr::V4(127, 0, 0, 1), port));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), kPortBusy);

  std::atomic<int> busy{0};
  // No dials are passed, so the real punch and plain dials run.
  Dialled r = BlockOn(io.executor(), reachTarget(runtime::Context::Background().WithTimeout(20s), local,
                                                 IpAddr::V4(127, 0, 0, 1), port, [&] { ++busy; }));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // One failed bind is enough to start the plain dialler, but further cycles may pass before it
  // connects.
  EXPECT_GE(busy.load(), 1);
  EXPECT_NE(r->local_endpoint().port(), local) << "reached by the plain dial";
}

TEST(PunchDialTest, RefusedAndCancelled) {
  runtime::IoPool io{2};
  int closed_port;
  {
    tcp::acceptor a(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this block, leaving a port on which nothing listens, so a
    // dial to it is refused.
    closed_port = a.local_endpoint().port();
  }
  Dialled r = BlockOn(io.executor(), plainDial(runtime::Context::Background().WithTimeout(20s),
                                               IpAddr::V4(127, 0, 0, 1), closed_port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kDialFailed);
  runtime::Context gone = runtime::Context::Background().Child();
  // Cancelled before the dial starts: the context's own cause must come back, not the general dial
  // failure.
  gone.Cancel(Error("gone"));
  r = BlockOn(io.executor(), punchDial(gone, 0, IpAddr::V4(127, 0, 0, 1), closed_port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "gone");
}

}  // namespace
}  // namespace vumo::app::direct
