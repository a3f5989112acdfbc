// Relay pipes: meeting, passing messages and closes unchanged, back-pressure
// on a lone leg, refusals, limits and injected faults.

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"

namespace vumo::relay::testing {
namespace {

// Drives a real relay process with pairs of devices whose two legs, "send" and "recv", meet when
// both dial the same pipe name and each names the other device. Each test starts the relay with
// the flags it needs, registers devices, opens legs and compares what one end reads with what the
// other wrote. Messages are checked before the close, since a close has to trail the data sent
// ahead of it. What the relay does on its own time, such as freeing a slot or writing its log, is
// polled for rather than expected at once.
class RelayPipeTest : public RelayFixture {};

// Repeatable test bytes, so that the reading side can rebuild the expected message from its size
// and seed. The factor 131 is odd, so i * 131 alone would repeat every 256 bytes; i >> 9 shifts
// each further 512-byte block by one, which exposes blocks that were swapped or lost. Byte 0 is
// seed * 7, so seed 1 starts with 7 and byte 1 is 138. Seeds 0 to 255 all give different bytes.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

TEST_F(RelayPipeTest, MessagesAndCloseCodePassUnchanged) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  std::string pipe = RandomHex(16);
  auto send = Pipe(a, pipe, b.id(), "send");
  ASSERT_TRUE(send);
  // Only this leg is dialled as a stream; the two still meet, and both binary and text frames
  // pass.
  auto recv = Pipe(b, pipe, a.id(), "recv", nullptr, /*stream=*/true);
  ASSERT_TRUE(recv);
  // Full-size binary frames both ways, and text in between, in order.
  const std::size_t big = 262144 + 64;
  // All four messages, 262208 bytes each, are written before anything is read, so the relay and
  // the sockets have to hold or pace them without reordering.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send->Send(true, Pattern(big, i)).ok());
  ASSERT_TRUE(recv->SendText(R"({"ok":true})").ok());
  ASSERT_TRUE(send->SendText("after").ok());
  ASSERT_TRUE(recv->Send(true, Pattern(big, 9)).ok());
  for (int i = 0; i < 4; ++i) {
    auto m = recv->Read();
    ASSERT_EQ(m.error, "") << i;
    EXPECT_TRUE(m.binary);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print a quarter of a megabyte of raw
    // bytes on a mismatch.
    EXPECT_TRUE(m.data == Pattern(big, i)) << i;
  }
  auto text = recv->Read();
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "after");
  // Each direction keeps its own order. The text sent from the recv end comes first here, however
  // it was interleaved with the traffic going the other way.
  auto ack = send->Read();
  EXPECT_FALSE(ack.binary);
  EXPECT_EQ(ack.data, R"({"ok":true})");
  auto back = send->Read();
  EXPECT_TRUE(back.binary && back.data == Pattern(big, 9));
  // A close sent right after data arrives after that data, code and reason intact.
  ASSERT_TRUE(send->Send(true, "last bytes").ok());
  ASSERT_TRUE(send->Close(1008, "policy: too slow").ok());
  auto last = recv->Read();
  EXPECT_EQ(last.data, "last bytes");
  auto closed = recv->Read();
  EXPECT_EQ(closed.error, "closed");
  EXPECT_EQ(closed.close_code, 1008);
  EXPECT_EQ(closed.close_reason, "policy: too slow");
}

