// Golden texts of every wire record: key order, omissions, nulls, [] and the
// flat batch item, read back with unknown keys, nulls and missing keys.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/card.hpp"
#include "protocol/direct.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hello.hpp"
#include "protocol/invite.hpp"
#include "protocol/nearby.hpp"
#include "protocol/once.hpp"
#include "protocol/pair.hpp"
#include "protocol/relay.hpp"
#include "protocol/share.hpp"
#include "protocol/transfer.hpp"

namespace vumo::protocol {
namespace {

using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// Base64 of 32 (or 64, 16) repeated bytes, computed independently with Python.
const std::string k11 = "ERERERERERERERERERERERERERERERERERERERERERE=";
const std::string k22 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
const std::string k33 = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=";
const std::string k44 = "REREREREREREREREREREREREREREREREREREREREREQ=";
// The padding follows from the length: 32 bytes are 10 groups of three and 2 over, which gives one
// "=", while 64 (21 groups and 1 over) and the 16 bytes below give two.
const std::string k55x64 =
    "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVQ==";
const std::string k66x16 = "ZmZmZmZmZmZmZmZmZmZmZg==";

// Binary counterpart of the texts above: Rep(0x11) is written as k11, Rep(0x55, 64) as k55x64 and
// Rep(0x66, 16) as k66x16. A case that changes one side has to change the other.
Bytes Rep(std::uint8_t b, std::size_t n = 32) { return Bytes(n, b); }

// The two keys hold different bytes, so an encoder that swapped sign_pub and kx_pub would not
// match kCardJson.
Card TestCard() { return Card{"abcdefghijklmnop", "Bureau", Rep(0x11), Rep(0x22)}; }
// Built from k11 and k22 when the program starts. Strings of one source file are initialised in
// the order they are defined, so this must stay below both of them. Base64 has no character that
// JSON escapes, so the keys can be spliced in as they are.
const std::string kCardJson =
    R"({"id":"abcdefghijklmnop","name":"Bureau","sign_pub":")" + k11 + R"(","kx_pub":")" + k22 + R"("})";
// A default Card inside a record that always writes it. Its empty keys appear as null, not as an
// empty text, which is how unset Bytes are written wherever the field is not omitted.
const std::string kZeroCard = R"({"id":"","name":"","sign_pub":null,"kx_pub":null})";

// For literals of this file only: it hands back the value itself and not a Result, so there is no
// error for a case to check.
json::Value J(std::string_view text) { return json::Value::parse(text); }

// One row of the golden table. The record's type is hidden behind the three functions, which lets
// rows for envelopes, lists and plain records sit in one vector and pass through one loop.
struct Golden {
  std::string name;
  std::string want;
  // Encodes when it is called and not when the table is built, so trouble in an encoder shows up
  // while the loop is at that row.
  std::function<std::string()> encode;
  // Decodes the text and compares it with the case's value / with T{}.
  std::function<AssertionResult(std::string_view)> is_value;
  // Given a text without keys or with nulls only, and passes when the result equals a
  // default-constructed record.
  std::function<AssertionResult(std::string_view)> is_zero;
  bool nulls_are_zero = true;  // false where null is itself a state (Tri)
};

// Equality of the records decides. The two JSON texts in the failure message are there for the
// reader, so a difference that the encoder does not write would show two identical texts and still
// fail.
template <class T>
AssertionResult DecodesTo(std::string_view text, const T& want) {
  auto got = json::Decode<T>(text);
  // The error has to be ruled out first, because the comparison below dereferences the result.
  if (!got.ok()) return AssertionFailure() << "decode failed: " << got.error().text();
  if (!(*got == want)) {
    return AssertionFailure() << "decoded " << json::EncodeCompact(*got) << ", want "
                              << json::EncodeCompact(want);
  }
  return AssertionSuccess();
}

// Deduces T from the value, so the encoder, the decoder and the zero record T{} of a row cannot
// belong to different types. The value serves twice, as the input to encode and as the record that
// the text must give back; a case therefore has to survive a round trip without loss.
template <class T>
Golden G(std::string name, T value, std::string want, bool nulls_are_zero = true) {
  // The functions capture the value by copy because they run after Cases has returned, when its
  // locals and the temporaries in its table are gone. A capture by reference would dangle.
  return Golden{std::move(name),
                std::move(want),
                [value] { return json::EncodeCompact(value); },
                [value](std::string_view text) { return DecodesTo(text, value); },
                [](std::string_view text) { return DecodesTo(text, T{}); },
                nulls_are_zero};
}

// Builds the table that fixes the wire format. Whether a zero is written depends on the record:
// Accept{"t1", 0} keeps "offset":0, while a OnceFrame at offset 0 writes only its "t". Minimal
// rows pin down such omissions and full rows the order of the keys, so a change to a record's
// field list shows up here as a changed text.
std::vector<Golden> Cases() {
  // Only the port is set. The expected text still has "addrs":[], an empty list and not null as in
  // the "features" of Hello, while port2 and public are left out.
  DirectInfo direct_min;
  direct_min.port = 4000;
  // The two ports and the two address lists differ from each other, so a mix-up within either pair
  // changes the text.
  DirectInfo direct_full{{"192.168.1.5", "10.0.0.2"}, 4000, 4001, {"203.0.113.7", "2001:db8::1"}};
  const std::string direct_full_json =
      R"({"addrs":["192.168.1.5","10.0.0.2"],"port":4000,"port2":4001,"public":["203.0.113.7","2001:db8::1"]})";

  // Size and mtime are written although they are 0, whereas the false seal_ack and the missing
  // dest leave no key.
  TransferMeta meta_min{"a.txt", 0, 0, "", "", false, std::nullopt};
  // The size is 1 MiB and the mtime needs more than 32 bits, so a narrower integer on the way
  // would alter the text.
  TransferMeta meta_full{"Vacances/plage.jpg",          1048576, 1700000000123, "g1", "Vacances", true,
                         ShareDest{"s1", "Photos/2024"}};
  // Has no braces around it, because a BatchItem writes the keys of its meta at its own level. The
  // same piece is used alone between braces for TransferMeta and after "transfer_id" for the item,
  // which ties the two layouts together.
  const std::string meta_full_keys =
      R"("name":"Vacances/plage.jpg","size":1048576,"mtime":1700000000123,"group_id":"g1",)"
      R"("group_name":"Vacances","seal_ack":true,"dest":{"share":"s1","dir":"Photos/2024"})";

  // Both quotas lie above 4294967295, the largest unsigned 32-bit number, so cutting them to 32
  // bits would be noticed.
  RelayLimits limits{10737418240, "month", 53687091200, 8, 20, 180, 30};
  // Without braces for the same reason as meta_full_keys: RelayInfo nests these keys under
  // "limits", DeviceLimits puts them next to "used_bytes".
  const std::string limits_keys =
      R"("daily_quota_bytes":10737418240,"quota_period":"month","monthly_quota_bytes":53687091200,)"
      R"("max_pipes":8,"invite_max_open":20,"inactive_days":180,"unlinked_days":30)";

  // Filled by hand because the envelopes from NewEnvelope in this file name no sender. This one
  // stands for what a recipient gets, with "from" between "to" and "body" in the text.
  Envelope delivered{"hello", "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", J(R"({"features":["batch"]})")};

  // Its row switches nulls_are_zero off. With "sealed":null the decoded field remembers the null,
  // which is a different state from the absent key in a default TransferAck, so the comparison
  // with the zero record would fail.
  TransferAck sealed_ack;
  sealed_ack.sealed = Rep(0x55, 64);
  // A successful ack with its clear fields set and no sealed part; the expected text has neither
  // an "error" nor a "sealed" key.
  TransferAck full_ack{"t1", true, "", std::string(64, 'a'), "plage (1).jpg", {}};

  // Values go in by position, so the list must follow the order of NearbyFrame's members. None of
  // them is zero, which makes each of the 15 keys appear in the text. The four byte fields use
  // 0x11, 0x22, 0x66 and 0x33, so two that change places are noticed.
  NearbyFrame frame_full{"request",
                         1,
                         "send",
                         "0123456789abcdef",
                         TestCard(),
                         "https://relay.example",
                         Rep(0x11),
                         Rep(0x22),
                         Rep(0x66, 16),
                         Rep(0x33),
                         "busy",
                         "fedcba9876543210",
                         {{"a.txt", 3}, {"b.bin", 0}},
                         "a.txt",
                         3};

  // The vector copies its rows out of this list, so Golden and whatever its functions capture must
  // remain copyable. Expected texts are compared byte by byte, order included: the presence row
  // lists "b" before "a", yet its text has "a" first, because the map is written in the order of
  // its keys.
  return {
      // Envelopes and the relay's own bodies.
      G("envelope to the relay without body", NewEnvelope("pair_open", ""), R"({"type":"pair_open"})"),
      G("envelope with addressee", NewEnvelope("wake", "bbbbbbbbbbbbbbbb"),
        R"({"type":"wake","to":"bbbbbbbbbbbbbbbb"})"),
      G("envelope with body", NewEnvelope("watch", "", Watch{std::vector<std::string>{"a"}}),
        R"({"type":"watch","body":{"ids":["a"]}})"),
      G("envelope as delivered", delivered,
        R"({"type":"hello","to":"bbbbbbbbbbbbbbbb","from":"aaaaaaaaaaaaaaaa","body":{"features":["batch"]}})"),
      G("error", ErrorBody{"pair_codes_exhausted", ""}, R"({"code":"pair_codes_exhausted"})"),
      G("error with ref", ErrorBody{"vumo_offline", "wake"}, R"({"code":"vumo_offline","ref":"wake"})"),
      G("undeliverable without body", Undeliverable{"wake", "b", {}}, R"({"type":"wake","to":"b"})"),
      G("undeliverable", Undeliverable{"offer", "b", J(R"({"transfer_id":"t","salt":null})")},
        R"({"type":"offer","to":"b","body":{"transfer_id":"t","salt":null}})"),
      G("presence empty", Presence{}, R"({"online":null})"),
      G("presence", Presence{{{"b", false}, {"a", true}}}, R"({"online":{"a":true,"b":false}})"),
      G("watch absent ids", Watch{}, R"({"ids":null})"),
      G("watch empty ids", Watch{std::vector<std::string>{}}, R"({"ids":[]})"),
      G("watch", Watch{std::vector<std::string>{"a", "b"}}, R"({"ids":["a","b"]})"),

      // Hello.
      G("hello bare", Hello{}, R"({"features":null})"),
      G("hello features only", Hello{{"batch", "share"}, false, std::nullopt, {}, {}},
        R"({"features":["batch","share"]})"),
      G("hello plain", Hello{{"direct"}, true, direct_min, {}, {}},
        R"({"features":["direct"],"ask_reply":true,"direct":{"addrs":[],"port":4000}})"),
      G("hello sealed", Hello{{"sealed_ctrl"}, false, std::nullopt, Rep(0x11), Rep(0x55, 64)},
        R"({"features":["sealed_ctrl"],"salt":")" + k11 + R"(","sealed":")" + k55x64 + R"("})"),
      G("hello sealed part empty", HelloSealed{}, "{}"),
      G("hello sealed part", HelloSealed{direct_full, FamilyHello{"s1", "s2"}},
        R"({"direct":)" + direct_full_json + R"(,"family":{"common":"s1","photos":"s2"}})"),
      G("family hello empty", FamilyHello{}, "{}"),
      G("family hello", FamilyHello{"", "s2"}, R"({"photos":"s2"})"),
      G("direct info minimal", direct_min, R"({"addrs":[],"port":4000})"),
      G("direct info full", direct_full, direct_full_json),

      // Code pairing.
      G("pair opened", PairOpened{"0042", 1700000300}, R"({"code_id":"0042","expires_at":1700000300})"),
      G("pair join", PairJoin{"0042", TestCard(), Rep(0x33)},
        R"({"code_id":"0042","card":)" + kCardJson + R"(,"share":")" + k33 + R"("})"),
      G("pair join zero", PairJoin{}, R"({"code_id":"","card":)" + kZeroCard + R"(,"share":null})"),
      G("pair confirm", PairConfirm{TestCard(), Rep(0x33), Rep(0x44)},
        R"({"card":)" + kCardJson + R"(,"share":")" + k33 + R"(","tag":")" + k44 + R"("})"),
      G("pair done", PairDone{Rep(0x44)}, R"({"tag":")" + k44 + R"("})"),
      G("pair done refused", PairDone{}, R"({"tag":null})"),

      // Invitations.
      G("invite join", InviteJoin{"inv1", TestCard(), Rep(0x44)},
        R"({"invite_id":"inv1","card":)" + kCardJson + R"(,"tag":")" + k44 + R"("})"),
      G("invite confirm", InviteConfirm{"inv1", TestCard(), Rep(0x33)},
        R"({"invite_id":"inv1","card":)" + kCardJson + R"(,"tag":")" + k33 + R"("})"),

      // Relay HTTP bodies.
      G("register request", RegisterRequest{TestCard(), "", ""},
        R"({"card":)" + kCardJson + R"(,"join_key":""})"),
      G("register request by invitation", RegisterRequest{TestCard(), "k3y", "dG9rZW4"},
        R"({"card":)" + kCardJson + R"(,"join_key":"k3y","invite":"dG9rZW4"})"),
      G("register response", RegisterResponse{"abcdefghijklmnop", "", std::nullopt},
        R"({"id":"abcdefghijklmnop"})"),
      G("register response by invitation", RegisterResponse{"abcdefghijklmnop", "inv1", TestCard()},
        R"({"id":"abcdefghijklmnop","invite_id":"inv1","inviter":)" + kCardJson + "}"),
      G("invite create", InviteCreate{std::string(64, 'f'), 0, false},
        R"({"token_hash":")" + std::string(64, 'f') + R"("})"),
      G("invite create full", InviteCreate{std::string(64, 'f'), 86400, true},
        R"({"token_hash":")" + std::string(64, 'f') + R"(","ttl_seconds":86400,"reusable":true})"),
      G("invite info", InviteInfo{"inv1", "open", 1700000000, 1700086400, "", false, 0},
        R"({"id":"inv1","state":"open","created_at":1700000000,"expires_at":1700086400})"),
      G("invite info used", InviteInfo{"inv1", "used", 1700000000, 1700086400, "abcdefghijklmnop", true, 2},
        R"({"id":"inv1","state":"used","created_at":1700000000,"expires_at":1700086400,)"
        R"("used_by":"abcdefghijklmnop","reusable":true,"uses":2})"),
      G("invite list empty", std::vector<InviteInfo>{}, "[]"),
      G("invite list", std::vector<InviteInfo>{{"i1", "open", 1, 2, "", false, 0}},
        R"([{"id":"i1","state":"open","created_at":1,"expires_at":2}])"),
      G("observed", Observed{"203.0.113.7"}, R"({"ip":"203.0.113.7"})"),
      G("relay info", RelayInfo{"closed", false, false, std::nullopt},
        R"({"registration":"closed","invites":false})"),
      G("relay info full", RelayInfo{"open", true, true, limits},
        R"({"registration":"open","invites":true,"wake":true,"limits":{)" + limits_keys + "}}"),
      G("relay limits daily", RelayLimits{1024, "", 0, 4, 5, 90, 14},
        R"({"daily_quota_bytes":1024,"max_pipes":4,"invite_max_open":5,"inactive_days":90,"unlinked_days":14})"),
      G("device limits flat", DeviceLimits{limits, 123, 1701388800, 456},
        "{" + limits_keys + R"(,"used_bytes":123,"resets_at":1701388800,"monthly_used_bytes":456})"),
      G("device limits zero", DeviceLimits{},
        R"({"daily_quota_bytes":0,"max_pipes":0,"invite_max_open":0,"inactive_days":0,"unlinked_days":0,)"
        R"("used_bytes":0,"resets_at":0})"),

      // Transfers.
      G("transfer meta minimal", meta_min, R"({"name":"a.txt","size":0,"mtime":0})"),
      G("transfer meta full", meta_full, "{" + meta_full_keys + "}"),
      G("share dest", ShareDest{"s1", ""}, R"({"share":"s1"})"),
      G("batch item flat", BatchItem{"t1", TransferMeta{"a.txt", 5, 1700000000000, "", "", false, {}}},
        R"({"transfer_id":"t1","name":"a.txt","size":5,"mtime":1700000000000})"),
      G("batch item full", BatchItem{"t2", meta_full}, R"({"transfer_id":"t2",)" + meta_full_keys + "}"),
      G("batch meta list",
        std::vector<BatchItem>{{"t1", meta_min}, {"t2", TransferMeta{"b", 1, 2, "", "", true, {}}}},
        R"([{"transfer_id":"t1","name":"a.txt","size":0,"mtime":0},)"
        R"({"transfer_id":"t2","name":"b","size":1,"mtime":2,"seal_ack":true}])"),
      G("offer", Offer{"0123456789abcdef0123456789abcdef", Rep(0x11), Rep(0x55, 64)},
        R"({"transfer_id":"0123456789abcdef0123456789abcdef","salt":")" + k11 + R"(","meta":")" + k55x64 +
            R"("})"),
      G("offer zero", Offer{}, R"({"transfer_id":"","salt":null,"meta":null})"),
      G("batch offer", BatchOffer{"b1", Rep(0x11), Rep(0x22)},
        R"({"batch_id":"b1","salt":")" + k11 + R"(","meta":")" + k22 + R"("})"),
      G("accept", Accept{"t1", 524288}, R"({"transfer_id":"t1","offset":524288})"),
      G("accept new file", Accept{"t1", 0}, R"({"transfer_id":"t1","offset":0})"),
      G("reject", Reject{"t1", "not_paired", ""}, R"({"transfer_id":"t1","reason":"not_paired"})"),
      G("reject with code", Reject{"t1", "meta_invalid", "receive_off"},
        R"({"transfer_id":"t1","reason":"meta_invalid","code":"receive_off"})"),
      G("batch accept refused", BatchAccept{"b1", {}, {}, "not_paired", ""},
        R"({"batch_id":"b1","accepted":[],"reason":"not_paired"})"),
      G("batch accept", BatchAccept{"b1", {"t1", "t3"}, {{"t2", "name_invalid"}}, "", ""},
        R"({"batch_id":"b1","accepted":["t1","t3"],"rejected":{"t2":"name_invalid"}})"),
      G("batch accept receive off", BatchAccept{"b1", {}, {}, "meta_invalid", "receive_off"},
        R"({"batch_id":"b1","accepted":[],"reason":"meta_invalid","code":"receive_off"})"),
      G("cancel", Cancel{"t1", "canceled"}, R"({"transfer_id":"t1","reason":"canceled"})"),
      G("resume", Resume{"t1", false}, R"({"transfer_id":"t1"})"),
      G("resume direct open", Resume{"", true}, R"({"transfer_id":"","direct_open":true})"),
      G("ack failed", TransferAck{"", false, "hash_mismatch", "", "", {}},
        R"({"ok":false,"error":"hash_mismatch"})"),
      G("ack batch item", full_ack,
        R"({"transfer_id":"t1","ok":true,"sha256":")" + std::string(64, 'a') +
            R"(","saved_as":"plage (1).jpg"})"),
      G("ack sealed", sealed_ack, R"({"ok":false,"sealed":")" + k55x64 + R"("})", /*nulls_are_zero=*/false),
      G("batch skip", BatchSkip{"t2", "source_error"}, R"({"skip":"t2","reason":"source_error"})"),

      // Share sessions.
      G("share open", ShareOpen{"sess1", Rep(0x11), false},
        R"({"session_id":"sess1","salt":")" + k11 + R"("})"),
      G("share open stream", ShareOpen{"sess1", Rep(0x11), true},
        R"({"session_id":"sess1","salt":")" + k11 + R"(","stream":true})"),
      G("share request minimal", shareRequest{.id = 1, .op = "shares"}, R"({"id":1,"op":"shares"})"),
      G("share request full",
        shareRequest{18446744073709551615u,
                     "fetch",
                     "s1",
                     "Photos",
                     40,
                     {"a.jpg", "b/c.png"},
                     "f1",
                     "thumb",
                     "newest",
                     "plage",
                     50,
                     -1,
                     262144,
                     "image/png"},
        R"({"id":18446744073709551615,"op":"fetch","share":"s1","path":"Photos","offset":40,)"
        R"("paths":["a.jpg","b/c.png"],"fetch_id":"f1","kind":"thumb","sort":"newest","query":"plage",)"
        R"("limit":50,"start":-1,"length":262144,"mime":"image/png"})"),
      G("share response minimal", shareResponse{.id = 7}, R"({"id":7})"),
      G("share response error", shareResponse{.id = 7, .error = "share_denied"},
        R"({"id":7,"error":"share_denied"})"),
      G("share response shares",
        shareResponse{.id = 2, .shares = {{"s1", "Photos", true}, {"s2", "Docs", false}}},
        R"({"id":2,"shares":[{"id":"s1","name":"Photos","writable":true},{"id":"s2","name":"Docs"}]})"),
      // A present listing is written even when it holds nothing.
      G("share response empty listing", shareResponse{.id = 3, .listing = RemoteListing{}},
        R"({"id":3,"listing":{"entries":null,"total":0,"next":0}})"),
      G("share response listing",
        shareResponse{.id = 3,
                      .listing = RemoteListing{{{"2020", true, 0, 1700000000123, false, false, std::nullopt},
                                                {"a.jpg", false, 5, 1, true, true, std::nullopt}},
                                               120,
                                               100}},
        R"({"id":3,"listing":{"entries":[{"name":"2020","dir":true,"size":0,"mtime":1700000000123},)"
        R"({"name":"a.jpg","dir":false,"size":5,"mtime":1,"image":true,"video":true}],"total":120,"next":100}})"),
      // A hit at the share's root carries its empty parent.
      G("share response search",
        shareResponse{.id = 4,
                      .search = SearchResult{{{"a.jpg", false, 5, 1, false, false, ""},
                                              {"b.jpg", false, 6, 2, false, false, "x/y"}},
                                             2,
                                             0,
                                             true}},
        R"({"id":4,"search":{"entries":[{"name":"a.jpg","dir":false,"size":5,"mtime":1,"parent":""},)"
        R"({"name":"b.jpg","dir":false,"size":6,"mtime":2,"parent":"x/y"}],"total":2,"next":0,"partial":true}})"),
      G("share response fetch and range",
        shareResponse{.id = 5, .queued = 3, .size = -1, .mtime = 1700000000123456789},
        R"({"id":5,"queued":3,"size":-1,"mtime":1700000000123456789})"),

      // Direct links.
      G("direct challenge", DirectChallenge{Rep(0x11)}, R"({"nonce":")" + k11 + R"("})"),
      G("direct claim",
        DirectClaim{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "p1", "send", Rep(0x22), Rep(0x55, 64)},
        R"({"from":"aaaaaaaaaaaaaaaa","to":"bbbbbbbbbbbbbbbb","pipe":"p1","role":"send","nonce":")" + k22 +
            R"(","sig":")" + k55x64 + R"("})"),
      G("direct proof", DirectProof{Rep(0x55, 64)}, R"({"sig":")" + k55x64 + R"("})"),
      G("direct use", DirectUse{false}, R"({"use":false})"),
      G("direct verdict", DirectVerdict{true}, R"({"ok":true})"),

      // Nearby and one-time exchange.
      G("beacon query", NearbyBeacon{1, "q", "0123456789abcdef", "", 0, false, false},
        R"({"v":1,"k":"q","id":"0123456789abcdef"})"),
      G("beacon announcement", NearbyBeacon{1, "hi", "0123456789abcdef", "Mac de Léa", 52001, true, true},
        R"({"v":1,"k":"hi","id":"0123456789abcdef","name":"Mac de Léa","port":52001,"send":true,"nolink":true})"),
      G("nearby frame minimal", NearbyFrame{.t = "done"}, R"({"t":"done"})"),
      G("nearby frame full", frame_full,
        R"({"t":"request","v":1,"purpose":"send","to":"0123456789abcdef","card":)" + kCardJson +
            R"(,"relay":"https://relay.example","commit":")" + k11 + R"(","share":")" + k22 +
            R"(","nonce":")" + k66x16 + R"(","tag":")" + k33 +
            R"(","reason":"busy","from":"fedcba9876543210","files":[{"name":"a.txt","size":3},)"
            R"({"name":"b.bin","size":0}],"name":"a.txt","size":3})"),
      G("nearby file", NearbyFile{"", 0}, R"({"name":"","size":0})"),
      G("once accept at start", OnceFrame{.t = "accept"}, R"({"t":"accept"})"),
      G("once frame full", OnceFrame{"end", {{"a", 1}}, 2, 262144, Rep(0x44), "once_dropped"},
        R"({"t":"end","files":[{"name":"a","size":1}],"index":2,"offset":262144,"sha256":")" + k44 +
            R"(","reason":"once_dropped"})"),
  };
}

