#include "app/common/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vumo::app {
namespace {

// U+FFFD in UTF-8, what an invalid byte becomes.
const std::string kRep = "\xEF\xBF\xBD";

struct Case {
  std::string in;
  std::string want;  // empty: refused with "name_invalid"
};

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

void ExpectClean(const Case& c, const Result<std::string>& got) {
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << Show(c.in) << " gave " << Show(*got);
    EXPECT_EQ(got.error().code(), "name_invalid");
  } else {
    ASSERT_TRUE(got.ok()) << Show(c.in) << " refused";
    EXPECT_EQ(*got, c.want) << Show(c.in);
  }
}

TEST(CleanSegmentTest, Table) {
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a<b>c.txt", "a_b_c.txt"},
      {"1:2\"3/4\\5|6?7*8", "1_2_3_4_5_6_7_8"},
      // C0, DEL and C1 controls; a tab is replaced before trimming, so it stays as "_".
      {"a\x01"
       "b\x7F"
       "c\xC2\x85"
       "d\xC2\x9F",
       "a_b_c_d_"},
      {"\tname", "_name"},
      {std::string("nul\0byte", 8), "nul_byte"},
      // No-break space inside a name is kept; at the ends it is white space.
      {"x\xC2\xA0y", "x\xC2\xA0y"},
      {"\xC2\xA0\xE3\x80\x80 middle \xE2\x80\x83", "middle"},
      {"notes. . ..", "notes"},
      {"  spaced  ", "spaced"},
      {".hidden", ".hidden"},
      {"...", ""},
      {"   ", ""},
      {" . ", ""},
      {"", ""},
      {".", ""},
      {"..", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), ""},
      // The limit counts bytes, not characters.
      {std::string(198, 'a') + "\xC3\xA9", std::string(198, 'a') + "\xC3\xA9"},
      {std::string(199, 'a') + "\xC3\xA9", ""},
      // Invalid UTF-8: every byte outside a well-formed sequence becomes U+FFFD.
      {"a\xFF"
       "b",
       "a" + kRep + "b"},
      {"\xC0\x80", kRep + kRep},                                 // overlong NUL
      {"\xED\xA0\x80", kRep + kRep + kRep},                      // surrogate
      {"\xF4\x90\x80\x80.x", kRep + kRep + kRep + kRep + ".x"},  // above U+10FFFF
      {"ab\xE2\x82", "ab" + kRep + kRep},                        // truncated sequence
      // The replacement grows the name; the limit applies to the result.
      {std::string(66, '\xFF'),
       [] {
         std::string s;
         for (int i = 0; i < 66; ++i) s += kRep;
         return s;
       }()},
      {std::string(67, '\xFF'), ""},
      // Reserved device names get a leading "_", matched on the part before the first dot.
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"AUX.", "_AUX"},
      {" prn ", "_prn"},
      {"NUL", "_NUL"},
      {"console.txt", "console.txt"},
      {"COM10", "COM10"},
      {"COM0", "COM0"},
      {"LPT", "LPT"},
      {"con .txt", "con .txt"},
  };
  for (const Case& c : cases) ExpectClean(c, cleanSegment(c.in));
}

TEST(SanitizeRelativePathTest, Table) {
  auto pieces = [](int n, const std::string& piece, const std::string& sep) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? sep : "") + piece;
    return s;
  };
  const Case cases[] = {
      {"dir\\sub//file", "dir/sub/file"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"docs/CON/aux.txt", "docs/_CON/_aux.txt"},
      {"a/\x01/b", "a/_/b"},
      {"d\xFF/f", "d" + kRep + "/f"},
      {"C:\\Windows\\win.ini", "C_/Windows/win.ini"},
      // Absolute paths come out relative.
      {"/etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\f", "server/share/f"},
      // Traversal: a ".." or "." piece, however dressed up, refuses the path.
      {"../etc/passwd", ""},
      {"a/../../b", ""},
      {"..\\..\\x", ""},
      {" ../x", ""},
      {".. /x", ""},
      {"a/./b", ""},
      {"a/.../b", ""},
      // One bad piece refuses the whole path.
      {"ok/" + std::string(201, 'a'), ""},
      {"", ""},
      {"///", ""},
      {"\\", ""},
      {pieces(64, "a", "/"), pieces(64, "a", "/")},
      {pieces(65, "a", "/"), ""},
      // 65 pieces of which only one is not empty.
      {"a" + std::string(64, '/'), ""},
      {"a" + std::string(63, '/'), "a"},
  };
  for (const Case& c : cases) ExpectClean(c, SanitizeRelativePath(c.in));
}

TEST(LastNameElementTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"DCIM/Camera/IMG_1.jpg", "IMG_1.jpg"},
      {"DCIM\\IMG_2.jpg", "IMG_2.jpg"},
      {"a\\b/c\\d.txt", "d.txt"},
      {"IMG_3.jpg", "IMG_3.jpg"},
      {"DCIM/", ""},
      {"\\", ""},
      {"", ""},
      {"../x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LastNameElement(in), want) << in;
}

TEST(ReservedDeviceNameTest, Table) {
  for (const char* name : {"CON", "con", "Con.txt", "LPT1.log", "com9", "aux.tar.gz", "PRN.", "nUl.x"}) {
    EXPECT_TRUE(IsReservedDeviceName(name)) << name;
  }
  for (const char* name : {"console", "COM10", "LPT0", "CO", "", ".con", "xcon", "con_"}) {
    EXPECT_FALSE(IsReservedDeviceName(name)) << name;
  }
}

TEST(DestDirTest, FolderNames) {
  struct Case {
    std::string dir;
    bool ok;
  };
  std::string deep64, deep65;
  for (int i = 0; i < 64; ++i) deep64 += (i ? "/d" : "d");
  deep65 = deep64 + "/d";
  const Case cases[] = {
      {"", true},
      {"Photos", true},
      {"Photos/2024", true},
      {"/Photos", false},
      {"Photos/", false},
      {"Photos//2024", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"dot.", false},
      {"blank ", false},
      {" lead", true},
      {deep64, true},
      {deep65, false},
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"aux", false},
      {"Aux.jpg", false},
      {"COM9", false},
      {"con", false},
      {"Con.txt", false},
      {"LPT1.log", false},
      {"COM10", true},
      {"auxiliary", true},
      {"console", true},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"a\xc2\xa0", true},   // U+00A0
      {std::string("a\0b", 3), false},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"caf\xc3\xa9", true},
      {"bad\xff", true},  // names only a folder that exists already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto got = CleanDestDir(c.dir);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(*got, c.dir);
    } else {
      EXPECT_EQ(got.error().code(), "dest_invalid");
    }
  }
}

}  // namespace
}  // namespace vumo::app