TEST_F(RelayPipeTest, LoneLegIsHeldBackNotDropped) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  std::string pipe = "lone-" + RandomHex(8);
  auto send = Pipe(a, pipe, b.id(), "send");
  ASSERT_TRUE(send);
  // 64 MiB into the lone leg: the writer is slowed down, not refused.
  const std::size_t chunk = 262144, total = 64u << 20;
  // Not atomic: the writer thread alone updates it, and the main thread reads it only after the
  // join. The two values below are atomic because both threads use them while the writer runs.
  crypto::Sha256 sent_hash;
  std::atomic<bool> write_ok{true};
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t off = 0; off < total; off += chunk) {
      auto data = Pattern(chunk, static_cast<int>(off / chunk));
      sent_hash.Update(data);
      // One write may block for as long as the pipe has no reader, so its limit must be well above
      // the second or more that the main thread spends watching for the stall.
      if (!send->Send(true, data, std::chrono::seconds(120)).ok()) {
        write_ok = false;
        return;
      }
      written += chunk;
    }
    // The close goes out only after the last chunk; a failed write returns earlier and leaves the
    // leg unclosed.
    write_ok = write_ok && send->Close(1000, "done").ok();
  });
  // Wait until the writer is held back (its writes stop advancing), well before 64 MiB.
  std::size_t last = 0;
  // Needs five samples in a row without progress, about one second. Counts of 10, 12, 12, 12
  // chunks give stable 0, 0, 1, 2, and one more written chunk starts the count again. Reaching the
  // full total here would mean that nothing held the writer back.
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = written;
    stable = now == last ? stable + 1 : 0;
    last = now;
    ASSERT_LT(now, total);
  }
  // The partner arrives while the writer is stuck; reading from this leg is what lets the
  // remaining chunks through.
  auto recv = Pipe(b, pipe, a.id(), "recv");
  ASSERT_TRUE(recv);
  crypto::Sha256 got_hash;
  std::size_t got = 0;
  // Ends only on the close. Any other error, a timeout included, fails the assertion below.
  // Message boundaries are not compared, just the total length and the hash of the bytes in order.
  for (;;) {
    auto m = recv->Read(std::chrono::seconds(60));
    if (m.error == "closed") {
      EXPECT_EQ(m.close_code, 1000);
      EXPECT_EQ(m.close_reason, "done");
      break;
    }
    ASSERT_EQ(m.error, "");
    got += m.data.size();
    got_hash.Update(m.data);
  }
  // Joined before write_ok and sent_hash are judged, so that both are final.
  writer.join();
  EXPECT_TRUE(write_ok);
  EXPECT_EQ(got, total);
  EXPECT_EQ(got_hash.Final(), sent_hash.Final());
}

// What a lone leg sent and how it closed reach a partner that comes after
// the close, with or without messages before it.
TEST_F(RelayPipeTest, DataLeftByALoneLegThatClosedIsDelivered) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  for (bool with_data : {true, false}) {
    SCOPED_TRACE(with_data ? "data, then a close" : "a close alone");
    std::string pipe = RandomHex(16);
    auto send = Pipe(a, pipe, b.id(), "send");
    ASSERT_TRUE(send);
    if (with_data) {
      ASSERT_TRUE(send->Send(true, "early").ok());
    }
    // The sender has closed before the partner dials, so the relay must keep the close, and any
    // data before it, for a leg that does not exist yet.
    ASSERT_TRUE(send->Close(4001, "finished").ok());
    auto recv = Pipe(b, pipe, a.id(), "recv");
    ASSERT_TRUE(recv);
    if (with_data) {
      EXPECT_EQ(recv->Read().data, "early");
    }
    auto c = recv->Read();
    EXPECT_EQ(c.error, "closed");
    EXPECT_EQ(c.close_code, 4001);
    EXPECT_EQ(c.close_reason, "finished");
  }
}