// The text with one more key of each JSON kind at the top level (in every
// element of a top-level list).
std::string WithUnknownKeys(const std::string& text) {
  // Works on the parsed value and not on the characters, so the additions cannot break the syntax
  // of the golden text.
  json::Value v = json::Value::parse(text);
  // Changes the object it is given in place. The names start with "zz_", which no golden text
  // uses, so they cannot overwrite a real field.
  auto add = [](json::Value& o) {
    // Leaves anything but an object alone, since named keys can be set only on an object.
    if (!o.is_object()) return;
    // A nested value with a list, a null and a float of its own: the decoder has to step over the
    // whole of it, not just over simple values.
    o["zz_object"] = json::Value::parse(R"({"ok":[1,null,"x"],"v":2.5})");
    o["zz_null"] = nullptr;
    // A fraction is refused where a field expects an integer, so this also shows that no type
    // check reaches keys the record does not have.
    o["zz_float"] = 1.5;
  };
  if (v.is_array()) {
    // Goes by reference; a copy would take the new keys with it and leave the list as it was. An
    // empty list passes through unchanged.
    for (auto& e : v) add(e);
  } else {
    add(v);
  }
  // The order in which the keys come out is of no interest, because the result goes to is_value,
  // which compares records and not texts.
  return json::Dump(v);
}

