/*
 * Tests acknowledgements first as text and then on a connection. AckTest holds two AckSeal values
 * with the same keys and ref, one demanding a seal and one not, and compares their output with
 * stored vectors before trying altered, replayed and nested seals. SendAckTest adds a thread pool
 * and an in-memory WebSocket pair, where the second end writes and the first one reads.
 */
#include "seal/ack.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "applog/memory_sink.hpp"
#include "crypto/encoding.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"
#include "runtime/ws_beast.hpp"
#include "seal/frame_vectors.hpp"

namespace vumo::seal {
namespace {

using testing::Vec;
using testing::VecText;

class AckTest : public ::testing::Test {
 protected:
  // The key pair is the same in each call; swapping the two ids alone gives the keys of the other
  // direction.
  TransferKeys Keys(std::string_view sender, std::string_view receiver) {
    return *DeriveTransferKeys(testing::KeyA(), testing::KeyB().public_key(), Vec("salt"), sender, receiver);
  }
  // Must match the stored vectors field by field: the known-answer tests compare the encoded text
  // exactly.
  protocol::TransferAck Ack() {
    protocol::TransferAck a;
    a.ok = true;
    a.sha256 = crypto::HexEncode(crypto::Sha256Digest(std::string_view("file")));
    a.saved_as = "photo.jpg";
    return a;
  }
  // Members are initialised in the order they are declared, so keys_ and ref_ have to stand before
  // the two seals that copy them.
  TransferKeys keys_ = Keys(testing::kIdA, testing::kIdB);
  std::string ref_ = VecText("ctrl.ref");
  AckSeal sealing_{keys_, ref_, true};
  AckSeal plain_{keys_, ref_, false};
};

TEST_F(AckTest, PlainAndSealedFormsAreTheKnownAnswers) {
  protocol::TransferAck a = Ack();
  auto plain = plain_.Encode(a);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, VecText("ctrl.ack.plain"));

  // A seal uses a random nonce, so its bytes differ from run to run; feeding the nonce from the
  // vectors makes the wire text comparable. The override lasts until the end of this scope.
  testing::FixedRandom fixed(Vec("ctrl.nonce"));
  crypto::ScopedRandomOverride use(&fixed);
  a.sealed = ToBytes("left over");  // never part of what is sealed
  auto sealed = sealing_.Encode(a);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, VecText("ack.wire"));
}

TEST_F(AckTest, SealedAckOpensToTheInnerAcknowledgement) {
  for (const AckSeal* s : {&sealing_, &plain_}) {  // a sealed one opens whether demanded or not
    auto a = s->Decode(VecText("ack.wire"));
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(*a, Ack());
  }
  // Batch acknowledgements carry the item's id inside the seal.
  protocol::TransferAck item = Ack();
  // Only the sealing side is used, so the id has to survive both the encoding and the opening.
  item.transfer_id = "item-0001";
  auto wire = sealing_.Encode(item);
  ASSERT_TRUE(wire.ok());
  auto back = sealing_.Decode(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->transfer_id, "item-0001");
}

TEST_F(AckTest, PlainAckIsAcceptedOnlyWhereNoSealIsDemanded) {
  std::string plain = *plain_.Encode(Ack());
  auto accepted = plain_.Decode(plain);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, Ack());

  // A JSON null counts as no seal, so it is refused as unsealed and not as forged.
  for (std::string_view msg : {std::string_view(plain), std::string_view(R"({"ok":true,"sealed":null})")}) {
    auto refused = sealing_.Decode(msg);
    ASSERT_FALSE(refused.ok()) << msg;
    EXPECT_EQ(refused.error().code(), "ack_not_sealed") << msg;
  }
}