TEST_F(RelayPipeTest, RefusedDials) {
  StartRelay({"--max-pipes", "2"});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  // Has an identity but is never registered, unlike the devices from NewDevice, so a well-formed
  // path that names it gets 404 rather than 400.
  auto stranger = TestDevice::New("S");
  struct Case {
    std::string name, path;
    int status;
    std::string code;
  };
  // Each path has a single defect. Pipe names of 7 and 65 characters sit just outside the accepted
  // lengths, whose ends, 8 and 64, are dialled further down.
  std::vector<Case> cases = {
      {"7-character pipe", "/v1/pipe/abcdefg/" + b.id() + "/send", 400, "bad_pipe"},
      {"65-character pipe", "/v1/pipe/" + std::string(65, 'a') + "/" + b.id() + "/send", 400, "bad_pipe"},
      {"dot in pipe", "/v1/pipe/abcd.efgh/" + b.id() + "/send", 400, "bad_pipe"},
      {"bad role", "/v1/pipe/abcdefgh/" + b.id() + "/both", 400, "bad_pipe"},
      {"bad device", "/v1/pipe/abcdefgh/NOPE/send", 400, "bad_pipe"},
      {"itself", "/v1/pipe/abcdefgh/" + a.id() + "/send", 400, "bad_pipe"},
      {"missing role", "/v1/pipe/abcdefgh/" + b.id(), 400, "bad_pipe"},
      {"unregistered partner", "/v1/pipe/abcdefgh/" + stranger.id() + "/send", 404, "peer_unknown"},
  };
  for (const auto& c : cases) {
    HttpReply refusal;
    // Signed for exactly the path that is dialled, so the refusal comes from the path and not from
    // the signature.
    auto ws = WsClient::Dial("127.0.0.1", port(), c.path, a.Auth("GET", c.path), &refusal);
    EXPECT_FALSE(ws.ok()) << c.name;
    EXPECT_EQ(refusal.status, c.status) << c.name;
    EXPECT_EQ(refusal.Code(), c.code) << c.name;
  }
  // Signed with the query: refused, since devices sign the path alone.
  std::string p = "/v1/pipe/abcdefgh/" + b.id() + "/send";
  HttpReply q;
  EXPECT_FALSE(
      WsClient::Dial("127.0.0.1", port(), p + "?kind=stream", a.Auth("GET", p + "?kind=stream"), &q).ok());
  EXPECT_EQ(q.Code(), "auth_invalid");
  // 8 and 64 characters are fine; a third open pipe is over the limit.
  auto p1 = Pipe(a, "abcdefgh", b.id(), "send");
  auto p2 = Pipe(a, std::string(64, 'Z'), b.id(), "send");
  ASSERT_TRUE(p1 && p2);
  HttpReply full;
  EXPECT_FALSE(Pipe(a, "ijklmnop", b.id(), "send", &full));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.Code(), "too_many_pipes");
  // Closing one gives its slot back.
  ASSERT_TRUE(p1->Close(1000, "").ok());
  std::unique_ptr<WsClient> p3;
  // The relay frees the slot some time after the close was sent, so the dial is retried for about
  // 5 s: 50 tries, 100 ms apart.
  for (int i = 0; i < 50 && !p3; ++i) {
    p3 = Pipe(a, "ijklmnop", b.id(), "send");
    if (!p3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(p3);
}

TEST_F(RelayPipeTest, PartnerThatNeverComesAndRedial) {
  StartRelay({"--pipe-wait", "2"});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto lone = Pipe(a, "waiting-pipe", b.id(), "send");
  ASSERT_TRUE(lone);
  // The relay gives up after 2 s; the 20 s only leave room for a slow machine.
  auto m = lone->Read(std::chrono::seconds(20));
  EXPECT_EQ(m.error, "closed");
  EXPECT_EQ(m.close_code, 1001);
  EXPECT_EQ(m.close_reason, "partner_timeout");
  // Dialling the same pipe again replaces a leg still waiting.
  auto first = Pipe(a, "again-pipe", b.id(), "send");
  auto second = Pipe(a, "again-pipe", b.id(), "send");
  auto r = first->Read();
  EXPECT_EQ(r.error, "closed");
  EXPECT_EQ(r.close_reason, "pipe_replaced");
  // Meets the second leg, which shows that the replacement holds the pipe and not just that the
  // first leg was closed.
  auto recv = Pipe(b, "again-pipe", a.id(), "recv");
  ASSERT_TRUE(second->SendText("hi").ok());
  EXPECT_EQ(recv->Read().data, "hi");
  // Legs that do not name each other do not meet.
  auto c = NewDevice("C");
  auto x = Pipe(a, "other-pipe", b.id(), "send");
  // The pipe name is the same, but A names B while C names A. C must therefore see nothing, and
  // its read runs out after 500 ms.
  auto y = Pipe(c, "other-pipe", a.id(), "recv");
  ASSERT_TRUE(x->SendText("for b only").ok());
  EXPECT_EQ(y->Read(std::chrono::milliseconds(500)).error, "timeout");
}

TEST_F(RelayPipeTest, QuotaCountsRelayedBytes) {
  StartRelay({"--quota", "1000000"});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto send = Pipe(a, "quota-pipe", b.id(), "send");
  auto recv = Pipe(b, "quota-pipe", a.id(), "recv");
  ASSERT_TRUE(send && recv);
  // Five messages of 250000 bytes make 1250000. The fourth brings the total to the quota of
  // 1000000, yet the fifth still passes: an open pipe is not cut, and only the next dial is
  // refused.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(send->Send(true, Pattern(250000, i)).ok());
    ASSERT_EQ(recv->Read().data.size(), 250000u);
  }
  auto la = Call(a, "GET", "/v1/limits").Json();
  auto lb = Call(b, "GET", "/v1/limits").Json();
  // The same bytes are charged in full to both devices, the one that sent them and the one that
  // received them.
  EXPECT_EQ(la["used_bytes"], 1250000);
  EXPECT_EQ(lb["used_bytes"], 1250000);
  HttpReply refusal;
  EXPECT_FALSE(Pipe(a, "quota-next", b.id(), "send", &refusal));
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.Code(), "quota_exceeded");
}