// The text with every top-level value replaced by null.
std::string AllNull(const std::string& text) {
  // Meant for an object at the top level; the golden test calls it for no list. A nested record
  // goes as a whole, so "card":{...} turns into "card":null.
  json::Value v = json::Value::parse(text);
  // Keeps the keys and replaces the values through the iterator:
  // {"transfer_id":"t1","offset":524288} becomes {"transfer_id":null,"offset":null}, which must
  // read as Accept{}.
  for (auto it = v.begin(); it != v.end(); ++it) it.value() = nullptr;
  return json::Dump(v);
}

// Runs each row through encoding, plain decoding, decoding with unknown keys, decoding without
// keys and, where it applies, decoding of nulls. These are expectations and not assertions, so one
// bad row does not hide those after it.
TEST(RecordsGoldenTest, EncodesExactlyAndReadsBack) {
  for (const auto& c : Cases()) {
    // The checks below are the same lines for each row, so without the name in the trace a failure
    // would not tell which record it is about.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
    // Decodes the written-out text and not the encoder's output, so an error made alike in both
    // directions cannot cancel itself out.
    EXPECT_TRUE(c.is_value(c.want));
    EXPECT_TRUE(c.is_value(WithUnknownKeys(c.want))) << WithUnknownKeys(c.want);
    // The first character tells a record from a list, which decides the empty text to try, "{}" or
    // "[]". The row's text must therefore not be empty.
    bool object = c.want.front() == '{';
    // A missing key leaves the field at its zero value; so does null.
    EXPECT_TRUE(c.is_zero(object ? "{}" : "[]"));
    // Lists are skipped because their elements are records, and a record does not accept null in
    // its own place. The flag excludes the sealed ack.
    if (object && c.nulls_are_zero) {
      EXPECT_TRUE(c.is_zero(AllNull(c.want))) << AllNull(c.want);
    }
  }
}

