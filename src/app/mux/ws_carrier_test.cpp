// Sessions over a real WebSocket carrier (Beast over an in-memory pipe).

#include "app/mux/ws_carrier.hpp"

#include <gtest/gtest.h>

#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "app/mux/test_peer.hpp"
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

}  // namespace
}  // namespace vumo::app::mux
