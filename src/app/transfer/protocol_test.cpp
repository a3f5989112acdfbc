/*
 * Pins down the protocol rules with tables of inputs and expected results, without any connection.
 * The first tests cover the mapping of reasons to failures, then the arithmetic of offsets and
 * counters and the order of the ids in key derivation. The OfferTest cases play both devices: one
 * set of keys seals an offer, the JSON body is decoded as the receiver would do it, and the other
 * set opens it.
 */
#include "app/transfer/protocol.hpp"

#include <gtest/gtest.h>

#include "protocol/test_identity.hpp"

namespace vumo::app::transfer {
namespace {

using protocol::testing::MustNewIdentity;

// The kinds are written as plain numbers, so giving a kind used here another value fails the test
// even if the code still compiles. The rows from "superseded" on have no entry in the function's
// table: they keep their text and come out as transient.
TEST(TransferProtocolTest, FailureFromReason) {
  struct Case {
    std::string_view reason;
    std::string_view code;
    int kind;
  } cases[] = {
      {"", "connection_lost", 0},
      {"paused", "paused", 2},
      {"canceled", "canceled_by_vumo", 5},
      {"disk_full", "vumo_disk_full", 1},
      {"not_paired", "vumo_not_paired", 1},
      {"receive_off", "vumo_receive_off", 1},
      {"meta_invalid", "vumo_refused_meta_invalid", 1},
      {"name_invalid", "vumo_refused_name_invalid", 1},
      {"write_failed", "vumo_write_failed", 1},
      {"already_done", "already_done", 3},
      {"dest_invalid", "dest_invalid", 1},
      {"hash_mismatch", "hash_mismatch", 1},
      {"share_missing", "share_missing", 1},
      {"folder_missing", "folder_missing", 1},
      {"share_read_only", "share_read_only", 1},
      {"superseded", "superseded", 0},
      {"shutdown", "shutdown", 0},
      {"frame_invalid", "frame_invalid", 0},
      {"source_error", "source_error", 0},
      {"something_new", "something_new", 0},
  };
  for (const auto& c : cases) {
    transferFailure f = failureFromReason(c.reason);
    EXPECT_EQ(f.code, c.code) << c.reason;
    EXPECT_EQ(f.kind, c.kind) << c.reason;
    EXPECT_EQ(f.Error(), c.code);
  }
}

// Only the causes with a reason of their own keep it. A bare "canceled" is not "canceled_by_user"
// and so becomes "shutdown", which the other side treats as transient.
TEST(TransferProtocolTest, CloseReasonForStopCause) {
  struct Case {
    std::string_view cause;
    std::string_view reason;
  } cases[] = {
      {"paused_by_user", "paused"},      {"canceled_by_user", "canceled"}, {"superseded", "superseded"},
      {"shutdown", "shutdown"},          {"network_changed", "shutdown"},  {"canceled", "shutdown"},
      {"deadline_exceeded", "shutdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(closeReasonFor(Error(std::string(c.cause))), c.reason) << c.cause;
}

// What the sender makes of a pipe close, from each row of the close table.
TEST(TransferProtocolTest, PipeFailure) {
  using Close = std::optional<runtime::WsClose>;
  // The "ws_failed" row carries a close that would be permanent by itself, to show that it is
  // ignored unless the error is "ws_closed".
  struct Case {
    std::string_view error;
    Close close;
    std::string_view code;
    int kind;
  } cases[] = {
      {"control_forged", std::nullopt, "ack_invalid", 0},
      {"ack_not_sealed", std::nullopt, "ack_invalid", 0},
      {"ws_closed", runtime::WsClose{1000, ""}, "connection_lost", 0},
      {"ws_closed", runtime::WsClose{1001, "paused"}, "paused", 2},
      {"ws_closed", runtime::WsClose{1001, "canceled"}, "canceled_by_vumo", 5},
      {"ws_closed", runtime::WsClose{1001, "shutdown"}, "shutdown", 0},
      {"ws_closed", runtime::WsClose{1008, "frame_invalid"}, "frame_invalid", 0},
      {"ws_closed", runtime::WsClose{1011, "disk_full"}, "vumo_disk_full", 1},
      {"ws_closed", runtime::WsClose{1011, "write_failed"}, "vumo_write_failed", 1},
      {"ws_closed", std::nullopt, "connection_lost", 0},
      {"ws_failed", runtime::WsClose{1011, "disk_full"}, "connection_lost", 0},
      {"json_invalid", std::nullopt, "connection_lost", 0},
  };
  for (const auto& c : cases) {
    transferFailure f = pipeFailure(Error(std::string(c.error)), c.close);
    EXPECT_EQ(f.code, c.code) << c.error << " " << (c.close ? c.close->reason : "-");
    EXPECT_EQ(f.kind, c.kind) << c.error;
  }
}

// rejectReason returns a view into its argument, so each temporary Reject here is used up within
// the same expression; keeping the view in a variable would leave it dangling.
TEST(TransferProtocolTest, ReasonsOfRejectsAndRefusedItems) {
  // The precise code wins only when it is "receive_off".
  transferFailure f = failureFromReason(rejectReason(protocol::Reject{"id", "meta_invalid", "receive_off"}));
  EXPECT_EQ(f, (transferFailure{"vumo_receive_off", 1}));
  EXPECT_EQ(rejectReason(protocol::Reject{"id", "meta_invalid", "other"}), "meta_invalid");
  EXPECT_EQ(rejectReason(protocol::Reject{"id", "not_paired", ""}), "not_paired");

  protocol::BatchAccept a;
  // "two" is listed with an empty reason, so it must fall back to the batch's "disk_full" just as
  // an unlisted item would.
  a.rejected = {{"one", "name_invalid"}, {"two", ""}};
  a.reason = "disk_full";
  EXPECT_EQ(batchItemReason(a, "one"), "name_invalid");
  EXPECT_EQ(batchItemReason(a, "two"), "disk_full");
  // With the reason still "disk_full", this shows that the code goes ahead of it for an item
  // without an entry.
  a.code = "receive_off";
  EXPECT_EQ(batchItemReason(a, "three"), "receive_off");
  // Nothing filled in at all, which leaves the last fallback.
  protocol::BatchAccept bare;
  EXPECT_EQ(batchItemReason(bare, "one"), "meta_invalid");
}

TEST(TransferProtocolTest, OffsetsAndCounters) {
  // Each refused row breaks just one rule: 100 is no multiple of the chunk size, -262,144 is
  // negative, 524,288 lies past the end, and 300,000 equals the size but ends inside a chunk.
  struct Offset {
    std::int64_t offset, size;
    bool ok;
  } offsets[] = {
      {0, 0, true},
      {0, 300000, true},
      {262144, 300000, true},
      {100, 300000, false},
      {-262144, 300000, false},
      {524288, 300000, false},
      {300000, 300000, false},
      {262144, 262144, true},
  };
  for (const auto& c : offsets) EXPECT_EQ(validOffset(c.offset, c.size), c.ok) << c.offset << "/" << c.size;

  // In the last row 32 MiB are already held: 33,554,432 / 262,144 = 128 is the first counter, and
  // the other 128 chunks plus the trailer make 129 frames, numbered 128 to 256.
  struct Count {
    std::int64_t size, offset;
    std::uint64_t first, frames;
  } counts[] = {
      {262144, 0, 0, 2},       // one chunk (counter 0), trailer 1
      {262144, 262144, 1, 1},  // the trailer alone, counter 1
      {0, 0, 0, 1},            // the trailer alone, counter 0
      {300000, 0, 0, 3},      {300000, 262144, 1, 2}, {10, 0, 0, 2}, {64 << 20, 32 << 20, 128, 129},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(firstCounter(c.offset), c.first) << c.size << "@" << c.offset;
    EXPECT_EQ(framesFrom(c.size, c.offset), c.frames) << c.size << "@" << c.offset;
  }
}

// The sender's keys for a transfer to the receiver are the receiver's keys
// for the transfer from the sender; the other direction's are different.
TEST(TransferProtocolTest, KeysAreDerivedSenderFirst) {
  auto a = MustNewIdentity();
  auto b = MustNewIdentity();
  auto salt = seal::NewSalt();
  auto a_to_b = SenderKeys(a, b.KxKey().public_key(), salt, b.ID());
  auto b_from_a = ReceiverKeys(b, a.KxKey().public_key(), salt, a.ID());
  auto b_to_a = SenderKeys(b, a.KxKey().public_key(), salt, a.ID());
  // Fatal, as the lines below dereference all three results.
  ASSERT_TRUE(a_to_b.ok() && b_from_a.ok() && b_to_a.ok());
  // Data, metadata and control keys are compared one by one, since frames, offers and
  // acknowledgements depend on different ones.
  EXPECT_EQ(a_to_b->data(), b_from_a->data());
  EXPECT_EQ(a_to_b->meta(), b_from_a->meta());
  EXPECT_EQ(a_to_b->ctrl(), b_from_a->ctrl());
  // Same salt and same two devices, so the difference comes from the roles alone.
  EXPECT_NE(a_to_b->data(), b_to_a->data());
  EXPECT_FALSE(SenderKeys(a, Bytes(32, 0), salt, b.ID()).ok());
}

// The two ends of one transfer from `a` to `b`: `send` seals and `recv` opens. The order of the
// members matters, as the keys are built from the identities and the salt declared above them.
class OfferTest : public ::testing::Test {
 protected:
  protocol::Identity a = MustNewIdentity();
  protocol::Identity b = MustNewIdentity();
  crypto::Key32 salt = seal::NewSalt();
  seal::TransferKeys send = *SenderKeys(a, b.KxKey().public_key(), salt, b.ID());
  seal::TransferKeys recv = *ReceiverKeys(b, a.KxKey().public_key(), salt, a.ID());
  protocol::TransferMeta meta{"dir/photo.jpg", 300000, 1700000000123, "g1", "dir", true, std::nullopt};
};

// After the round trip, the refusals go through OpenOfferMeta step by step: metadata that does not
// open, metadata that opens but does not decode, and metadata that decodes to a bad size. All must
// end in the same code.
TEST_F(OfferTest, OfferRoundTripAndRefusals) {
  protocol::Offer offer = SealOffer(send, "0123456789abcdef0123456789abcdef", salt, meta);
  auto decoded = DecodeOffer(json::ToJson(offer));
  ASSERT_TRUE(decoded.has_value());
  auto opened = OpenOfferMeta(recv, *decoded);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, meta);

  // The relay reads no name: the plain name is nowhere in the body.
  EXPECT_EQ(json::Dump(json::ToJson(offer)).find("photo"), std::string::npos);

  protocol::Offer damaged = offer;
  // One flipped bit is enough, because the seal fails before any JSON is parsed.
  damaged.meta[3] ^= 1;
  EXPECT_EQ(OpenOfferMeta(recv, damaged).error().code(), "meta_invalid");
  // Keys of the other direction do not open it.
  auto wrong = SenderKeys(b, a.KxKey().public_key(), salt, a.ID());
  EXPECT_EQ(OpenOfferMeta(*wrong, offer).error().code(), "meta_invalid");

  protocol::TransferMeta negative = meta;
  // Sealed with the right keys and well formed, so only the size check is left to refuse it.
  negative.size = -1;
  EXPECT_EQ(OpenOfferMeta(recv, SealOffer(send, "0123456789abcdef", salt, negative)).error().code(),
            "meta_invalid");
  protocol::Offer not_meta = offer;
  // Opens correctly, but a list of numbers is not a metadata object, so the decoding refuses it.
  not_meta.meta = send.SealMeta(AsBytes("[1,2]"));
  EXPECT_EQ(OpenOfferMeta(recv, not_meta).error().code(), "meta_invalid");
}

// The body comes from another device and may be any JSON value. Each of these must give an empty
// result rather than an error, as no answer is sent for them.
TEST_F(OfferTest, OffersThatGetNoAnswer) {
  protocol::Offer offer = SealOffer(send, "abc", salt, meta);
  EXPECT_FALSE(DecodeOffer(json::ToJson(offer)).has_value());
  EXPECT_FALSE(DecodeOffer(json::Value("text")).has_value());
  EXPECT_FALSE(DecodeOffer(json::Value(nullptr)).has_value());
  json::Value bad_salt = json::ToJson(SealOffer(send, "abcdefgh", salt, meta));
  // A number in place of the salt fails while the fields are decoded, before the id is looked at.
  bad_salt["salt"] = 7;
  EXPECT_FALSE(DecodeOffer(bad_salt).has_value());
  // The batch id goes through the same id rule as a transfer id.
  EXPECT_FALSE(DecodeBatchOffer(json::ToJson(SealBatchOffer(send, "short", salt, {}))).has_value());
}

TEST_F(OfferTest, BatchItemsRoundTrip) {
  std::vector<protocol::BatchItem> items = {{"aaaaaaaa", meta},
                                            {"bbbbbbbb", {"x.txt", 0, 5, "", "", true, {}}}};
  // Only the second item has a destination, so the comparison below covers the optional field both
  // set and unset.
  items[1].meta.dest = protocol::ShareDest{"share1", "in/here"};
  protocol::BatchOffer offer = SealBatchOffer(send, "batch0001", salt, items);
  auto decoded = DecodeBatchOffer(json::ToJson(offer));
  ASSERT_TRUE(decoded.has_value());
  auto opened = OpenBatchItems(recv, *decoded);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Compares the whole list, so a change in the order of the items would fail too; the sender
  // streams them one after the other.
  EXPECT_EQ(*opened, items);

  protocol::BatchOffer object = offer;
  // A valid item, properly sealed but not wrapped in a list, which reaches the "not a list"
  // refusal.
  object.meta = send.SealMeta(AsBytes(json::EncodeCompact(items[0])));
  EXPECT_EQ(OpenBatchItems(recv, object).error().code(), "meta_invalid");
}

}  // namespace
}  // namespace vumo::app::transfer
