// Sessions over a real WebSocket carrier (Beast over an in-memory pipe).

#include "app/mux/ws_carrier.hpp"

#include <gtest/gtest.h>

#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/test_peer.hpp"
#include "runtime/any_stream.hpp"
#include "runtime/byte_stream.hpp"
#include "runtime/ws_beast.hpp"

namespace vumo::app::mux {
namespace {

using namespace testing;

class WsCarrierTest : public ::testing::Test {
 protected:
  boost::asio::any_io_executor ex() { return io_.executor(); }

  void SetUp() override {
    auto pair = BlockOn(ex(), runtime::MakeWsPair(Context::Background().WithTimeout(kWait), 1u << 20));
    ASSERT_TRUE(pair.ok());
    auto [client, server] = *pair;
    client->SetReadLimit(kMaxLinkMessage);
    server->SetReadLimit(kMaxLinkMessage);
    ws_a_ = client;
    ws_b_ = server;
    carrier_a_ = std::make_shared<WsCarrier>(client);
    a_ = tracked_.Track(
        newMuxSession(ex(), carrier_a_, "b-device-id00000", "lan", true, nullptr, closes_.callback()));
    b_ = tracked_.Track(newMuxSession(ex(), std::make_shared<WsCarrier>(server), "a-device-id00000", "lan",
                                      false, nullptr, nullptr));
    a_->start();
    b_->start();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    carrier_a_.reset();
    tracked_.KillAndAwait();
    // The WebSockets' own tasks end once both are closed.
    std::weak_ptr<runtime::WsConn> wa = ws_a_, wb = ws_b_;
    ws_a_.reset();
    ws_b_.reset();
    for (int i = 0; i < 3000 && !(wa.expired() && wb.expired()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(wa.expired() && wb.expired());
  }

  runtime::IoPool io_{2};
  Sessions tracked_;
  Closes closes_;
  runtime::WsConnPtr ws_a_, ws_b_;
  std::shared_ptr<WsCarrier> carrier_a_;
  MuxSessionPtr a_, b_;
};

TEST_F(WsCarrierTest, StreamsAndPingsRunOverAWebSocket) {
  auto out = BlockOn(ex(), a_->open());
  ASSERT_TRUE(out.ok());
  auto in = BlockOn(ex(), b_->incoming().Accept(Context::Background().WithTimeout(kWait)));
  ASSERT_TRUE(in.ok());
  Bytes data = Pattern(10u << 20);
  boost::asio::co_spawn(
      ex(),
      [](MuxStreamPtr s, const Bytes* d) -> boost::asio::awaitable<void> {
        (void)co_await s->Write(ByteView(*d));
      }(*out, &data),
      boost::asio::detached);
  EXPECT_EQ(BlockOn(ex(), ReadN(*in, data.size())), data);
  // The other session's reader sees the ping and answers it.
  EXPECT_TRUE(BlockOn(ex(), carrier_a_->Ping(Context::Background().WithTimeout(kWait))).ok());
  EXPECT_TRUE(a_->alive());
}

TEST_F(WsCarrierTest, ATextMessageOnTheLinkEndsIt) {
  ASSERT_TRUE(BlockOn(ex(), ws_b_->WriteText(Context::Background(), "hello")).ok());
  ASSERT_TRUE(closes_.WaitFor(kWait));
  ASSERT_TRUE(a_->cause());
  EXPECT_EQ(a_->cause()->code(), kMuxClosed);
}

TEST_F(WsCarrierTest, TheOtherSidesCloseEndsTheLinkWithTheCarriersError) {
  b_->kill();
  ASSERT_TRUE(closes_.WaitFor(kWait));
  ASSERT_TRUE(a_->cause());
  // The WebSocket's own error, passed on unchanged.
  EXPECT_EQ(a_->cause()->code().rfind("ws_", 0), 0u) << a_->cause()->text();
}

// The far end speaks raw bytes on the pipe: a real upgrade, then a binary
// message that stops partway, inside a frame, as a connection cut in the
// middle of a message.
TEST(WsCarrierRawTest, ALinkCutInsideAMessageEndsTheSessionWithTheCarriersError) {
  runtime::IoPool io{2};
  Sessions tracked;
  auto ex = io.executor();
  auto [raw, server_end] = runtime::MakeMemoryPipe(1u << 20);
  runtime::HttpRequest req{boost::beast::http::verb::get, "/", 11};
  req.set(boost::beast::http::field::host, "memory");
  req.set(boost::beast::http::field::upgrade, "websocket");
  req.set(boost::beast::http::field::connection, "upgrade");
  req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(boost::beast::http::field::sec_websocket_version, "13");
  auto ws = BlockOn(ex, runtime::WsAccept(Context::Background().WithTimeout(kWait),
                                          runtime::AnyStream(ex, server_end), req, kMaxLinkMessage));
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  // The answer to the upgrade, read up to the end of its header.
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    Bytes buf(256);
    runtime::IoResult r = BlockOn(ex, raw->ReadSome(MutByteView(buf)));
    ASSERT_FALSE(r.error);
    ASSERT_GT(r.bytes, 0u);
    answer.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;

  auto s = tracked.Track(
      newMuxSession(ex, std::make_shared<WsCarrier>(*ws), "b-device-id00000", "lan", true, nullptr, nullptr));
  s->start();
  auto st = BlockOn(ex, s->open());
  ASSERT_TRUE(st.ok());
  // A masked binary message (mask key 0) announced as 1,000 bytes: a whole
  // data frame for the stream, then the start of another frame, then the cut.
  Bytes msg = {0x82, 0x80 | 126, 0x03, 0xe8, 0, 0, 0, 0};
  Append(msg, EncodeFrame(FrameType::kData, (*st)->id(), Pattern(10)));
  Bytes next = EncodeFrame(FrameType::kData, (*st)->id(), Pattern(500));
  msg.insert(msg.end(), next.begin(), next.begin() + 100);
  std::vector<ByteView> parts = {ByteView(msg)};
  for (std::size_t off = 0; off < msg.size();) {
    runtime::IoResult w = BlockOn(ex, raw->WriteSome(std::span<const ByteView>(parts)));
    ASSERT_FALSE(w.error);
    off += w.bytes;
    parts[0] = ByteView(msg).subspan(off);
  }
  raw->Close();

  Bytes buf(64);
  runtime::IoResult r = BlockOn(ex, (*st)->Read(MutByteView(buf)));
  // Nothing of the cut message reached the stream: it fails with the
  // WebSocket's error, which also ended the session.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.error->code().rfind("ws_", 0), 0u) << r.error->text();
  EXPECT_FALSE(s->alive());
  ASSERT_TRUE(s->cause());
  EXPECT_EQ(s->cause()->code(), r.error->code());
  st->reset();
  s.reset();
  ws->reset();
  tracked.KillAndAwait();
}

}  // namespace
}  // namespace vumo::app::mux
