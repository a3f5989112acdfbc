/*
 * Table-driven tests that scan messages, compare the outcome with literal texts or with the full
 * parser json::Parse, and write envelopes back out. The full parser serves as the reference twice:
 * for the value of the body that was cut out, and for the nesting depth at which a message is
 * refused. The last test joins both directions by scanning a message, stamping it and scanning the
 * result.
 */
#include "relay/raw_envelope.hpp"

#include <gtest/gtest.h>

namespace vumo::relay {
namespace {

// The body is compared as text, so a rewrite that keeps the value, such as 1e9 turned into
// 1000000000.0, fails as well.
TEST(ScanEnvelope, TakesTypeAndAddresseeAndKeepsTheBodyAsSent) {
  struct Case {
    std::string name, text, type, to, body;
  };
  std::vector<Case> cases = {
      {"plain", R"({"type":"offer","to":"abc","body":{"n":1e9}})", "offer", "abc", R"({"n":1e9})"},
      {"spaces everywhere", " {\n \"type\" : \"x\" ,\t\"body\" : [1, 2 ] , \"to\":\"d\" } ", "x", "d",
       "[1, 2 ]"},
      {"quotes and brackets in texts", R"({"type":"x","body":"a\"}]b\\"})", "x", "", R"("a\"}]b\\")"},
      {"body first, nested", R"({"body":{"a":"]}","b":[{},[]]},"type":"x"})", "x", "",
       R"({"a":"]}","b":[{},[]]})"},
      {"last of a repeated body", R"({"type":"x","body":1,"body":{"k":2}})", "x", "", R"({"k":2})"},
      {"escaped key", R"({"type":"x","bo\u0064y":true})", "x", "", "true"},
      {"escaped type", R"({"type":"of\u0066er","to":"t"})", "offer", "t", ""},
      {"null body is none", R"({"type":"x","body":null})", "x", "", ""},
      {"no body", R"({"type":"x"})", "x", "", ""},
      {"from is dropped", R"({"type":"x","from":"someone","body":0})", "x", "", "0"},
      {"null addressee", R"({"type":"x","to":null,"body":-1.5e+3})", "x", "", "-1.5e+3"},
      {"unknown members of any kind", R"({"z":[{"body":1}],"type":"x","y":"body","body":"b"})", "x", "",
       R"("b")"},
      {"number forms kept", R"({"type":"x","body":[1E+9,5e-324,0.5e1,-0]})", "x", "",
       "[1E+9,5e-324,0.5e1,-0]"},
  };
  for (const auto& c : cases) {
    auto e = ScanEnvelope(c.text, 1 << 20);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().text();
    EXPECT_EQ(e->type, c.type) << c.name;
    EXPECT_EQ(e->to, c.to) << c.name;
    EXPECT_EQ(e->body, c.body) << c.name;
    // The kept text is the same value a full parse finds.
    if (!c.body.empty()) {
      // Guards against cutting out the wrong member, for example the first of two bodies. Empty
      // expectations are skipped because an absent or null body leaves no text to parse.
      EXPECT_EQ(json::Parse(e->body).value(), json::Parse(c.text).value()["body"]) << c.name;
    }
  }
}

// The wrong kinds cover the separate paths through the checker: 5 is refused as a scalar, [] and
// {} already at their opening bracket.
TEST(ScanEnvelope, Refusals) {
  struct Case {
    std::string name, text, code;
  };
  std::vector<Case> cases = {
      {"cut short", R"({"type":)", "json_invalid"},
      {"an array", "[1]", "json_invalid"},
      {"a text", R"("x")", "json_invalid"},
      {"empty", "", "json_invalid"},
      {"type not a text", R"({"type":5})", "json_invalid"},
      {"to not a text", R"({"type":"x","to":[]})", "json_invalid"},
      {"from not a text", R"({"type":"x","from":{}})", "json_invalid"},
      {"trailing bytes", R"({"type":"x"} x)", "json_invalid"},
      {"two objects", R"({"type":"x"}{})", "json_invalid"},
      {"bad UTF-8 in the body", "{\"type\":\"x\",\"body\":\"\xff\"}", "json_invalid"},
      {"comment", R"({"type":"x"/*c*/})", "json_invalid"},
      {"too large", std::string(R"({"type":"x","body":")") + std::string(100, 'a') + "\"}", "json_too_large"},
  };
  for (const auto& c : cases) {
    // The limit of 64 bytes lets every case but the last reach the parser; that one is 20 + 100 +
    // 2 = 122 bytes long and is refused for its size.
    auto e = ScanEnvelope(c.text, 64);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().code(), c.code) << c.name;
  }
}

