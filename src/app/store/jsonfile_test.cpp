#include "app/store/jsonfile.hpp"

#include <gtest/gtest.h>

#include "app/common/test_tempdir.hpp"

namespace vumo::app {
namespace {

struct Sample {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
};
VUMO_JSON_FIELDS(Sample, json::F("name", &R::name), json::F("count", &R::count), json::F("flag", &R::flag))

class JsonFileTest : public testing::TempDirTest {};

TEST_F(JsonFileTest, AtomicWriteCreatesFoldersAndPrivateFile) {
  mode_t old = ::umask(022);
  std::string path = Path("a/b/store.json");
  ASSERT_TRUE(writeFileAtomic(path, "first").ok());
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));

  // A leftover temporary file with a wider mode is truncated and made private.
  WriteAll(path + ".tmp", "a much longer leftover content");
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(path, "second").ok());
  EXPECT_EQ(ReadAll(path), "second");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  ::umask(old);
}

TEST_F(JsonFileTest, FailedWriteLeavesTheOldFile) {
  std::string path = Path("store.json");
  ASSERT_TRUE(writeFileAtomic(path, "old").ok());
  // The temporary file cannot be opened: a folder is in its place.
  ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
  auto st = writeFileAtomic(path, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "io_error");
  EXPECT_EQ(ReadAll(path), "old");

  // The rename fails: a non-empty folder is at the path.
  std::string dir = Path("taken");
  std::filesystem::create_directories(dir + "/inside");
  EXPECT_FALSE(writeFileAtomic(dir, "new").ok());
  EXPECT_TRUE(Exists(dir + "/inside"));

  // The folder cannot be created: a file is in its place.
  WriteAll(Path("file"), "x");
  EXPECT_FALSE(writeFileAtomic(Path("file/store.json"), "new").ok());
}

TEST_F(JsonFileTest, ReadFile) {
  auto missing = readFile(Path("none"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(readFile(dir_).ok());  // a folder is not a readable file
  WriteAll(Path("f"), std::string("a\0b", 3));
  auto got = readFile(Path("f"));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, std::string("a\0b", 3));
}

TEST_F(JsonFileTest, ReadJsonFileOverDefaults) {
  Sample s{"default", 5, true};
  auto found = readJSONFile(Path("none.json"), s);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(s.name, "default");

  WriteAll(Path("s.json"), R"({"count": 7, "unknown": [1, 2]})");
  found = readJSONFile(Path("s.json"), s);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(s.name, "default");  // absent: kept
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.flag);

  // Bad content is an error and leaves the destination as it was, even when
  // an earlier member decoded.
  for (const char* bad :
       {"", "{", "[1]", R"({"name": "x", "count": "7"})", R"({"name": "x", "count": 1.5})"}) {
    WriteAll(Path("bad.json"), bad);
    Sample before = s;
    auto r = readJSONFile(Path("bad.json"), s);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), "json_invalid") << bad;
    EXPECT_EQ(s.name, before.name) << bad;
    EXPECT_EQ(s.count, before.count) << bad;
  }
}

TEST_F(JsonFileTest, WriteJsonFileFormat) {
  Sample s{"<a & b>\xE2\x80\xA8", 3, false};
  ASSERT_TRUE(writeJSONFile(Path("s.json"), s).ok());
  const std::string text = ReadAll(Path("s.json"));
  EXPECT_EQ(text,
            "{\n  \"name\": \"\\u003ca \\u0026 b\\u003e\\u2028\",\n  \"count\": 3,\n  \"flag\": false\n}");
  Sample back;
  ASSERT_TRUE(readJSONFile(Path("s.json"), back).ok());
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.count, 3);
}

TEST(EscapeHtmlInJsonTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("plain")", R"("plain")"},        {R"("a<b>c&d")", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\xE2\x80\xA9\"", R"("\u2029")"}, {"\"\xE2\x80\xA7\"", "\"\xE2\x80\xA7\""},  // U+2027 stays
      {"\"\xE2\x80\"", "\"\xE2\x80\""},                                               // cut sequence stays
  };
  for (auto& c : cases) {
    std::string s = c.in;
    EscapeHtmlInJson(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

}  // namespace
}  // namespace vumo::app
