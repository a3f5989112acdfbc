/*
 * Checks the version comparison, the archive entry rules, the exact signed bytes and the refusals
 * of ReadManifest. The signature tests make fresh key pairs, sign a small release, then alter the
 * result and expect the one refusal code. Because each altered body keeps the old signature, it is
 * the signature check that must notice a changed field. The last test pins how the size limit
 * treats bytes after the value and bytes inside it.
 */
#include "app/update/manifest.hpp"

#include <gtest/gtest.h>

#include "app/update/test_release.hpp"
#include "crypto/encoding.hpp"

namespace vumo::app::update {
namespace {

using testing::Release;
using testing::TestKey;

// Has the 64 characters UsableFile asks for; no archive with this digest is needed, since nothing
// is downloaded here.
const std::string kDigest(64, 'a');

TEST(VersionTest, ComparesThreeNumbersPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true},
      {"v1.2.10", "1.2.9", true},
      {"1.2.10", "v1.2.9", true},
      {" 1.3.0\n", "1.2.99", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.9", "1.2.10", false},
      {"1.2.3", "1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {"1.2", "1.1.9", false},
      {"1.2.3.4", "1.2.3", false},
      {"1.2.4", "1.2", false},
      {"vv1.2.4", "1.2.3", false},
      {"1.2.x", "1.2.3", false},
      {"1.-2.4", "1.2.3", false},
      {"1..4", "1.2.3", false},
      {"", "1.2.3", false},
      {"1.2.4", "dev", false},
      {"1.2.4 beta", "1.2.3", false},
      {"99999999999999999999.0.0", "1.0.0", false},
  };
  // False stands both for "not newer" and for a text that does not parse. "1.2" against "1.1.9"
  // would win if a missing part counted as zero, so only the refusal makes it false. The 20-digit
  // major exceeds UINT64_MAX, about 1.8e19, and must be refused rather than wrapped to a smaller
  // number.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " > " + c.b);
    EXPECT_EQ(NewerVersion(c.a, c.b), c.newer);
  }
  // Asserted first, since dereferencing an empty optional on the next line would be undefined.
  ASSERT_TRUE(ParseVersion("v10.20.30"));
  EXPECT_EQ(*ParseVersion("v10.20.30"), (Version{10, 20, 30}));
}

TEST(ManifestTest, FileNamesAndEntriesThatCanBeUsed) {
  for (const char* good : {"vumo-1.2.3-linux-amd64.zip", "a", "v.1.zip"})
    EXPECT_TRUE(ValidFileName(good)) << good;
  // The explicit length 3 keeps the NUL inside the string; without it the text would end at "a"
  // and be a valid name. "a..b" shows that two dots are refused anywhere, not only as a path step.
  for (std::string bad : {std::string(), std::string("a/b.zip"), std::string("a\\b.zip"),
                          std::string("..zip"), std::string("a..b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidFileName(bad)) << bad;
  }
  EXPECT_TRUE(UsableFile({"u.zip", kDigest, 1}));
  // The upper bound itself is allowed, and upper-case digits pass.
  EXPECT_TRUE(UsableFile({"u.zip", std::string(64, 'F'), kMaxArchiveBytes}));
  EXPECT_FALSE(UsableFile({"u.zip", kDigest, 0}));
  EXPECT_FALSE(UsableFile({"u.zip", kDigest, kMaxArchiveBytes + 1}));
  EXPECT_FALSE(UsableFile({"u.zip", std::string(63, 'a'), 10}));
  EXPECT_FALSE(UsableFile({"../u.zip", kDigest, 10}));
}

// The signed form is what published manifests are signed over: it must not
// change without a new label.
TEST(ManifestTest, SignedBytesAreLengthPrefixedFieldsInPlatformOrder) {
  UpdateManifest m;
  m.version = "1.2.3";
  // Inserted with "z" first, while the expected bytes begin with "a", so the order must come from
  // the map's keys. The capital "C" shows that the digest is signed as written, without a change
  // of case.
  m.files["z"] = {"b", "C", 10};
  m.files["a"] = {"n", "d", 7};
  auto bytes = SignedBytes(m);
  ASSERT_TRUE(bytes.ok());
  // Builds the two-byte length with its high byte fixed at zero, which is enough for the short
  // fields here: "1.2.3" becomes 0, 5 and the five characters.
  auto lp = [](std::string s) { return std::string{char(0), char(s.size())} + s; };
  const std::string want = lp("vumo-update-v1") + lp("1.2.3") + lp("a") + lp("n") + lp("d") + lp("7") +
                           lp("z") + lp("b") + lp("C") + lp("10");
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want);
  // One byte more than a two-byte length can hold, 65,535, so there is no signed form at all.
  m.files["a"].name = std::string(65536, 'x');
  EXPECT_FALSE(SignedBytes(m).ok());
}

TEST(ManifestTest, OnlyAManifestSignedByTheKeyIsRead) {
  const TestKey key, other;
  const UpdateManifest release = Release("1.2.3", "linux-amd64", {"u.zip", kDigest, 1000});
  const UpdateManifest good = key.Sign(release);
  // Edits a copy of the signed manifest without signing again, so the signature still belongs to
  // the old content.
  auto changed = [&](auto change) {
    UpdateManifest m = good;
    change(m);
    return json::EncodeCompact(m);
  };
  // The cut signature fails on length: 64 bytes take 88 base64 characters, and the 40 that are
  // kept decode to 30 bytes.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  } cases[] = {
      {"signed by the key", json::EncodeCompact(good), true},
      {"with white space and more after the value", "  " + json::EncodeCompact(good) + "\n{garbage", true},
      {"unsigned", json::EncodeCompact(release), false},
      {"signed by another key", other.SignedText(release), false},
      {"another version", changed([](UpdateManifest& m) { m.version = "9.9.9"; }), false},
      {"another digest", changed([](UpdateManifest& m) { m.files["linux-amd64"].sha256[0] = 'b'; }), false},
      {"another size", changed([](UpdateManifest& m) { m.files["linux-amd64"].size = 1001; }), false},
      {"another name", changed([](UpdateManifest& m) { m.files["linux-amd64"].name = "v.zip"; }), false},
      {"another platform added", changed([](UpdateManifest& m) {
         m.files["x"] = {"x.zip", kDigest, 1};
       }),
       false},
      {"a platform taken away", changed([](UpdateManifest& m) { m.files.clear(); }), false},
      {"a signature that is not base64", changed([](UpdateManifest& m) { m.signature = "!!"; }), false},
      {"a signature cut short", changed([](UpdateManifest& m) { m.signature.resize(40); }), false},
      {"not an object", "[1,2]", false},
      {"not JSON", "<html>", false},
      {"a size of the wrong type",
       R"({"version":"1.2.3","files":{"linux-amd64":{"size":"10"}},"signature":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = ReadManifest(c.body, key.public_key);
    EXPECT_EQ(m.ok(), c.ok) << (m.ok() ? "" : m.error().text());
    if (m.ok()) {
      EXPECT_EQ(m->version, "1.2.3");
      EXPECT_EQ(m->files.at("linux-amd64"), (UpdateFile{"u.zip", kDigest, 1000}));
    } else {
      // Each kind of refusal shares this code, so callers need not tell bad JSON from a bad
      // signature.
      EXPECT_EQ(m.error().code(), "update_manifest_invalid");
    }
  }
  // No key compiled in: nothing verifies.
  auto keyless = ReadManifest(json::EncodeCompact(good), {});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().code(), "update_manifest_invalid");
}

TEST(ManifestTest, OnlyTheFirst64KiBAreRead) {
  const TestKey key;
  const std::string text = key.SignedText(Release("1.2.3", "linux-amd64", {"u.zip", kDigest, 1000}));
  // A value that ends within the first 65,536 bytes, whatever follows.
  std::string padded = text + std::string(kManifestBytes * 2, ' ');
  // The 131,072 blanks are beyond the limit in total, but the value is complete before the cut.
  EXPECT_TRUE(ReadManifest(padded, key.public_key).ok());
  // One that goes past them, with blanks inside it.
  std::string long_one = "{" + std::string(kManifestBytes, ' ') + text.substr(1);
  // The first 65,536 bytes hold the brace and 65,535 blanks, so the value never closes. The fields
  // and signature are the same as above, which leaves the limit as the only cause of refusal.
  auto m = ReadManifest(long_one, key.public_key);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), "update_manifest_invalid");
}

}  // namespace
}  // namespace vumo::app::update