TEST_F(AckTest, ForgedReplayedOrNestedSealsAreRefused) {
  std::string wire = VecText("ack.wire");
  // Seals any text under real keys. The nested and malformed cases therefore open correctly and
  // are refused for their content, not for a bad seal.
  auto seal_of = [&](const AckSeal& s, std::string_view inner) {
    protocol::TransferAck outer;
    outer.sealed = *s.keys.SealControl(kControlAck, s.ref, AsBytes(inner));
    return json::EncodeCompact(outer);
  };
  // Differs from sealing_ only in the ref, and other_direction only in the keys, so each case
  // tests one binding.
  AckSeal other_transfer{keys_, "fedcba9876543210fedcba9876543210", true};
  AckSeal other_direction{Keys(testing::kIdB, testing::kIdA), ref_, true};
  auto altered = *json::Decode<protocol::TransferAck>(wire);
  // One flipped bit is enough to make the opening fail.
  altered.sealed.value()[30] ^= 1;
  struct Case {
    const char* name;
    const AckSeal* at;
    std::string message;
  } cases[] = {
      {"replayed onto another transfer", &other_transfer, wire},
      {"sealed for the other direction", &other_direction, wire},
      {"altered seal", &sealing_, json::EncodeCompact(altered)},
      {"empty seal", &sealing_, R"({"ok":true,"sealed":""})"},
      {"nested seal", &sealing_, seal_of(sealing_, wire)},
      {"nested empty seal", &sealing_, seal_of(sealing_, R"({"ok":true,"sealed":""})")},
      {"inner not JSON", &sealing_, seal_of(sealing_, "ok")},
      {"inner not an object", &sealing_, seal_of(sealing_, "[true]")},
      {"forged even where not demanded", &plain_, json::EncodeCompact(altered)},
  };
  for (const auto& c : cases) {
    auto r = c.at->Decode(c.message);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), "control_forged") << c.name;
  }
  // An inner "sealed": null is no seal.
  auto null_inner = sealing_.Decode(seal_of(sealing_, R"({"ok":true,"sealed":null})"));
  ASSERT_TRUE(null_inner.ok());
  EXPECT_TRUE(null_inner->ok);
}

TEST_F(AckTest, MessagesThatAreNotAcknowledgementsGiveTheJsonError) {
  // The last two are valid JSON objects with a field of the wrong type. Even where a seal is
  // demanded, the JSON error comes first.
  for (std::string_view msg : {"not json", "[]", R"({"ok":"yes"})", R"({"ok":true,"sealed":5})"}) {
    auto r = sealing_.Decode(msg);
    ASSERT_FALSE(r.ok()) << msg;
    EXPECT_EQ(r.error().code(), "json_invalid") << msg;
  }
}

TEST_F(AckTest, DecoderDemandsASealAndLogsRejections) {
  auto sink = std::make_shared<applog::MemorySink>();
  auto log = std::make_shared<applog::Logger>(sink, applog::Level::kDebug);
  AckDecodeFn decode = AckDecoder(keys_, ref_, "b3n8v2c6z4l9h7j5", log);

  auto ok = decode(VecText("ack.wire"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(sink->Lines().empty());

  auto plain = decode(*plain_.Encode(Ack()));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().code(), "ack_not_sealed");
  AckDecodeFn other = AckDecoder(keys_, "another-transfer", "b3n8v2c6z4l9h7j5", log);
  // The same message that decode accepted, now tried under another ref.
  auto replayed = other(VecText("ack.wire"));
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().code(), "control_forged");
  auto junk = decode("not json");  // not one of the two: returned, not logged
  EXPECT_FALSE(junk.ok());

  auto lines = sink->Lines();
  // Three decodes failed but only two are logged, in the order of the calls.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"ack rejected\" vumo=b3n8v2c6z4l9h7j5 ref=" + ref_ +
                          " error=ack_not_sealed"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("ref=another-transfer error=control_forged"), std::string::npos) << lines[1];
}

