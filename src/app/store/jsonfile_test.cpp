#include "app/store/jsonfile.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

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

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(JsonFileTest, AtomicWriteCreatesFoldersAndPrivateFile) {
  mode_t old = ::umask(022);
  std::string path = Path("a/b/store.json");
  ASSERT_TRUE(writeFileAtomic(path, "first").ok());
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(writeFileAtomic(path, "second").ok());
  EXPECT_EQ(ReadAll(path), "second");
  EXPECT_EQ(Mode(path), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(Entries(Path("a/b")), std::vector<std::string>{"store.json"});
  ::umask(old);
}

TEST_F(JsonFileTest, FailedWriteLeavesTheOldFile) {
  std::string path = Path("store.json");
  ASSERT_TRUE(writeFileAtomic(path, "old").ok());
  {
    // The temporary file cannot take the bytes.
    testing::ScopedWriteFailure failing;
    auto st = writeFileAtomic(path, "a new content");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "io_error");
  }
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"store.json"}) << "the failed write's file is gone";

  // The rename fails: a non-empty folder is at the path.
  std::string dir = Path("taken");
  std::filesystem::create_directories(dir + "/inside");
  EXPECT_FALSE(writeFileAtomic(dir, "new").ok());
  EXPECT_TRUE(Exists(dir + "/inside"));
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"store.json", "taken"}));

  // The folder cannot be created: a file is in its place.
  WriteAll(Path("file"), "x");
  EXPECT_FALSE(writeFileAtomic(Path("file/store.json"), "new").ok());
}

// A command-line launch may write a store while the running instance
// writes it too: each write lands whole and succeeds, and a reader only
// ever sees one whole content.
TEST_F(JsonFileTest, ConcurrentWritersNeverMixOrLose) {
  const std::string path = Path("settings.json");
  const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0}, torn_reads{0}, reads{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 300; ++i) {
      if (!writeFileAtomic(path, content).ok()) ++failed_writes;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      auto text = readFile(path);
      ++reads;
      if (!text.ok() || !text->has_value() || (**text != a && **text != b)) ++torn_reads;
    }
  });
  std::thread w1(writer, a), w2(writer, b);
  w1.join();
  w2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"settings.json"});
}

// What a crash or a killed writer leaves behind is cleared at start-up once
// it is old enough not to belong to a write still going on elsewhere.
TEST_F(JsonFileTest, StaleTemporaryFilesAreRemoved) {
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {"settings.json.tmp", true, true},         // the fixed name of earlier versions
      {"settings.json.tmp-Ab3dE9", true, true},  // a write's own name
      {"jobs.json.tmp-zzzzzz", true, true},
      {"settings.json.tmp-Ab3dE8", false, false},  // a write that may be going on
      {"settings.json", true, false},
      {"settings.json.tmp-short", true, false},
      {"notes.txt", true, false},
      {".tmp", true, false},
  };
  const std::time_t long_ago = std::time(nullptr) - 2 * kTempFileStale.count();
  for (const auto& c : cases) {
    WriteAll(Path(c.name), "x");
    if (c.old) {
      struct utimbuf t {
        long_ago, long_ago
      };
      ASSERT_EQ(::utime(Path(c.name).c_str(), &t), 0);
    }
  }
  // A folder or a link with such a name is not ours to delete.
  std::filesystem::create_directory(Path("dir.tmp"));
  std::filesystem::create_symlink(Path("notes.txt"), Path("link.tmp"));
  removeStaleTempFiles(dir_);
  for (const auto& c : cases) EXPECT_EQ(Exists(Path(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(Exists(Path("dir.tmp")));
  EXPECT_TRUE(Exists(Path("link.tmp")));
  removeStaleTempFiles(Path("missing"));  // no folder: nothing to do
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
