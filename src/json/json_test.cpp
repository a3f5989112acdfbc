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

  // Raw JSON is left out only when there is none; an empty text is a value.
  Outer raw;
  raw.body = "";
  EXPECT_EQ(
      EncodeCompact(raw),
      R"({"type":"","count":0,"list":null,"addrs":[],"inner":null,"online":null,"body":"","items":null})");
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

// Our own files: any valid JSON is read, however deep; what lies deeper than
// any record reaches is skipped, the shallow part kept as it is.
TEST(JsonTest, ParseFileReadsAnyDepth) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    std::string shallow;  // the document once the deep part is skipped
  } cases[] = {
      {nest(100), ""},
      {nest(200000), ""},
      {R"({"a":1,"x":)" + nest(100) + R"(,"b":[2]})", ""},
      {R"({"a":{"b":)" + nest(50) + "}}", R"({"a":{"b":)" + nest(50) + "}}"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto v = ParseFile(c.text);
    ASSERT_TRUE(v.ok()) << c.text.substr(0, 40) << ": " << v.error().text();
    if (!c.shallow.empty()) {
      EXPECT_EQ(Dump(*v), c.shallow);
    }
  }
  // The shallow members around a deep one survive, with their types.
  auto v = ParseFile(R"({"a":1,"x":{"y":)" + nest(5000) + R"(},"b":[2]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_TRUE((*v)["x"].is_object());
  EXPECT_EQ((*v)["b"], Value::parse("[2]"));
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x"}) {
    auto r = ParseFile(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), "json_invalid") << bad;
  }
  // Network input keeps its cap.
  EXPECT_EQ(Parse(nest(100)).error().code(), "json_too_deep");
}

// Where the depth cap falls: the outermost value is at depth 0, and a value
// or key inside n open containers at depth n. Files keep what lies within
// the cap and skip what lies beyond it.
TEST(JsonTest, DepthCapEdge) {
  auto nest = [](int n, const std::string& inner) {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  auto objects = [](int n, const std::string& inner) {
    std::string out;
    for (int i = 0; i < n; ++i) out += R"({"k":)";
    out += inner;
    for (int i = 0; i < n; ++i) out += "}";
    return out;
  };
  const int cap = kDefaultMaxDepth;
  struct Case {
    std::string name, text;
    bool within;
    std::string file;  // what ParseFile keeps of it
  } cases[] = {
      {"innermost array at the cap", nest(cap + 1, ""), true, nest(cap + 1, "")},
      {"innermost array past the cap", nest(cap + 2, ""), false, nest(cap + 1, "")},
      {"number at the cap", nest(cap, "1"), true, nest(cap, "1")},
      {"number past the cap", nest(cap + 1, "1"), false, nest(cap + 1, "")},
      {"key and value at the cap", objects(cap, "1"), true, objects(cap, "1")},
      {"key past the cap", objects(cap + 1, "1"), false, objects(cap, "{}")},
      {"empty object past the cap", nest(cap, objects(1, "{}")), false, nest(cap, "{}")},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.ok(), c.within) << c.name;
    if (v.ok()) {
      EXPECT_EQ(Dump(*v), c.text) << c.name;
    } else {
      EXPECT_EQ(v.error().code(), "json_too_deep") << c.name;
    }
    auto f = ParseFile(c.text);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(Dump(*f), c.file) << c.name;
  }
}