TEST_F(RelayPipeTest, InjectedFaults) {
  {
    // The faults count from 1: byte 3 of the pipe is inverted, its second message is lost, and
    // only the first pipe is affected.
    StartRelay({"--pipe-fault", "flip=3", "--pipe-fault", "drop=2", "--pipe-fault", "pipes=1"});
    auto a = NewDevice("A");
    auto b = NewDevice("B");
    auto send = Pipe(a, "fault-pipe", b.id(), "send");
    auto recv = Pipe(b, "fault-pipe", a.id(), "recv");
    ASSERT_TRUE(send->Send(true, "abcdef").ok());
    ASSERT_TRUE(send->Send(true, "dropped").ok());
    ASSERT_TRUE(send->Send(true, "kept").ok());
    auto m1 = recv->Read();
    // The third byte, 'c' or 0x63, arrives as 0x9C. "kept" arrives intact, so the flip happens
    // once per pipe and not once per message.
    EXPECT_EQ(m1.data, std::string("ab") + static_cast<char>('c' ^ 0xFF) + "def");
    EXPECT_EQ(recv->Read().data, "kept");
    // Only the first pipe is touched.
    auto s2 = Pipe(a, "clean-pipe", b.id(), "send");
    auto r2 = Pipe(b, "clean-pipe", a.id(), "recv");
    ASSERT_TRUE(s2->Send(true, "abcdef").ok());
    ASSERT_TRUE(s2->Send(true, "second").ok());
    EXPECT_EQ(r2->Read().data, "abcdef");
    EXPECT_EQ(r2->Read().data, "second");
  }
  // A new process with other faults takes over; the devices and legs of the first part went out of
  // scope with the block above.
  relay_->Stop();
  relay_ = std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::vector<std::string>{"--pipe-fault", "cut=10"});
  ASSERT_TRUE(relay_->Start().ok());
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto send = Pipe(a, "cut-pipe", b.id(), "send");
  auto recv = Pipe(b, "cut-pipe", a.id(), "recv");
  ASSERT_TRUE(send->Send(true, "12345").ok());
  // The first message brings the pipe to 5 bytes and this one to 11, past the cut at 10. The write
  // itself still succeeds; the loss shows at the reader, which gets the first message whole and
  // then an error.
  ASSERT_TRUE(send->Send(true, "678901").ok());
  EXPECT_EQ(recv->Read().data, "12345");
  auto cut = recv->Read();
  EXPECT_NE(cut.error, "");
  EXPECT_NE(cut.error, "closed");  // dropped, no closing handshake
  EXPECT_NE(cut.error, "timeout");
}

