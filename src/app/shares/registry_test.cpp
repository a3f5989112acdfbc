/*
 * Runs the share registry against real folders in a temporary directory and checks both what its
 * methods return and what reaches the JSON file. Every test starts from an initialised, empty
 * registry whose clock stands still. Results are read back through Get and List, by parsing the
 * file directly, or by loading a second registry from the same file, which shows what was really
 * saved. Where a save should be skipped, the file's inode is compared before and after. The
 * loading tests write the file by hand, and the failed-save test blocks the folder the file lives
 * in.
 */
#include "app/shares/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace vumo::app::shares {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// The registries built here hold a clock that captures the fixture, so they must not outlive it.
// Members are destroyed in reverse order, which takes reg_ down before the now_ it reads.
class RegistryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = Path("shares.json");
    // The clock reads now_ at each call, so changing now_ in a test would also move the time of a
    // registry that is already built.
    reg_ = std::make_unique<Registry>(file_, [this] { return now_; });
    ASSERT_TRUE(reg_->Init().ok());
  }
  std::string Folder(const std::string& name) {
    const std::string p = Path(name);
    // Missing parents are created too and an existing folder is no error, so "data/Photos" needs
    // no step of its own for "data".
    fs::create_directories(p);
    return p;
  }
  // The file's records as they are on disk.
  std::vector<Share> OnDisk() {
    auto v = json::Parse(ReadAll(file_));
    EXPECT_TRUE(v.ok());
    std::vector<Share> out;
    EXPECT_TRUE(json::FromJson(*v, out).ok());
    return out;
  }
  // Comparing contents could not tell a skipped save from one that wrote the same records again;
  // the inode can, because a save replaces the file.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
  // Loads a second registry while reg_ stays alive. The two share nothing in memory, so whatever
  // the new one knows came from the file.
  std::unique_ptr<Registry> Reload() {
    auto r = std::make_unique<Registry>(file_, [this] { return now_; });
    EXPECT_TRUE(r->Init().ok());
    return r;
  }

  std::string file_;
  std::int64_t now_ = 1700000000;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, AddCleansThePathAndTheDevices) {
  const std::string photos = Folder("data/Photos");
  // The outer spaces go first, then the trailing slash. Of the devices, the empty one and the
  // second "a" are dropped, which leaves "a", "b" in the order given.
  auto s = reg_->Add("  " + photos + "/ ", {"a", "", "a", "b"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->path, photos);
  EXPECT_EQ(s->name, "Photos");
  EXPECT_EQ(s->vumos, (Ids{"a", "b"}));
  EXPECT_TRUE(s->writers.empty());
  EXPECT_EQ(s->created_at, now_);
  EXPECT_EQ(s->id.size(), 32u);
  EXPECT_EQ(s->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reg_->Get(s->id), *s);
  // Read and write for the owning user, nothing for group and others.
  EXPECT_EQ(Mode(file_), 0600u);
  EXPECT_EQ(OnDisk(), std::vector<Share>{*s});
  // Empty lists are written as arrays, never null.
  EXPECT_NE(ReadAll(file_).find("\"writers\": []"), std::string::npos);
}

TEST_F(RegistryTest, AddRefusesWhatIsNoFolder) {
  WriteAll(Path("file.txt"), "x");
  const std::string data = Folder("data");
  // symlink() does not look at its target, so creating the link succeeds even though "nowhere"
  // does not exist; only following it fails.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // The last entry passes its length of 2 so that the NUL byte and the "x" after it are kept.
  // Without the length the string would end at the NUL, leaving the plain path of an existing
  // folder, which Add accepts.
  for (const std::string& bad :
       {std::string("relative/path"), std::string(""), std::string("   "), Path("file.txt"), Path("missing"),
        Path("dangling"), data + std::string("\0x", 2)}) {
    SCOPED_TRACE(bad);
    auto s = reg_->Add(bad, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "share_path_invalid");
  }
  ASSERT_TRUE(reg_->Add(data, {}).ok());
  // Duplicates are judged on the cleaned path, so "/./" at the end does not make a new folder. Add
  // refuses here, where Grant would extend the share with the device.
  auto again = reg_->Add(data + "/./", {"x"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "share_duplicate");
  EXPECT_EQ(reg_->List().size(), 1u);
}

TEST_F(RegistryTest, NamesFromThePath) {
  const std::string long_name(90, 'n');
  const std::string folder = Folder(long_name);
  // The last element has 90 bytes, over the limit of 80. The name is then not that element cut
  // short but the first 80 bytes of the whole path.
  auto s = reg_->Add(folder, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->name, folder.substr(0, 80));

  // The root has no last element to take a name from, so the path itself serves as the name.
  auto root = reg_->Add("/", {});
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->name, "/");

  // A cut never splits a character: the 80th byte falls inside an "é".
  const std::size_t prefix = dir_.size() + 1;
  // The subtraction below is unsigned and would wrap round to a huge length if the prefix were
  // longer than 79 bytes.
  ASSERT_LT(prefix, 70u);
  // With a prefix of 30 bytes, 49 times "e" fills the path up to byte 79. The first "é" then takes
  // bytes 80 and 81, so a cut at 80 would leave half of it and the name ends at 79. The element
  // itself has 49 + 40 = 89 bytes, too long to be the name.
  std::string last(79 - prefix, 'e');
  for (int i = 0; i < 20; ++i) last += "\xc3\xa9";
  const std::string accented = Folder(last);
  auto s2 = reg_->Add(accented, {});
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(s2->name, accented.substr(0, 79));
  EXPECT_TRUE(utf8::Valid(s2->name));
}

// A folder shared through a link is kept as the folder the link leads to,
// so pointing the link elsewhere later changes nothing.
TEST_F(RegistryTest, ALinkedFolderIsKeptAsItsTarget) {
  const std::string real = Folder("real");
  ASSERT_EQ(::symlink(real.c_str(), Path("alias").c_str()), 0);
  auto s = reg_->Add(Path("alias"), {"a"});
  ASSERT_TRUE(s.ok());
  // Resolving the link also resolves links higher up in the path, and the temporary directory may
  // itself be reached through one, so the expected value is the canonical path.
  EXPECT_EQ(s->path, fs::canonical(real).string());
  // If the link's own path had been stored, the same folder could be shared a second time under
  // its real path.
  auto dup = reg_->Add(real, {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), "share_duplicate");
}

TEST_F(RegistryTest, UpdateRules) {
  auto s = reg_->Add(Folder("f"), {"a", "b"});
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* what;
    ShareUpdate change;
    const char* err;  // nullptr: accepted
    std::string name;
    Ids vumos, writers;
  };
  const std::string n81(81, 'x');
  // The rows run in order on one share, and each starts from what the rows before it left, so a
  // refused row expects the previous values. A field not named in a row is left unset and stays
  // unchanged. In "browsers drop a writer" the writers are "b", "a" and the browsers become "a",
  // "c", so "b" loses its write right as well. "x" as a writer is dropped without an error because
  // it may not browse.
  const Case cases[] = {
      {"trimmed name", {.name = "  Holiday  "}, nullptr, "Holiday", {"a", "b"}, {}},
      {"81 bytes", {.name = n81}, "share_name_invalid", "Holiday", {"a", "b"}, {}},
      {"blank", {.name = "   "}, "share_name_invalid", "Holiday", {"a", "b"}, {}},
      {"line feed", {.name = "a\nb"}, "share_name_invalid", "Holiday", {"a", "b"}, {}},
      {"carriage return", {.name = "a\rb"}, "share_name_invalid", "Holiday", {"a", "b"}, {}},
      {"writer not a browser", {.writers = Ids{"x"}}, nullptr, "Holiday", {"a", "b"}, {}},
      {"writers cleaned", {.writers = Ids{"b", "", "b", "a"}}, nullptr, "Holiday", {"a", "b"}, {"b", "a"}},
      {"browsers drop a writer", {.vumos = Ids{"a", "c"}}, nullptr, "Holiday", {"a", "c"}, {"a"}},
      {"nothing", {}, nullptr, "Holiday", {"a", "c"}, {"a"}},
      {"cleared", {.vumos = Ids{}}, nullptr, "Holiday", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = reg_->Update(s->id, c.change);
    if (c.err) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().code(), c.err);
    } else {
      ASSERT_TRUE(u.ok()) << u.error().text();
    }
    auto now = reg_->Get(s->id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, c.name);
    EXPECT_EQ(now->vumos, c.vumos);
    EXPECT_EQ(now->writers, c.writers);
    // Checked after refused rows too: a refusal must leave the file as it was, not just the
    // memory.
    EXPECT_EQ(OnDisk().front(), *now);
  }
  // A change that sets nothing still needs a known id.
  auto unknown = reg_->Update("nope", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "share_unknown");
}