// The encoder picks one spelling of emptiness for each field, but a peer may send the other, so
// the reader has to take both. The records compared here are those the encoder would write with
// the opposite spelling or without the key.
TEST(RecordsGoldenTest, NullAndEmptyListReadAlike) {
  // An empty Hello is written with "features":null, here it arrives as [].
  EXPECT_TRUE(DecodesTo(R"({"features":[]})", Hello{}));
  // The reverse of Hello: an empty "accepted" is written as [] and arrives as null.
  EXPECT_TRUE(DecodesTo(R"({"batch_id":"b","accepted":null})", BatchAccept{"b", {}, {}, "", ""}));
  // "rejected" is left out when empty, so an explicit {} must give the same record as a missing
  // key.
  EXPECT_TRUE(DecodesTo(R"({"batch_id":"b","rejected":{}})", BatchAccept{"b", {}, {}, "", ""}));
  EXPECT_TRUE(DecodesTo(R"({"addrs":null,"port":1,"public":[]})", DirectInfo{{}, 1, 0, {}}));
  EXPECT_TRUE(DecodesTo(R"({"online":{}})", Presence{}));
  // Null means three things here, depending on the field: no card for the optional one, no bytes
  // for the tag, and the same as [] for a list such as "files".
  EXPECT_TRUE(DecodesTo(R"({"t":"file","files":[],"card":null,"tag":null})", NearbyFrame{.t = "file"}));
  EXPECT_TRUE(DecodesTo(R"({"t":"manifest","files":null,"sha256":null})", OnceFrame{.t = "manifest"}));
  // A list at the top level takes null as empty. A record does not: BadInputIsAClearError expects
  // "expected object, got null" for an Offer.
  EXPECT_TRUE(DecodesTo("null", std::vector<BatchItem>{}));
  // Unknown keys inside a nested record are ignored as well.
  EXPECT_TRUE(
      DecodesTo(R"({"code_id":"1","card":{"x":1,"id":"abcdefghijklmnop","name":"Bureau","sign_pub":")" + k11 +
                    R"(","kx_pub":")" + k22 + R"(","more":[]},"share":null})",
                PairJoin{"1", TestCard(), {}}));
  // Watch keeps the two apart, but both mean no devices.
  for (const char* text : {R"({"ids":null})", R"({"ids":[]})", "{}"}) {
    // The field is optional, so null and a missing key give no list while [] gives an empty one;
    // the golden rows "watch absent ids" and "watch empty ids" hold the two apart.
    auto w = json::Decode<Watch>(text);
    ASSERT_TRUE(w.ok()) << text;
    // value_or folds both states into one, which is how code that only wants the ids can read them
    // without asking which was sent.
    EXPECT_TRUE(w->ids.value_or(std::vector<std::string>{}).empty()) << text;
  }
}