// Sends one sealed acknowledgement, then says so.
boost::asio::awaitable<void> SendAndTell(runtime::Context ctx, runtime::WsConnPtr conn, TransferKeys keys,
                                         std::string ref, protocol::TransferAck ack,
                                         std::shared_ptr<runtime::testing::Slot<bool>> out) {
  // SendAck takes the context and the connection by reference; this coroutine's own parameters
  // keep both alive until it ends.
  co_await SendAck(ctx, *conn, std::move(keys), std::move(ref), true, std::move(ack));
  out->Set(true);
}

class SendAckTest : public AckTest {
 protected:
  using Pair = std::pair<runtime::WsConnPtr, runtime::WsConnPtr>;
  // The capacity bounds what a writer can send before the other end reads; a small one lets a test
  // hold a write up.
  Pair NewPair(std::size_t capacity = 64 * 1024) {
    auto p = runtime::testing::BlockOn(io_.executor(),
                                       runtime::MakeWsPair(runtime::Context::Background(), capacity));
    EXPECT_TRUE(p.ok());
    return *p;
  }
  std::string ReadText(runtime::WsConn& conn) {
    Bytes out;
    auto t = runtime::testing::BlockOn(io_.executor(), conn.ReadWhole(runtime::Context::Background(), out));
    EXPECT_TRUE(t.ok() && *t == runtime::WsType::kText);
    return ToString(out);
  }
  runtime::IoPool io_{2};
};

TEST_F(SendAckTest, WritesTheSealedFormAsOneTextMessage) {
  Pair p = NewPair();
  auto ctx = runtime::Context::Background();
  // Both writes finish before anything is read, which works because the two short messages fit
  // into the pipe's 64 KiB.
  runtime::testing::BlockOn(io_.executor(), SendAck(ctx, *p.second, keys_, ref_, true, Ack()));
  runtime::testing::BlockOn(io_.executor(), SendAck(ctx, *p.second, keys_, ref_, false, Ack()));
  auto sealed = sealing_.Decode(ReadText(*p.first));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(*sealed, Ack());
  EXPECT_EQ(ReadText(*p.first), VecText("ctrl.ack.plain"));
}

TEST_F(SendAckTest, NothingIsSentWhenEncodingFails) {
  Pair p = NewPair();
  auto ctx = runtime::Context::Background();
  // 65536 is one more than the largest 16-bit number, 65535.
  std::string unsealable(65536, 'r');  // too long for the seal's length prefix
  runtime::testing::BlockOn(io_.executor(), SendAck(ctx, *p.second, keys_, unsealable, true, Ack()));
  // A second acknowledgement that does encode gives the reader something to receive, so the
  // missing first one shows without waiting for a timeout.
  runtime::testing::BlockOn(io_.executor(), SendAck(ctx, *p.second, keys_, ref_, false, Ack()));
  EXPECT_EQ(ReadText(*p.first), VecText("ctrl.ack.plain"));  // the first message is the second ack
}

TEST_F(SendAckTest, AStuckWriteEndsAfterTenSeconds) {
  Pair p = NewPair(1024);  // the reader never reads: a big ack cannot leave
  runtime::FakeClock clock;
  auto ctx = runtime::Context::Root(clock);
  protocol::TransferAck big = Ack();
  // 64 KiB of name against a pipe of 1024 bytes: the write cannot finish by itself.
  big.saved_as = std::string(64 * 1024, 'n');
  auto done = std::make_shared<runtime::testing::Slot<bool>>();
  // Spawned, because this thread has to move the clock while the write hangs.
  runtime::Spawn(io_.executor(), "ack", SendAndTell(ctx, p.second, keys_, ref_, big, done));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the write's deadline is armed
  // Nine seconds and then one more reach kAckWriteTimeout exactly. The 50 ms between them are real
  // time, in which a deadline that fired too early would show.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(done->WaitFor(std::chrono::milliseconds(50)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(done->Get());
  EXPECT_FALSE(p.second->IsOpen());  // the write was cut short
}

}  // namespace
}  // namespace vumo::seal