TEST_F(RegistryTest, GrantAddsOrExtends) {
  const std::string f = Folder("g");
  auto first = reg_->Grant(f, "a");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->vumos, Ids{"a"});
  EXPECT_TRUE(first->writers.empty());

  // Makes "a" a writer so that the next Grant can show two things: existing writers are kept, and
  // the new device gets browsing only.
  ASSERT_TRUE(reg_->Update(first->id, {.writers = Ids{"a"}}).ok());
  // The trailing slash is cleaned away before the lookup, so this finds the share made above
  // instead of adding another.
  auto second = reg_->Grant(f + "/", "b");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->vumos, (Ids{"a", "b"}));
  EXPECT_EQ(second->writers, Ids{"a"});

  // Already allowed: returned as it is, the file is not written again (a
  // write would put a new file in place).
  const ino_t before = Inode(file_);
  auto third = reg_->Grant(f, "b");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(Inode(file_), before);

  auto bad = reg_->Grant(Path("missing"), "a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "share_path_invalid");
}

TEST_F(RegistryTest, ListIsSortedByLowerCasedNameAndVisibleToFilters) {
  // Added out of order on purpose. A plain byte-wise sort would put "Banana" first, since capitals
  // come before small letters, so only a sort that ignores case gives the expected list.
  auto c = reg_->Add(Folder("cherry"), {"x"});
  auto a = reg_->Add(Folder("apple"), {"y"});
  auto b = reg_->Add(Folder("Banana"), {"x", "y"});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  std::vector<std::string> names;
  for (const Share& s : reg_->List()) names.push_back(s.name);
  EXPECT_EQ(names, (Ids{"apple", "Banana", "cherry"}));
  names.clear();
  for (const Share& s : reg_->VisibleTo("x")) names.push_back(s.name);
  EXPECT_EQ(names, (Ids{"Banana", "cherry"}));
  EXPECT_TRUE(reg_->VisibleTo("").empty());
  // The file keeps the same order.
  names.clear();
  for (const Share& s : OnDisk()) names.push_back(s.name);
  EXPECT_EQ(names, (Ids{"apple", "Banana", "cherry"}));
}