// The sealed field has three states, absent, null and present, and has_value and is_null together
// tell them apart: neither holds for a missing key, only is_null for a null, only has_value for
// bytes.
TEST(RecordsGoldenTest, AckSealedIsPresentEvenWhenNullIsNot) {
  // The columns are the input, the expected has_value, the expected is_null and the number of
  // decoded bytes. "AQE=" stands for the two bytes 01 01, hence 2.
  struct Case {
    const char* text;
    bool present;
    bool null;
    std::size_t size;
  } cases[] = {
      {R"({"ok":true})", false, false, 0},
      {R"({"ok":false,"sealed":null})", false, true, 0},
      {R"({"ok":false,"sealed":""})", true, false, 0},  // an empty text counts as present
      {R"({"ok":false,"sealed":"AQE="})", true, false, 2},
  };
  for (const auto& c : cases) {
    auto ack = json::Decode<TransferAck>(c.text);
    ASSERT_TRUE(ack.ok()) << c.text;
    EXPECT_EQ(ack->sealed.has_value(), c.present) << c.text;
    EXPECT_EQ(ack->sealed.is_null(), c.null) << c.text;
    // Reads value() in the absent and null cases too and expects 0 bytes there, so it has to
    // remain callable without a prior has_value.
    EXPECT_EQ(ack->sealed.value().size(), c.size) << c.text;
  }
}

