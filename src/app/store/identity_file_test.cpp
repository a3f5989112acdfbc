/*
 * Runs loadIdentity against real files in a temporary directory. The tests cover the first start,
 * which creates the file, later starts, which must read it without changing a byte, and failures,
 * after which whatever stood in the way must still be there.
 */
#include "app/store/identity_file.hpp"

#include <gtest/gtest.h>

#include "app/common/test_tempdir.hpp"
#include "crypto/encoding.hpp"

namespace vumo::app {
namespace {

class IdentityFileTest : public testing::TempDirTest {};

TEST_F(IdentityFileTest, CreatedOnceThenReloaded) {
  // With this mask a plain create would give 0755 and 0644, so the 0700 and 0600 checked below
  // must come from explicitly chosen modes.
  mode_t old = ::umask(022);
  std::string root = Path("root");
  auto first = loadIdentity(root);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string path = root + "/identity.json";
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  auto seeds = first->Seeds();
  const std::string bytes = ReadAll(path);
  EXPECT_EQ(bytes, "{\n  \"sign\": \"" + crypto::Base64Encode(seeds.sign) + "\",\n  \"kx\": \"" +
                       crypto::Base64Encode(seeds.kx) + "\"\n}");
  // A 32-byte seed is ten groups of three bytes and a rest of two, so base64 pads it to eleven
  // groups of four characters.
  EXPECT_EQ(crypto::Base64Encode(seeds.sign).size(), 44u);

  auto again = loadIdentity(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID(), first->ID());
  EXPECT_EQ(again->Card("x"), first->Card("x"));
  EXPECT_EQ(ReadAll(path), bytes);  // never rewritten

  // Without the file the next call is a first start again, so a new ID must come out even at the
  // same path.
  ASSERT_TRUE(std::filesystem::remove(path));
  auto fresh = loadIdentity(root);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->ID(), first->ID());
  ::umask(old);
}

TEST_F(IdentityFileTest, BadFileStopsAndIsLeftAlone) {
  const std::string good_seed = crypto::Base64Encode(Bytes(32, 7));
  // Text that cannot be decoded gives json_invalid; text that decodes to unusable seeds, such as
  // "AAAA" with its three bytes, gives identity_invalid.
  struct Case {
    const char* what;
    std::string content;
    const char* code;
  } cases[] = {
      {"empty", "", "json_invalid"},
      {"not json", "garbage", "json_invalid"},
      {"truncated", "{\n  \"sign\": \"" + good_seed, "json_invalid"},
      {"not base64", R"({"sign": "!!", "kx": "!!"})", "json_invalid"},
      {"short seed", R"({"sign": "AAAA", "kx": ")" + good_seed + "\"}", "identity_invalid"},
      {"missing kx", R"({"sign": ")" + good_seed + "\"}", "identity_invalid"},
      {"empty object", "{}", "identity_invalid"},
  };
  for (const auto& c : cases) {
    std::string root = Path(c.what);
    std::filesystem::create_directories(root);
    WriteAll(root + "/identity.json", c.content);
    auto id = loadIdentity(root);
    ASSERT_FALSE(id.ok()) << c.what;
    EXPECT_EQ(id.error().code(), c.code) << c.what;
    EXPECT_EQ(ReadAll(root + "/identity.json"), c.content) << c.what;
    // The error goes to the log: it must not quote the seeds.
    EXPECT_EQ(id.error().text().find(good_seed.substr(0, 8)), std::string::npos) << id.error().text();
  }

  // Unreadable: a folder in the file's place.
  std::string root = Path("folder");
  std::filesystem::create_directories(root + "/identity.json");
  auto id = loadIdentity(root);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().code(), "io_error");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/identity.json"));
}

TEST_F(IdentityFileTest, FailedWriteStopsStartUp) {
  // The data root is a file: nothing can be created inside it.
  WriteAll(Path("root"), "x");
  // Only the failure is checked, not its code; the file in the way must survive.
  auto id = loadIdentity(Path("root"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(ReadAll(Path("root")), "x");
}

}  // namespace
}  // namespace vumo::app
