// The relay over TLS, through its own TLS stream: control channels and
// pipes carry every size of message unchanged, and their closes.

#include "fixture.hpp"

namespace vumo::relay::testing {
namespace {

// Runs control channels and pipes through a relay started with TLS and checks that contents, order
// and closes survive encryption. Messages range from an empty body to nearly 1 MiB, with long runs
// of small ones, so that both splitting and packing into TLS records are exercised. Whole batches
// are written before the other end reads.
class RelayTlsTest : public RelayFixture {};

// The seed may be a message size: the largest used, 1048320, times 7 still fits in an int.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

TEST_F(RelayTlsTest, ChannelsCarryEnvelopesOfEverySize) {
  StartTlsRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto wa = Online(a);
  auto wb = Online(b);
  ASSERT_TRUE(wa && wb);
  constexpr std::size_t kRelayLimit = (1u << 20) - 256;
  const std::string head = R"({"type":"offer","to":")" + b.id() + R"(","body":{"pad":")";
  // The 3 is the closing "}} after the pad, so size is the exact length of the text. The first
  // case has an empty pad, and 16385 is one byte more than a TLS record can carry.
  for (std::size_t size : {head.size() + 3, std::size_t{16 * 1024 + 1}, std::size_t{200000}, kRelayLimit}) {
    SCOPED_TRACE(size);
    std::string pad = Pattern(size - head.size() - 3, static_cast<int>(size));
    // Letters need no JSON escapes, so the length stays as computed. The unsigned cast keeps the
    // remainder from going negative: byte 255 becomes 'v'.
    for (char& c : pad) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    ASSERT_TRUE(wa->SendText(head + pad + "\"}}").ok());
    auto got = ReadEnvelope(*wb, "offer", std::chrono::seconds(30));
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The text sent has no "from"; the relay adds it.
    EXPECT_EQ((*got)["from"], a.id());
    EXPECT_TRUE((*got)["body"]["pad"] == pad);
  }
  // Many small ones in a row, in order.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(wb->SendText(EnvelopeText("hello", a.id(), {{"n", i}})).ok());
  for (int i = 0; i < 200; ++i) {
    auto h = ReadEnvelope(*wa, "hello");
    ASSERT_TRUE(h.ok()) << i;
    EXPECT_EQ((*h)["body"]["n"], i);
  }
  // A second channel of B replaces the first, which is told why.
  auto wb2 = Online(b);
  auto old = wb->Read();
  EXPECT_EQ(old.error, "closed");
  EXPECT_EQ(old.close_code, 1008);
  EXPECT_EQ(old.close_reason, "replaced");
  EXPECT_TRUE(wb2->Close(1000, "").ok());
}

TEST_F(RelayTlsTest, PipesPassMessagesAndTheCloseUnchanged) {
  StartTlsRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  std::string pipe = RandomHex(16);
  auto send = Pipe(a, pipe, b.id(), "send");
  auto recv = Pipe(b, pipe, a.id(), "recv");
  ASSERT_TRUE(send && recv);
  const std::size_t big = 262144 + 64;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send->Send(true, Pattern(big, i)).ok());
  ASSERT_TRUE(recv->Send(true, Pattern(big, 9)).ok());
  // Queued behind about 1 MiB of binary data; the numbers reveal a lost or reordered message.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(send->SendText("small " + std::to_string(i)).ok());
  for (int i = 0; i < 4; ++i) {
    auto m = recv->Read(std::chrono::seconds(30));
    ASSERT_EQ(m.error, "") << i;
    EXPECT_TRUE(m.binary);
    EXPECT_TRUE(m.data == Pattern(big, i)) << i;
  }
  for (int i = 0; i < 100; ++i) {
    auto m = recv->Read();
    ASSERT_EQ(m.error, "") << i;
    EXPECT_EQ(m.data, "small " + std::to_string(i));
  }
  auto back = send->Read(std::chrono::seconds(30));
  EXPECT_TRUE(back.binary && back.data == Pattern(big, 9));
  ASSERT_TRUE(send->Send(true, "last bytes").ok());
  ASSERT_TRUE(send->Close(1008, "policy: too slow").ok());
  EXPECT_EQ(recv->Read().data, "last bytes");
  auto closed = recv->Read();
  EXPECT_EQ(closed.error, "closed");
  EXPECT_EQ(closed.close_code, 1008);
  EXPECT_EQ(closed.close_reason, "policy: too slow");
}

}  // namespace
}  // namespace vumo::relay::testing