// Follows one message along the whole path: record to envelope, envelope to text, text to
// envelope, and body back to record.
TEST(RecordsGoldenTest, EnvelopeAsSentHasNoFromAndBodyIsRawJson) {
  Hello h{{"batch"}, true, std::nullopt, {}, {}};
  // Turns the Hello into the JSON value of the body at once; from here on the envelope knows
  // nothing of the record's type.
  Envelope e = NewEnvelope(std::string(envtype::kHello), "bbbbbbbbbbbbbbbb", h);
  EXPECT_TRUE(e.from.empty());
  auto text = EncodeEnvelope(e);
  ASSERT_TRUE(text.ok());
  // The body stands in the text as a nested object and not as a quoted string with escapes, and an
  // empty sender leaves no "from" key.
  EXPECT_EQ(*text,
            R"({"type":"hello","to":"bbbbbbbbbbbbbbbb","body":{"features":["batch"],"ask_reply":true}})");

  auto back = DecodeEnvelope(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Compares the body as a JSON value, before any record type is involved.
  EXPECT_EQ(*back, e);
  // The second stage of reading. DecodeEnvelope does not look into the body, so the caller picks
  // the record, normally by the envelope's type.
  auto body = DecodeBody<Hello>(*back);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, h);

  // A body that is not a record is kept as it came.
  auto odd = DecodeEnvelope(R"({"type":"x","body":[1,{"a":null}],"extra":true})");
  ASSERT_TRUE(odd.ok());
  // The null inside the list survives: dropping empty values is a matter of a record's fields and
  // does not touch a raw body.
  EXPECT_EQ(json::Dump(odd->body), R"([1,{"a":null}])");
  // The envelope is itself a record, so its unknown key "extra" is gone after one pass, while the
  // body comes out as it went in.
  EXPECT_EQ(*EncodeEnvelope(*odd), R"({"type":"x","body":[1,{"a":null}]})");
}