TEST(ScanEnvelope, DepthRuleIsTheDevicesReaders) {
  // Whatever the relay passes on, a device's reader parses: both agree at
  // every nesting around the limit, with and without an innermost value.
  for (int levels = 60; levels <= 68; ++levels) {
    // The innermost value matters at the edge. The enclosing object is level one, so the last
    // bracket opens at depth levels while a value inside it stands at levels + 1; the filled form
    // is therefore refused one level earlier than the empty one.
    for (std::string inner : {"", "1", "\"s\""}) {
      std::string body(static_cast<std::size_t>(levels), '[');
      body += inner;
      body += std::string(static_cast<std::size_t>(levels), ']');
      std::string text = R"({"type":"x","body":)" + body + "}";
      auto scanned = ScanEnvelope(text, 1 << 20);
      auto parsed = json::Parse(text, 1 << 20);
      EXPECT_EQ(scanned.ok(), parsed.ok()) << levels << " levels, inner '" << inner << "'";
      // The brackets are balanced and the size limit is far off, so depth is the one acceptable
      // reason for a refusal.
      if (!scanned.ok()) {
        EXPECT_EQ(scanned.error().code(), "json_too_deep");
      }
    }
  }
}

// Whole output texts are compared, which also fixes the order of the members and the absence of
// spaces.
TEST(StampEnvelope, WritesTheRelaysStampAroundTheBodyText) {
  struct Case {
    std::string name, type, from, body, want;
  };
  // The last type holds a quote, a backslash and a newline, so it takes the escaping branch; the
  // other types are quoted directly.
  std::vector<Case> cases = {
      {"full", "offer", "abcdefghijklmnop", R"({"n":1e9})",
       R"({"type":"offer","from":"abcdefghijklmnop","body":{"n":1e9}})"},
      {"no from", "presence", "", R"({"online":{}})", R"({"type":"presence","body":{"online":{}}})"},
      {"no body", "accept", "abc", "", R"({"type":"accept","from":"abc"})"},
      {"type that needs escaping", "a\"b\\c\n", "", "", R"({"type":"a\"b\\c\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(StampEnvelope(c.type, c.from, c.body), c.want) << c.name;

  EXPECT_EQ(UndeliverableBody("offer", "abc", "[1e9, 2]"), R"({"type":"offer","to":"abc","body":[1e9, 2]})");
  EXPECT_EQ(UndeliverableBody("offer", "abc", ""), R"({"type":"offer","to":"abc"})");
  // A stamped copy reads back as what was scanned.
  std::string sent = R"({"type":"hello","to":"abc","body":{"features":["x"],"salt":"AA=="}})";
  // e.body points into sent, and back.body below into stamped, so both strings are named variables
  // that outlive the comparison.
  auto e = ScanEnvelope(sent, 1 << 20).value();
  std::string stamped = StampEnvelope(e.type, "sender", e.body);
  auto back = ScanEnvelope(stamped, 1 << 20).value();
  EXPECT_EQ(back.type, "hello");
  // Equal text, not just an equal value: the body passes through scan, stamp and scan without a
  // changed byte.
  EXPECT_EQ(back.body, e.body);
}

}  // namespace
}  // namespace vumo::relay
