#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vumo::json {
namespace {

struct Inner {
  std::string name;
  std::int64_t size = 0;
};
VUMO_JSON_FIELDS(Inner, F("name", &R::name), F("size", &R::size))

struct Outer {
  std::string type;
  std::string to;
  bool flag = false;
  std::uint32_t count = 0;
  Bytes salt;
  std::vector<std::string> list;
  std::vector<std::string> addrs;
  std::optional<Inner> inner;
  std::optional<Inner> maybe;
  std::map<std::string, bool> online;
  Value body;
  std::vector<Inner> items;
};
VUMO_JSON_FIELDS(Outer, F("type", &R::type), F("to", &R::to, kOmitEmpty), F("flag", &R::flag, kOmitEmpty),
                 F("count", &R::count), F("salt", &R::salt, kOmitEmpty), F("list", &R::list),
                 F("addrs", &R::addrs, kEmptyArray), F("inner", &R::inner), F("maybe", &R::maybe, kOmitEmpty),
                 F("online", &R::online), F("body", &R::body, kOmitEmpty), F("items", &R::items))

TEST(JsonTest, EncodesInOrderWithOmissionsAndNulls) {
  Outer o;
  o.type = "hello";
  EXPECT_EQ(EncodeCompact(o),
            R"({"type":"hello","count":0,"list":null,"addrs":[],"inner":null,"online":null,"items":null})");

  o.to = "abc";
  o.flag = true;
  o.count = 7;
  o.salt = {1, 2, 3};
  o.list = {"a"};
  o.addrs = {"1.2.3.4:5"};
  o.inner = Inner{"n", 9};
  o.maybe = Inner{"m", 0};
  o.online = {{"z", true}, {"a", false}};
  o.body = Value::parse(R"({"k":[1,2]})");
  o.items = {Inner{"x", 1}};
  EXPECT_EQ(EncodeCompact(o),
            R"({"type":"hello","to":"abc","flag":true,"count":7,"salt":"AQID","list":["a"],)"
            R"("addrs":["1.2.3.4:5"],"inner":{"name":"n","size":9},"maybe":{"name":"m","size":0},)"
            R"("online":{"a":false,"z":true},"body":{"k":[1,2]},"items":[{"name":"x","size":1}]})");

  auto back = Decode<Outer>(EncodeCompact(o));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(EncodeCompact(*back), EncodeCompact(o));
}

TEST(JsonTest, ReaderIgnoresUnknownKeysAndTreatsNullAsAbsent) {
  auto o =
      Decode<Outer>(R"({"type":"t","extra":{"deep":[1]},"list":null,"addrs":[],"inner":null,"count":null})");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->type, "t");
  EXPECT_TRUE(o->list.empty());
  EXPECT_TRUE(o->addrs.empty());
  EXPECT_FALSE(o->inner.has_value());
  EXPECT_EQ(o->count, 0u);
}

TEST(JsonTest, WrongTypesAreErrorsNeverTruncations) {
  struct Case {
    const char* text;
    const char* detail_part;
  } cases[] = {
      {R"({"count":1.5})", "count: expected integer, got float"},
      {R"({"count":1.0})", "count: expected integer, got float"},
      {R"({"count":"7"})", "count: expected integer, got string"},
      {R"({"count":-1})", "count: expected non-negative integer"},
      {R"({"count":4294967296})", "count: expected integer in range"},
      {R"({"type":5})", "type: expected string"},
      {R"({"flag":1})", "flag: expected boolean"},
      {R"({"salt":"!!"})", "salt: invalid base64"},
      {R"({"salt":12})", "salt: expected base64 string"},
      {R"({"list":"a"})", "list: expected array"},
      {R"({"list":[1]})", "list[0]: expected string"},
      {R"({"inner":{"size":"big"}})", "inner.size: expected integer"},
      {R"({"items":[{"name":"a"},{"size":2.5}]})", "items[1].size: expected integer"},
      {R"({"online":{"a":"yes"}})", "online.a: expected boolean"},
      {R"([1,2])", "expected object"},
      {R"(null)", "expected object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), "json_invalid");
    EXPECT_NE(r.error().detail().find(c.detail_part), std::string::npos)
        << c.text << " -> " << r.error().detail();
  }
}

TEST(JsonTest, ParseLimitsSizeAndDepth) {
  EXPECT_EQ(Parse(R"({"a":1})", 6).error().code(), "json_too_large");
  EXPECT_TRUE(Parse(R"({"a":1})", 7).ok());
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_EQ(Parse(deep).error().code(), "json_too_deep");
  std::string ok_depth(60, '[');
  ok_depth += std::string(60, ']');
  EXPECT_TRUE(Parse(ok_depth).ok());
  EXPECT_EQ(Parse("{").error().code(), "json_invalid");
  EXPECT_EQ(Parse("").error().code(), "json_invalid");
  // Errors never quote the input: it may hold keys or tokens.
  auto bad = Parse(R"({"sign":"c2VjcmV0c2VjcmV0", oops})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail().find("c2VjcmV0"), std::string::npos) << bad.error().detail();
  EXPECT_EQ(bad.error().detail().find("oops"), std::string::npos) << bad.error().detail();
}

TEST(JsonTest, InvalidUtf8IsReplacedWhenWritten) {
  Inner in;
  in.name = std::string("a\xff") + "b";
  std::string out;
  ASSERT_NO_THROW(out = EncodeCompact(in));
  EXPECT_EQ(out,
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\",\"size\":0}");
}

TEST(JsonTest, IndentedFormHasTwoSpacesAndNoFinalNewline) {
  Inner in{"n", 3};
  EXPECT_EQ(EncodeIndented(in), "{\n  \"name\": \"n\",\n  \"size\": 3\n}");
}

}  // namespace
}  // namespace vumo::json