// Each input must be refused with a stable code and a detail that leads to the field. The cases
// cover wrong types, numbers out of range, bad base64, broken structure and the limits on depth
// and size.
TEST(RecordsGoldenTest, BadInputIsAClearError) {
  using Decoder = std::function<Status(std::string_view)>;
  // Makes a decoder for the type of its argument; the value itself is not used, which is why the
  // table passes default records such as Accept{}. Results of different types are reduced to a
  // plain Status, so one loop can run them all.
  auto as = [](auto tag) -> Decoder {
    using T = decltype(tag);
    return [](std::string_view text) -> Status {
      auto r = json::Decode<T>(text);
      if (!r) return r.error();
      return Ok();
    };
  };
  // Like as, but with the envelope read first and its body second. An error of the first step ends
  // it, so the cases that use it need a valid envelope to reach the body.
  auto body_as = [](auto tag) -> Decoder {
    using T = decltype(tag);
    return [](std::string_view text) -> Status {
      auto e = DecodeEnvelope(text);
      if (!e) return e.error();
      auto b = DecodeBody<T>(*e);
      if (!b) return b.error();
      return Ok();
    };
  };
  // The 100 lists sit inside the envelope's object, so the text is nested 101 levels deep. It is
  // well-formed, which leaves the depth as the only ground to refuse it.
  std::string deep = R"({"type":"x","body":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The letters alone fill the limit and the JSON around them adds 22 bytes, so the text is just
  // over it.
  std::string huge = R"({"type":"x","body":")" + std::string(kMaxEnvelopeBytes, 'a') + R"("})";
  struct Case {
    const char* name;
    Decoder decode;
    std::string text;
    // Compared for equality, unlike the detail, which has to occur only somewhere in the reported
    // one.
    const char* code;
    const char* detail;  // a part of the detail
  } cases[] = {
      {"float offset", as(Accept{}), R"({"transfer_id":"t","offset":1.5})", "json_invalid",
       "offset: expected integer, got float"},
      {"integral float", as(Accept{}), R"({"offset":262144.0})", "json_invalid", "offset: expected integer"},
      {"exponent size", as(TransferMeta{}), R"({"name":"a","size":1e3})", "json_invalid",
       "size: expected integer, got float"},
      {"string offset", as(Accept{}), R"({"offset":"7"})", "json_invalid",
       "offset: expected integer, got string"},
      {"size beyond 64 bits", as(TransferMeta{}), R"({"size":9223372036854775808})", "json_invalid",
       "size: expected integer in range"},
      {"port beyond int", as(NearbyBeacon{}), R"({"port":4294967296})", "json_invalid",
       "port: expected integer in range"},
      {"string flag", as(TransferAck{}), R"({"ok":"true"})", "json_invalid", "ok: expected boolean"},
      {"number as text", as(ErrorBody{}), R"({"code":5})", "json_invalid", "code: expected string"},
      {"list as text", as(Hello{}), R"({"features":"batch"})", "json_invalid", "features: expected array"},
      {"bad list element", as(Watch{}), R"({"ids":["a",2]})", "json_invalid", "ids[1]: expected string"},
      {"bad presence", as(Presence{}), R"({"online":{"a":1}})", "json_invalid", "online.a: expected boolean"},
      {"nested record as text", as(BatchItem{}), R"({"transfer_id":"t","dest":"s"})", "json_invalid",
       "dest: expected object"},
      {"flat item field", as(std::vector<BatchItem>{}), R"([{"transfer_id":"t"},{"mtime":1.5}])",
       "json_invalid", "[1].mtime: expected integer"},
      {"list expected", as(std::vector<BatchItem>{}), R"({"transfer_id":"t"})", "json_invalid",
       "expected array"},
      {"bad base64", as(PairJoin{}), R"({"share":"not base64!"})", "json_invalid", "share: invalid base64"},
      {"bytes as number", as(PairJoin{}), R"({"card":{"sign_pub":5}})", "json_invalid",
       "card.sign_pub: expected base64 string"},
      {"sealed as number", as(TransferAck{}), R"({"sealed":1})", "json_invalid", "sealed: expected base64"},
      {"inner limits", as(RelayInfo{}), R"({"limits":{"max_pipes":true}})", "json_invalid",
       "limits.max_pipes: expected integer"},
      {"flat limits", as(DeviceLimits{}), R"({"max_pipes":-1.0})", "json_invalid",
       "max_pipes: expected integer"},
      {"record is a list", as(Offer{}), "[]", "json_invalid", "expected object, got array"},
      {"record is null", as(Offer{}), "null", "json_invalid", "expected object, got null"},
      {"truncated", as(Offer{}), R"({"transfer_id":"t")", "json_invalid", ""},
      {"envelope type", as(Envelope{}), R"({"type":7})", "json_invalid", "type: expected string"},
      {"envelope too deep", as(Envelope{}), deep, "json_too_deep", ""},
      {"envelope over 1 MiB",
       [](std::string_view t) -> Status {
         // Calls DecodeEnvelope and not json::Decode as the other cases do, so that it is the
         // envelope's own limit that is tested. The reader reports "json_too_large" here, whereas
         // the writer says "message_too_large" for the same excess.
         auto r = DecodeEnvelope(t);
         if (!r) return r.error();
         return Ok();
       },
       huge, "json_too_large", ""},
      {"missing body", body_as(Offer{}), R"({"type":"offer"})", "json_invalid",
       "body: expected object, got null"},
      {"body not a record", body_as(Offer{}), R"({"type":"offer","body":"x"})", "json_invalid",
       "body: expected object, got string"},
      {"bad body field", body_as(Offer{}), R"({"type":"offer","body":{"salt":1}})", "json_invalid",
       "body.salt: expected base64 string, got integer"},
  };
  for (const auto& c : cases) {
    Status st = c.decode(c.text);
    // Leaves the test at the first input that is wrongly accepted, because the next lines read
    // error(), which needs a failed status.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name << ": " << st.error().text();
    // The detail starts with the path to the value: names joined by dots, list positions in
    // brackets counted from 0. So "ids[1]" is the second id, "[1].mtime" a field of the second
    // item in a top-level list, and "body.salt" a field inside an envelope's body.
    EXPECT_NE(st.error().detail().find(c.detail), std::string::npos) << c.name << ": " << st.error().text();
  }
}

TEST(RecordsGoldenTest, EnvelopeOverItsLimitIsNotEncoded) {
  // Each id takes 19 bytes, 16 letters, two quotes and a comma, so 70000 of them make about 1.33
  // million bytes: over the limit of 1 MiB (1048576) and below the 2 MiB tried at the end.
  Envelope e = NewEnvelope("watch", "", Watch{std::vector<std::string>(70000, "abcdefghijklmnop")});
  auto text = EncodeEnvelope(e);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code(), "message_too_large");
  // The same envelope goes through once the second argument raises the limit to 2 MiB, which shows
  // that its size was the only obstacle.
  EXPECT_TRUE(EncodeEnvelope(e, 2u << 20).ok());
}

// File and device names may hold bytes that are not UTF-8. Encoding has to give valid JSON all the
// same, with a replacement character for the bad byte, as an exception here would end the sending
// of an otherwise good message.
TEST(RecordsGoldenTest, InvalidUtf8InNamesIsReplacedNeverThrown) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string bad = "photo\xff.jpg";
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It takes the place of the one
  // bad byte and the text around it stays.
  const std::string fixed = "photo\xEF\xBF\xBD.jpg";
  // The second kind of damage: 0xC3 opens a two-byte character, but the text ends before the
  // second byte comes.
  TransferMeta meta{bad, 1, 2, "", "Dossier\xC3", false, std::nullopt};
  // Declared outside the assertion, since a variable made within ASSERT_NO_THROW would not be
  // visible after it.
  std::string text;
  ASSERT_NO_THROW(text = json::EncodeCompact(meta));
  // The replacement bytes are joined on as an ordinary literal because a raw string would keep the
  // backslashes as characters.
  EXPECT_EQ(text, R"({"name":")" + fixed + R"(","size":1,"mtime":2,"group_name":"Dossier)" + "\xEF\xBF\xBD" +
                      R"("})");
  auto back = json::Decode<TransferMeta>(text);
  ASSERT_TRUE(back.ok());
  // The replacement cannot be undone: the record read back has the repaired name and no longer
  // equals meta. Code that has to find the file again cannot rely on a name that went through the
  // wire.
  EXPECT_EQ(back->name, fixed);

  std::vector<BatchItem> items{{"t1", meta}};
  ASSERT_NO_THROW(text = json::EncodeCompact(items));
  EXPECT_NE(text.find(fixed), std::string::npos);

  // In an envelope body and in a map key alike.
  Presence p{{{"dev\xfe", true}}};
  // Begins as an error, so the check of ok() below can pass only if the assignment inside the
  // assertion has taken place.
  Result<std::string> env = Error("unset");
  // The bad byte sits in a key of the map, which must be repaired just as a value is, and the
  // record passes through NewEnvelope before it becomes text. Both steps are inside the assertion,
  // as either might throw.
  ASSERT_NO_THROW(env = EncodeEnvelope(NewEnvelope("presence", "", p)));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env,
            R"({"type":"presence","body":{"online":{"dev)" + std::string("\xEF\xBF\xBD") + R"(":true}}})");
  NearbyFile f{bad, 0};
  // Puts the name two levels down, in a file of the manifest list, to show that the repair reaches
  // nested records.
  ASSERT_NO_THROW(text = json::EncodeCompact(OnceFrame{"manifest", {f}, 0, 0, {}, ""}));
  EXPECT_NE(text.find(fixed), std::string::npos);
}

