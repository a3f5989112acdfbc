/*
 * Checks the direct writer against the document route: a record goes through AppendCompact and
 * through EncodeCompact, and the two texts must match byte for byte. The records here carry field
 * descriptors that both routes read, so a field's position and flags are stated once. The main
 * test compares the routes with each other and holds no expected literals, so an error common to
 * both would pass it. The last test pins a literal text and the fact that output is appended.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vumo::json {
namespace {

struct Leaf {
  std::string name;
  double rate = 0;
};
VUMO_JSON_FIELDS(Leaf, F("name", &R::name), F("rate", &R::rate, kOmitEmpty))

struct Base {
  // These keys land at the level of Every through Inline, so they must differ from its own keys:
  // the writer does not look for repeats.
  std::string id;
  std::int32_t n = 0;
};
VUMO_JSON_FIELDS(Base, F("id", &R::id), F("n", &R::n, kOmitEmpty))

struct Every {
  Base base;
  std::string text;
  std::string omitted;
  bool flag = false;
  bool shown = false;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  // A one-byte integer is widened to 64 bits before formatting, so 255 comes out as the number and
  // not as a character.
  std::uint8_t small = 0;
  double real = 0;
  // Widened to double before it is formatted, so the digits are those of the double nearest route,
  // not of the shortest float.
  float single = 0;
  Bytes salt;
  std::vector<std::string> list;
  std::vector<std::string> empty_list;
  std::vector<Leaf> leaves;
  std::map<std::string, std::string> lots;
  std::map<std::string, std::string> empty_map;
  std::map<std::string, Leaf> by_name;
  std::optional<Leaf> maybe;
  std::optional<Leaf> absent_shown;
  std::optional<std::int64_t> opt_int;
  // An absent Tri drops its key even without kOmitEmpty, unlike an empty optional, which is
  // written as null.
  Tri<std::string> tri;
  Tri<std::vector<std::string>> tri_list;
  Value raw;
  Value raw_null_shown;
  WrittenObject written;
  WrittenObject written_omitted;
};
// The order here is the order of the output. In a default record the containers give
// "list":null,"empty_list":[],"leaves":null,"lots":{},"empty_map":{},"by_name":null, since
// kEmptyArray turns null into the empty form for vectors and maps alike.
VUMO_JSON_FIELDS(Every, Inline(&R::base), F("text", &R::text), F("omitted", &R::omitted, kOmitEmpty),
                 F("flag", &R::flag, kOmitEmpty), F("shown", &R::shown), F("big", &R::big),
                 F("ubig", &R::ubig), F("small", &R::small), F("real", &R::real), F("single", &R::single),
                 F("salt", &R::salt, kOmitEmpty), F("list", &R::list),
                 F("empty_list", &R::empty_list, kEmptyArray), F("leaves", &R::leaves),
                 F("lots", &R::lots, kEmptyArray), F("empty_map", &R::empty_map, kEmptyArray),
                 F("by_name", &R::by_name), F("maybe", &R::maybe, kOmitEmpty),
                 F("absent_shown", &R::absent_shown), F("opt_int", &R::opt_int), F("tri", &R::tri),
                 F("tri_list", &R::tri_list, kOmitEmpty), F("raw", &R::raw, kOmitEmpty),
                 F("raw_null_shown", &R::raw_null_shown), F("written", &R::written),
                 F("written_omitted", &R::written_omitted, kOmitEmpty))

// The writer gives exactly the text of the document type for every shape a
// record can hold: the state record is written by it, and the page (and
// any test that reads it) must see the same bytes as before.
TEST(WriterTest, WritesTheTextOfTheDocumentType) {
  // Each case starts from a default record, so a mismatch points at the members that the case
  // changes.
  auto with = [](auto change) {
    Every e;
    change(e);
    return e;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<Every> cases = {
      Every{},
      with([](Every& e) { e.text = "plain text"; }),
      with([](Every& e) { e.text = "quote \" back \\ slash / and\ttab\nline\rret\bbs\ffeed"; }),
      with([](Every& e) { e.text = std::string("nul \0 and \x01 \x1f \x7f", 16); }),
      with([](Every& e) { e.text = "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 <b>&amp;</b>"; }),
      // Texts read eight bytes at a time: each byte to escape, or not plain
      // ASCII, after a whole word of plain ones, and words of plain ones only.
      with([](Every& e) { e.text = "16 plain bytes!!"; }),
      with([](Every& e) { e.text = "eight ok\"after!!"; }),
      with([](Every& e) { e.text = "eight ok\\after!!"; }),
      with([](Every& e) {
        // The literal is split because a hex escape takes in all hex digits that follow: unsplit,
        // the "af" of "after" would join \x01.
        e.text =
            "eight ok\x01"
            "after!!";
      }),
      with([](Every& e) {
        e.text =
            "eight ok\x1f"
            "after!!";
      }),
      with([](Every& e) {
        // 0x7f has no top bit and needs no escape, so it counts as plain; the later two-byte
        // character ends the plain run.
        e.text =
            "eight ok\x7f\x20"
            "eight okcaf\xc3\xa9 ok";
      }),
      with([](Every& e) { e.text = "eight okeight ok\xe2\x80\xa9 then eight ok\xff"; }),
      // Invalid UTF-8 of every kind: a lone continuation byte, a cut
      // sequence, an overlong form, a surrogate, a code point past U+10FFFF.
      with([](Every& e) { e.text = "bad \x80 end"; }),
      with([](Every& e) { e.text = "cut \xe2\x82"; }),
      with([](Every& e) { e.text = "overlong \xc0\xaf and \xe0\x80\xaf"; }),
      with([](Every& e) { e.text = "surrogate \xed\xa0\x80"; }),
      with([](Every& e) { e.text = "past \xf4\x90\x80\x80 and \xf5\x80\x80\x80"; }),
      with([](Every& e) {
        // Map keys pass through the same string routine as values, so invalid bytes are replaced
        // in both.
        e.lots = {{"j\xff", "g\xfe"}, {"a", "b"}};
      }),
      with([](Every& e) {
        e.base = {"base id", 7};
        e.flag = true;
        e.shown = true;
        // The longest integers, 20 characters each with the sign counted, must fit the 24-byte
        // buffer.
        e.big = std::numeric_limits<std::int64_t>::min();
        e.ubig = std::numeric_limits<std::uint64_t>::max();
        e.small = 255;
        // Five bytes are not a multiple of three, so the base64 text ends in padding.
        e.salt = {0, 1, 2, 250, 251};
      }),
      with([](Every& e) { e.big = std::numeric_limits<std::int64_t>::max(); }),
      with([](Every& e) { e.real = 0.1; }),
      with([](Every& e) { e.real = -0.0; }),
      with([](Every& e) { e.real = 1.0; }),
      with([](Every& e) { e.real = 123456789.125; }),
      with([](Every& e) { e.real = 1e21; }),
      with([](Every& e) { e.real = 1.5e-7; }),
      with([](Every& e) { e.real = 2.5e300; }),
      with([](Every& e) { e.real = nan; }),
      with([](Every& e) { e.real = -inf; }),
      with([](Every& e) { e.single = 3.14159f; }),
      with([](Every& e) {
        // Omission works on fields, not on elements: the empty string in the middle stays in the
        // array.
        e.list = {"a", "", "c"};
        e.leaves = {Leaf{"x", 0}, Leaf{"y", 2.5}};
        e.by_name = {{"k", Leaf{"v", 1}}};
        e.maybe = Leaf{"m", 0};
        e.absent_shown = Leaf{};
        // A set optional holding zero is written as 0, not null.
        e.opt_int = 0;
      }),
      with([](Every& e) { e.tri = Tri<std::string>::Null(); }),
      with([](Every& e) { e.tri = std::string(); }),
      with([](Every& e) {
        e.tri = std::string("set");
        // Set but empty under kOmitEmpty, so the key is left out, whereas a null Tri under the
        // same flag is written as null.
        e.tri_list = std::vector<std::string>{};
      }),
      with([](Every& e) { e.tri_list = Tri<std::vector<std::string>>::Null(); }),
      with([](Every& e) { e.tri_list = std::vector<std::string>{"one"}; }),
      with([](Every& e) { e.raw = Value::parse(R"({"z":1,"a":[true,null,"\u00e9"]})"); }),
      with([](Every& e) { e.raw = std::string("just text \xff"); }),
      with([](Every& e) { e.raw_null_shown = Value::object(); }),
      // An object written beforehand, as the state record writes its
      // recent lots; "{}" counts as empty like the empty text.
      with([](Every& e) {
        // This text is later copied into the output as it stands, so it must already be compact
        // JSON.
        AppendCompact(e.written.text,
                      std::map<std::string, std::string>{{"b\"q", "caf\xc3\xa9"}, {"a", "<x>"}});
        e.written_omitted = e.written;
      }),
      with([](Every& e) { e.written_omitted.text = "{}"; }),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string written;
    // Needs a fresh string on each pass, as the writer never clears its target.
    AppendCompact(written, cases[i]);
    EXPECT_EQ(written, EncodeCompact(cases[i])) << "case " << i;
  }
}

TEST(WriterTest, AppendsToWhatIsThere) {
  std::string out = "data: ";
  AppendCompact(out, Leaf{"n", 0});
  EXPECT_EQ(out, R"(data: {"name":"n"})");
}

}  // namespace
}  // namespace vumo::json