// A container of many small containers, as large as an envelope may be.
// Every value is kept, and reading them costs no more per value for there
// being many (one slow pass over its siblings per value would take minutes
// here and let one message stall whoever reads it).
TEST(JsonTest, ManySiblingsAllParse) {
  struct Case {
    std::string name, item;
  } cases[] = {
      {"empty objects", "{}"},
      {"objects with a number", R"({"k":1E+2})"},
      {"empty arrays in an object", "[]"},
  };
  // A repeated key keeps its first place and takes its last value, in a
  // small object and in one with many members.
  for (int members : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k1":{"x":[true]},"k0":"last"})";
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << members;
    ASSERT_EQ(v->size(), static_cast<std::size_t>(members)) << members;
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((*v)["k0"], "last");
    EXPECT_EQ(Dump((*v)["k1"]), R"({"x":[true]})");
    EXPECT_EQ((*v)["k2"], 2);
  }
  for (const auto& c : cases) {
    const bool in_object = c.item == "[]";
    std::string text = in_object ? "{" : "[";
    std::size_t n = 0;
    while (text.size() < (1u << 20)) {
      if (n) text += ",";
      if (in_object) text += "\"" + std::to_string(n) + "\":";
      text += c.item;
      ++n;
    }
    text += in_object ? "}" : "]";
    for (bool file : {false, true}) {
      auto v = file ? ParseFile(text) : Parse(text);
      ASSERT_TRUE(v.ok()) << c.name << (file ? " (file)" : "");
      EXPECT_EQ(v->size(), n) << c.name << (file ? " (file)" : "");
      EXPECT_EQ(Dump((*v)[Value::json_pointer("/" + std::to_string(n - 1))]), Dump(Value::parse(c.item)))
          << c.name;
    }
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

// The first value of a text, whatever follows it; its work counted.
TEST(JsonTest, ParseFirstStopsAfterTheFirstValue) {
  struct Case {
    std::string text;
    std::string value;  // "" for a failure
    std::string error;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", ""}, {R"({"a":1}   {"a":2} garbage)", R"({"a":1})", ""},
      {"[1,2]]", "[1,2]", ""},          {"", "", "json_invalid"},
      {R"({"a":)", "", "json_invalid"}, {std::string(100, '[') + std::string(100, ']'), "", "json_too_deep"},
  };
  for (const Case& c : cases) {
    auto v = ParseFirst(c.text);
    if (c.value.empty()) {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().code(), c.error) << c.text;
    } else {
      ASSERT_TRUE(v.ok()) << c.text;
      EXPECT_EQ(Dump(*v), c.value) << c.text;
    }
  }
  // Members looked at: one per key of a small object, then one look-up in
  // the index per key once the object has 16 (plus building the index).
  for (int members : {3, 16, 1000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[{}]";
    text += "}";
    ParseWork work;
    auto v = ParseFirst(text, kDefaultMaxDepth, &work);
    ASSERT_TRUE(v.ok()) << members;
    EXPECT_EQ(v->size(), static_cast<std::size_t>(members));
    const std::uint64_t small = std::min(members, 16);
    const std::uint64_t want = small * (small - 1) / 2 + (members > 16 ? 16 + (members - 16) : 0);
    EXPECT_EQ(work.members_looked_at, want) << members;
  }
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

struct Base {
  std::string name;
  std::int64_t size = 0;
  std::string group;
};
VUMO_JSON_FIELDS(Base, F("name", &R::name), F("size", &R::size), F("group", &R::group, kOmitEmpty))

struct Flat {
  std::string id;
  Base base;
  bool last = false;
};
VUMO_JSON_FIELDS(Flat, F("id", &R::id), Inline(&R::base), F("last", &R::last, kOmitEmpty))

TEST(JsonTest, InlineFieldsAreWrittenAndReadAtTheSameLevel) {
  Flat f{"t1", Base{"a.txt", 3, ""}, false};
  EXPECT_EQ(EncodeCompact(f), R"({"id":"t1","name":"a.txt","size":3})");
  f.base.group = "g";
  f.last = true;
  EXPECT_EQ(EncodeCompact(f), R"({"id":"t1","name":"a.txt","size":3,"group":"g","last":true})");

  auto back = Decode<Flat>(R"({"size":9,"x":1,"id":"t2","group":"h","name":"b"})");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->id, "t2");
  EXPECT_EQ(back->base.name, "b");
  EXPECT_EQ(back->base.size, 9);
  EXPECT_EQ(back->base.group, "h");
  // Errors inside the inlined part name the field at the outer level.
  auto bad = Decode<Flat>(R"({"id":"t","size":1.5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "size: expected integer, got float");
  // A list of flat records.
  auto list = Decode<std::vector<Flat>>(R"([{"id":"a","name":"n","size":1},{"id":"b"}])");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].base.name, "n");
  EXPECT_EQ(EncodeCompact(*list), R"([{"id":"a","name":"n","size":1},{"id":"b","name":"","size":0}])");
}

struct WithTri {
  Tri<Bytes> sealed;
  Tri<Bytes> kept;
  Tri<std::vector<std::string>> ids;
};
VUMO_JSON_FIELDS(WithTri, F("sealed", &R::sealed, kOmitEmpty), F("kept", &R::kept), F("ids", &R::ids))

TEST(JsonTest, TriKeepsAbsentNullAndEmptyApart) {
  struct Case {
    const char* text;
    int sealed;  // 0 absent, 1 null, 2 value
    std::size_t sealed_size;
    int ids;
    const char* encoded;
  } cases[] = {
      {R"({})", 0, 0, 0, R"({})"},
      {R"({"sealed":null,"ids":null})", 1, 0, 1, R"({"sealed":null,"ids":null})"},
      // An empty value is present, yet omitted when written under kOmitEmpty.
      {R"({"sealed":"","ids":[]})", 2, 0, 2, R"({"ids":[]})"},
      {R"({"sealed":"AQI=","ids":["a"],"other":1})", 2, 2, 2, R"({"sealed":"AQI=","ids":["a"]})"},
  };
  auto state = [](const auto& t) { return t.absent() ? 0 : t.is_null() ? 1 : 2; };
  for (const auto& c : cases) {
    auto r = Decode<WithTri>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(state(r->sealed), c.sealed) << c.text;
    EXPECT_EQ(r->sealed.value().size(), c.sealed_size) << c.text;
    EXPECT_EQ(state(r->ids), c.ids) << c.text;
    EXPECT_TRUE(r->kept.absent()) << c.text;
    EXPECT_EQ(EncodeCompact(*r), c.encoded) << c.text;
  }

  WithTri w;
  w.kept = Bytes{};  // a set empty value without kOmitEmpty is written as it is
  w.ids = std::vector<std::string>{};
  EXPECT_EQ(EncodeCompact(w), R"({"kept":"","ids":[]})");
  w.kept.set_null();
  w.ids.reset();
  EXPECT_EQ(EncodeCompact(w), R"({"kept":null})");

  auto bad = Decode<WithTri>(R"({"sealed":5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "sealed: expected base64 string, got integer");
}

TEST(JsonTest, FromJsonAtNamesThePath) {
  Inner in;
  auto st = FromJsonAt(Value::parse(R"({"size":"x"})"), "body", in);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), "body.size: expected integer, got string");
}

}  // namespace
}  // namespace vumo::json