// Tries the limit from both sides, at its exact edge for the reader and with realistic and
// oversized names for the writer.
TEST(NearbyBeaconTest, SizeLimit) {
  NearbyBeacon b{1, "hi", "0123456789abcdef", "Mac", 52001, false, false};
  auto text = EncodeBeacon(b);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"v":1,"k":"hi","id":"0123456789abcdef","name":"Mac","port":52001})");

  // A datagram of exactly 512 bytes is read; one more byte is refused.
  std::string padded = *text + std::string(kMaxBeaconBytes - text->size(), ' ');
  // The text has 66 bytes, so 446 spaces were added. Blanks after a JSON value have no meaning, so
  // the padding changes the length and nothing in the record.
  ASSERT_EQ(padded.size(), 512u);
  auto back = DecodeBeacon(padded);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, b);
  // One more blank is harmless as JSON, so only the length, 513 bytes, can be the reason for the
  // refusal.
  auto over = DecodeBeacon(padded + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), "message_too_large");

  // The largest valid name (64 four-byte characters) still fits.
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xF0\x9F\x98\x80";
  // The port has five digits and both flags are set, so each optional key adds its full length.
  // With the name the text comes to 345 bytes, which leaves 167 spare.
  NearbyBeacon big{1, "hi", "0123456789abcdef", name, 65535, true, true};
  // Makes sure that the name really is one that devices may use; otherwise the size check below
  // would prove nothing about real beacons.
  ASSERT_TRUE(big.Valid());
  auto big_text = EncodeBeacon(big);
  ASSERT_TRUE(big_text.ok()) << big_text.error().text();
  EXPECT_LE(big_text->size(), kMaxBeaconBytes);

  // A beacon that would not fit in one datagram is not written.
  NearbyBeacon too_big = b;
  // With 500 letters the text grows to 563 bytes. EncodeBeacon does not call Valid, so the error
  // comes from the size and not from the name.
  too_big.name = std::string(500, 'x');
  auto refused = EncodeBeacon(too_big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "message_too_large");

  // Short enough, but "v" is a text where a number belongs: such errors keep the JSON decoder's
  // code and are not confused with the size error.
  auto bad = DecodeBeacon(R"({"v":"1"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "json_invalid");
}

// Checks the rule for each kind of beacon by changing one thing at a time in a beacon that is
// otherwise valid, with ports on both sides of 1 and 65535.
TEST(NearbyBeaconTest, Valid) {
  const std::string id = "0123456789abcdef";
  struct Case {
    const char* name;
    // Filled by position in the order v, kind, id, name, port, send, no_link. The two flags have
    // no influence on validity.
    NearbyBeacon b;
    bool valid;
  } cases[] = {
      {"query", {1, "q", id, "", 0, false, false}, true},
      {"query ignores name and port", {1, "q", id, " bad ", 70000, true, true}, true},
      {"announcement", {1, "hi", id, "Mac de Léa", 52001, true, false}, true},
      {"announcement port 1", {1, "hi", id, "Mac", 1, false, false}, true},
      {"announcement port 65535", {1, "hi", id, "Mac", 65535, false, false}, true},
      {"announcement port 0", {1, "hi", id, "Mac", 0, false, false}, false},
      {"announcement port 65536", {1, "hi", id, "Mac", 65536, false, false}, false},
      {"announcement negative port", {1, "hi", id, "Mac", -1, false, false}, false},
      {"announcement without name", {1, "hi", id, "", 52001, false, false}, false},
      {"announcement untrimmed name", {1, "hi", id, "Mac ", 52001, false, false}, false},
      {"announcement control in name", {1, "hi", id, "Ma\nc", 52001, false, false}, false},
      {"version 2", {2, "q", id, "", 0, false, false}, false},
      {"version 0", {0, "q", id, "", 0, false, false}, false},
      {"unknown kind", {1, "bye", id, "Mac", 52001, false, false}, false},
      {"empty kind", {1, "", id, "Mac", 52001, false, false}, false},
      {"upper-case id", {1, "q", "0123456789ABCDEF", "", 0, false, false}, false},
      {"short id", {1, "q", "0123456789abcde", "", 0, false, false}, false},
      {"long id", {1, "q", "0123456789abcdef0", "", 0, false, false}, false},
      {"non-hex id", {1, "q", "0123456789abcdeg", "", 0, false, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b.Valid(), c.valid) << c.name;

  // Decoded from a datagram, the same rule applies.
  auto hi0 = DecodeBeacon(R"({"v":1,"k":"hi","id":"0123456789abcdef","name":"Mac"})");
  // Decoding succeeds although the port is missing; the field stays 0, and only Valid turns the
  // announcement down. A receiver that skipped that call would go on with port 0.
  ASSERT_TRUE(hi0.ok());
  EXPECT_FALSE(hi0->Valid());
  auto q = DecodeBeacon(R"({"v":1,"k":"q","id":"0123456789abcdef","x":[]})");
  // The unknown key "x" is ignored, so a beacon with additional fields still counts as a valid
  // query.
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->Valid());
  EXPECT_FALSE(ValidNearbyID(""));
  // "f" is the last letter allowed, next to the "g" that the table refuses.
  EXPECT_TRUE(ValidNearbyID("ffffffffffffffff"));
}

}  // namespace
}  // namespace vumo::protocol