TEST_F(RegistryTest, RemoveAndRemoveVumo) {
  auto a = reg_->Add(Folder("a"), {"d1", "d2"});
  auto b = reg_->Add(Folder("b"), {"d2"});
  ASSERT_TRUE(a.ok() && b.ok());
  // "d2" is now both browser and writer of the first share, so removing the device has to clear it
  // from both lists.
  ASSERT_TRUE(reg_->Update(a->id, {.writers = Ids{"d2"}}).ok());

  ASSERT_TRUE(reg_->RemoveVumo("d2").ok());
  EXPECT_EQ(reg_->Get(a->id)->vumos, Ids{"d1"});
  EXPECT_TRUE(reg_->Get(a->id)->writers.empty());
  // A share that loses its last device stays registered with an empty list.
  EXPECT_TRUE(reg_->Get(b->id)->vumos.empty());
  EXPECT_EQ(Reload()->Get(a->id)->vumos, Ids{"d1"});

  // Nothing to change: the file is not written.
  const ino_t before = Inode(file_);
  EXPECT_TRUE(reg_->RemoveVumo("d2").ok());
  EXPECT_EQ(Inode(file_), before);

  ASSERT_TRUE(reg_->Remove(b->id).ok());
  EXPECT_FALSE(reg_->Get(b->id));
  EXPECT_TRUE(fs::is_directory(Path("b")));  // the folder stays
  auto gone = reg_->Remove(b->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "share_unknown");
  EXPECT_EQ(Reload()->List().size(), 1u);
}