TEST_F(RelayPipeTest, ObservationLogCountsPipeBytes) {
  // The random suffix keeps test runs on the same machine from sharing a log.
  auto log = std::filesystem::temp_directory_path() / ("vumo-observe-" + RandomHex(6));
  StartRelay({"--observe", log.string()});
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  {
    auto send = Pipe(a, "counted-pipe", b.id(), "send");
    auto recv = Pipe(b, "counted-pipe", a.id(), "recv");
    ASSERT_TRUE(send->Send(true, std::string(1000, 'x')).ok());
    ASSERT_EQ(recv->Read().data.size(), 1000u);
    ASSERT_TRUE(send->Close(1000, "").ok());
    EXPECT_EQ(recv->Read().error, "closed");
  }
  bool counted = false;
  // The relay writes the log from its own process, so the file is read again from the start until
  // the entry appears, for about 5 s at most.
  for (int i = 0; i < 50 && !counted; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Parse(line).value();
      // Only A's leg is looked at: A sent all 1000 bytes, so they are the bytes_in of its leg.
      if (v["ev"] == "pipe_leg_end" && v["device"] == a.id())
        counted = v["bytes_in"] == 1000 && v["matched"] == true;
    }
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(counted);
  std::filesystem::remove(log);
}

TEST_F(RelayPipeTest, StopsCleanlyWithChannelsAndPipesInFlight) {
  // Connections spread over several I/O threads, one of which may free
  // another's: the relay still ends without a fault or a leak.
  for (std::string threads : {"1", "3"}) {
    SCOPED_TRACE(threads + " threads");
    StartRelay({"--threads", threads});
    std::vector<TestDevice> d;
    std::vector<std::unique_ptr<WsClient>> open;
    // All eight are registered before the first channel opens, so the neighbour that each one
    // names below already exists. The last one, D7, wraps round to D0.
    for (int i = 0; i < 8; ++i) d.push_back(NewDevice("D" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) {
      open.push_back(Online(d[i]));
      ASSERT_TRUE(open.back());
      // Watching its neighbour; and an envelope waiting for a reader.
      ASSERT_TRUE(open.back()->SendText(EnvelopeText("watch", "", {{"ids", {d[(i + 1) % 8].id()}}})).ok());
      ASSERT_TRUE(open.back()->SendText(EnvelopeText("hello", d[(i + 1) % 8].id(), {})).ok());
    }
    // Pairs D0 with D4, D1 with D5, D2 with D6 and D3 with D7, each leaving 600000 bytes unread.
    for (int p = 0; p < 4; ++p) {
      // Matched pipes holding data nobody reads.
      std::string id = "stop-pipe-" + std::to_string(p);
      auto send = Pipe(d[p], id, d[p + 4].id(), "send");
      auto recv = Pipe(d[p + 4], id, d[p].id(), "recv");
      ASSERT_TRUE(send && recv);
      for (int m = 0; m < 3; ++m) ASSERT_TRUE(send->Send(true, Pattern(200000, m)).ok());
      // Kept in open, which outlives the Stop call; otherwise the legs would close at the end of
      // this pass and nothing would be in flight.
      open.push_back(std::move(send));
      open.push_back(std::move(recv));
    }
    // And a lone leg with data.
    auto lone = Pipe(d[0], "stop-lone", d[1].id(), "send");
    ASSERT_TRUE(lone && lone->Send(true, "waiting").ok());
    open.push_back(std::move(lone));
    ASSERT_TRUE(Online(d[7]));  // every connection before it has been taken in
    // Stop gives a wait status, not an exit code: WIFEXITED rules out death by a signal before
    // WEXITSTATUS is compared with 0.
    int status = relay_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << relay_->log();
  }
}

}  // namespace
}  // namespace vumo::relay::testing