// A save that fails: Add and Update leave the registry as it was; Remove and
// RemoveVumo keep their change in memory. Every error is returned.
TEST_F(RegistryTest, FailedSaves) {
  // The store's folder is moved away and a file put in its place, which no
  // save can get past (not even root's).
  const std::string data = Path("data");
  fs::create_directories(data);
  // A registry of its own, with its file one folder deeper, so that this folder can be moved away
  // while the fixture's directory stays in place.
  Registry reg(data + "/shares.json");
  ASSERT_TRUE(reg.Init().ok());
  auto a = reg.Add(Folder("a"), {"d"});
  ASSERT_TRUE(a.ok());
  const std::string f = Folder("other");
  fs::rename(data, Path("data.away"));
  WriteAll(data, "in the way");

  EXPECT_FALSE(reg.Add(f, {}).ok());
  EXPECT_EQ(reg.List().size(), 1u);
  // The new name must not show in memory after the failed save, or the registry would answer with
  // a state that a restart loses.
  EXPECT_FALSE(reg.Update(a->id, {.name = "New"}).ok());
  EXPECT_EQ(reg.Get(a->id)->name, "a");
  // The removal counts at once even though it could not be saved: the device is out of the list in
  // memory.
  EXPECT_FALSE(reg.RemoveVumo("d").ok());
  EXPECT_TRUE(reg.Get(a->id)->vumos.empty());
  EXPECT_FALSE(reg.Remove(a->id).ok());
  EXPECT_FALSE(reg.Get(a->id));

  // The blocking file has to go first, because a folder cannot be renamed onto a file.
  fs::remove(data);
  fs::rename(Path("data.away"), data);
  Registry back(data + "/shares.json");
  ASSERT_TRUE(back.Init().ok());
  // The file still holds the last successful save, the Add, so a restart brings back both the
  // share and its device.
  EXPECT_EQ(back.Get(a->id)->vumos, Ids{"d"});
}

TEST_F(RegistryTest, LoadRepairs) {
  // Five records go in and two shares come out: the one without an id and the one with a relative
  // path are dropped, and the last "aaaa" replaces the first. The test creates none of these
  // folders, so loading does not depend on their existence.
  WriteAll(file_, R"([
    {"id": "aaaa", "name": "A", "path": "/data//A/", "vumos": ["x", "", "x", "y"], "writers": ["z", "y", "y"], "created_at": 5},
    {"id": "", "name": "no id", "path": "/data/B"},
    {"id": "cccc", "name": "relative", "path": "data/C"},
    {"id": "dddd", "name": "no lists", "path": "/data/D", "vumos": null, "unknown": 1},
    {"id": "aaaa", "name": "A again", "path": "/data/A2"}
  ])");
  auto r = Reload();
  auto list = r->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "aaaa");
  EXPECT_EQ(list[0].name, "A again");  // a later record with the same id wins
  EXPECT_EQ(list[0].path, "/data/A2");
  EXPECT_EQ(list[1].id, "dddd");
  // A list that is null or absent loads as empty, and the unknown field in that record is ignored.
  EXPECT_TRUE(list[1].vumos.empty());

  // The first "aaaa" record again, alone this time, since above its repaired form was hidden by
  // the later one. "z" is dropped from the writers because it is not among the browsers, and the
  // repeated "y" is kept once.
  WriteAll(
      file_,
      R"([{"id": "aaaa", "path": "/data//A/", "vumos": ["x", "", "x", "y"], "writers": ["z", "y", "y"]}])");
  auto one = Reload()->Get("aaaa");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path, "/data/A");
  EXPECT_EQ(one->vumos, (Ids{"x", "y"}));
  EXPECT_EQ(one->writers, Ids{"y"});
}

TEST_F(RegistryTest, LoadFailuresStopStartUp) {
  struct Case {
    const char* what;
    const char* text;
  };
  // A bad file has to fail Init. Starting empty instead would let the next save replace the stored
  // shares.
  const Case cases[] = {
      {"not JSON", "[{"},
      {"not a list", R"({"id": "a"})"},
      {"wrong type", R"([{"id": 5, "path": "/x"}])"},
      {"float time", R"([{"id": "a", "path": "/x", "created_at": 1.5}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(file_, c.text);
    Registry r(file_);
    EXPECT_FALSE(r.Init().ok());
  }
  // A missing file is an empty registry.
  fs::remove(file_);
  Registry r(file_);
  EXPECT_TRUE(r.Init().ok());
  EXPECT_TRUE(r.List().empty());
}

TEST_F(RegistryTest, ReadsAreCopies) {
  auto s = reg_->Add(Folder("c"), {"a"});
  ASSERT_TRUE(s.ok());
  auto copy = reg_->Get(s->id);
  // Changing what Get and List returned must not reach the registry's own records, which are
  // guarded by its mutex.
  copy->vumos.push_back("intruder");
  auto list = reg_->List();
  list.front().writers.push_back("intruder");
  EXPECT_EQ(reg_->Get(s->id)->vumos, Ids{"a"});
  EXPECT_TRUE(reg_->Get(s->id)->writers.empty());
}

}  // namespace
}  // namespace vumo::app::shares
