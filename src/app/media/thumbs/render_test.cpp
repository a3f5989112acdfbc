/*
 * Drives shareImage against real files in a share folder and checks the error codes, the cache
 * traffic and the pictures that come back. The fixture builds an app whose thumbnail cache is an
 * in-memory one with counters, so a test tells a cache hit from a render by its reads and writes.
 * A file has to be in the folder before it is asked for, because its size and mtime go into the
 * key. The key is also checked by itself, without an app.
 */
#include "app/media/thumbs/render.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "app/core/app.hpp"
#include "app/core/peer_fixture.hpp"
#include "app/media/codec/exif.hpp"
#include "app/media/codec/test_pictures.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "runtime/testing.hpp"

namespace vumo::app::media {
namespace {

namespace fs = std::filesystem;
namespace pic = media::testing;
using pic::At;
using pic::Jpeg;
using pic::kBlue;
using pic::kRed;
using pic::kWhite;
using pic::Near;
using pic::Pattern;
using pic::Photo;
using pic::Solid;

// A cache that counts what it is asked and keeps what it is given.
class CountingCache final : public ThumbCache {
 public:
  boost::asio::awaitable<void> Run(runtime::Context ctx) override {
    // Nothing sets this local event, so the wait can end only through ctx.
    runtime::Event never;
    (void)co_await never.Wait(ctx);
  }
  // The count goes up before the lookup, so misses are counted too. A hit is copied out while the
  // lock is held, because shareImage calls this on the app's workers.
  std::optional<Bytes> read(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++reads;
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  // The view belongs to the caller, so its bytes are copied. A second write under a key replaces
  // the first.
  void write(const std::string& key, ByteView jpeg) override {
    std::lock_guard lock(mu_);
    ++writes;
    kept_[key] = Bytes(jpeg.begin(), jpeg.end());
  }
  // Atomic because the tests load them without taking mu_.
  std::atomic<int> reads{0}, writes{0};

 private:
  std::mutex mu_;
  std::map<std::string, Bytes> kept_;
};

class ShareImageTest : public peertest::PeerAppTest {
 protected:
  void SetUp() override {
    PeerAppTest::SetUp();
    // Has to exist before Build: the wiring hands this same object to the app, so the counters the
    // tests read are the ones its requests move.
    cache_ = std::make_shared<CountingCache>();
    app_ = Build([this](Wiring& w) {
      w.thumbs = [this](App&) -> Result<std::shared_ptr<ThumbCache>> {
        return std::shared_ptr<ThumbCache>(cache_);
      };
    });
    ASSERT_TRUE(app_);
    // shareImage gets the Share as an argument and uses only its id (in the key) and its path (to
    // reach the files).
    share_.id = "0123456789abcdef0123456789abcdef";
    share_.name = "Photos";
    share_.path = Path("Photos");
    fs::create_directories(share_.path);
  }
  void Put(const std::string& rel, const Bytes& data) {
    const std::string p = share_.path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    WriteAll(p, std::string(data.begin(), data.end()));
  }
  // The default encoder has an empty path, which shareImage takes as having none, so videos are
  // refused.
  Result<Bytes> Ask(const std::string& path, const std::string& kind, videoEncoder enc = {}) {
    return runtime::testing::BlockOn(io_.executor(), shareImage(*app_, path, kind, share_, std::move(enc)));
  }

  std::shared_ptr<CountingCache> cache_;
  Share share_;
};

TEST_F(ShareImageTest, RequestsAreCheckedInOrder) {
  Put("a.jpg", Photo(64, 48, kBlue));
  Put("png.jpg", pic::PngOf(Solid(30, 20, kRed)));  // the bytes tell the format
  Put("text.jpg", ToBytes("not a picture"));
  // The bytes are those of a good JPEG, so only the name can get it refused.
  Put("._a.jpg", Photo(64, 48, kBlue));
  Put("clip.mp4", ToBytes("video"));
  Put("notes.txt", ToBytes("text"));
  // The name passes as a picture; the look then refuses it because it is not a regular file.
  fs::create_directories(share_.path + "/folder.jpg");
  // Both links are refused, also the one that stays inside the share, because the look does not
  // follow the last element of the path.
  ASSERT_EQ(::symlink((share_.path + "/a.jpg").c_str(), (share_.path + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (share_.path + "/out.jpg").c_str()), 0);
  // Opening a pipe that has no writer would block; the look sees that it is not a regular file and
  // answers before any open.
  ASSERT_EQ(::mkfifo((share_.path + "/fifo.jpg").c_str(), 0600), 0);
  // Over 200 MiB (sparse): refused before it is opened for decoding.
  {
    const std::string big = share_.path + "/big.jpg";
    WriteAll(big, "");
    // The check is st_size > kMaxImageFile, so one byte more is the smallest size refused.
    ASSERT_EQ(::truncate(big.c_str(), kMaxImageFile + 1), 0);
  }
  const videoEncoder none;
  // A path that is not empty is enough to pass the name check; the failure comes only when the
  // program is run.
  const videoEncoder fake{"/nonexistent/ffmpeg", std::chrono::seconds(1), std::chrono::seconds(1)};
  struct Case {
    std::string path, kind;
    videoEncoder enc;
    std::string err;  // "" for a picture
  } cases[] = {
      {"a.jpg", "thumb", none, ""},
      {"A.jpg/", "preview", none, "share_entry_missing"},  // names are exact on this disk
      {"\\a.jpg\\", "preview", none, ""},
      {"png.jpg", "thumb", none, ""},
      {"text.jpg", "thumb", none, "image_unsupported"},
      {"a.jpg", "large", none, "share_request_invalid"},
      {"a.jpg", "", none, "share_request_invalid"},
      {"", "thumb", none, "share_request_invalid"},
      {"x/..", "thumb", none, "share_request_invalid"},
      {"../Photos/a.jpg", "thumb", none, "share_request_invalid"},
      {"._a.jpg", "thumb", none, "image_unsupported"},
      {"notes.txt", "thumb", none, "image_unsupported"},
      {"clip.mp4", "thumb", none, "image_unsupported"},       // no encoder
      {"missing.mp4", "thumb", none, "image_unsupported"},    // ... asked before the file is looked at
      {"clip.mp4", "preview", fake, "image_unsupported"},     // never a preview
      {"missing.mp4", "thumb", fake, "share_entry_missing"},  // with one, the file is looked at
      {"clip.mp4", "thumb", fake, "image_unsupported"},       // and the encoder fails
      {"missing.jpg", "thumb", none, "share_entry_missing"},
      {"folder.jpg", "thumb", none, "share_entry_missing"},
      {"link.jpg", "thumb", none, "share_entry_missing"},
      {"out.jpg", "thumb", none, "share_entry_missing"},
      {"fifo.jpg", "thumb", none, "share_entry_missing"},
      {"big.jpg", "thumb", none, "image_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.kind);
    Result<Bytes> got = Ask(c.path, c.kind, c.enc);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(pic::Decode(*got).ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), c.err) << got.error().text();
    }
  }
  // Only requests let through to the cache reached it.
  EXPECT_EQ(cache_->reads.load(), 5);
}

TEST_F(ShareImageTest, AnAnswerInTheCacheNeedsNoSlot) {
  Put("a.jpg", Photo(640, 480, kBlue));
  // shareImage sets this only after a request has passed its checks, just before it reads the
  // cache.
  EXPECT_EQ(app_->imageAskedAt.load(), 0);
  Result<Bytes> first = Ask("a.jpg", "thumb");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_NE(app_->imageAskedAt.load(), 0);
  EXPECT_EQ(cache_->writes.load(), 1);

  // Both render slots taken: the cached picture still comes, no new render.
  ASSERT_TRUE(app_->imageSlots().TryAcquire());
  ASSERT_TRUE(app_->imageSlots().TryAcquire());
  // A request that went on to render would wait here for a slot that nobody gives back, so getting
  // an answer at all shows that the cache is read first.
  Result<Bytes> again = Ask("a.jpg", "thumb");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache_->writes.load(), 1);
  // Taken by hand, so given back by hand; the next request has to render and needs a slot.
  app_->imageSlots().Release();
  app_->imageSlots().Release();

  // A changed file has a new key, and is rendered anew.
  Put("a.jpg", Photo(640, 480, kRed));
  ::utimensat(AT_FDCWD, (share_.path + "/a.jpg").c_str(), nullptr, 0);
  // The new mtime changes the key, so this read misses. The blue picture stays in the cache under
  // its old key.
  Result<Bytes> changed = Ask("a.jpg", "thumb");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(cache_->writes.load(), 2);
  Result<Image> img = pic::Decode(*changed);
  ASSERT_TRUE(img.ok());
  // Red shows that the new content was rendered; JPEG is lossy, so the colour is compared with
  // Near and not exactly.
  EXPECT_TRUE(Near(At(*img, 10, 10), kRed));
}

TEST(ImageCacheKeyTest, TheKeyIsTheHashOfTheFileItsTimeAndTheKind) {
  struct stat st {};
  st.st_size = 12345;
  st.st_mtim.tv_sec = 1700000000;
  // Seconds and nanoseconds become one number: 1700000000 * 1000000000 + 123456789 =
  // 1700000000123456789.
  st.st_mtim.tv_nsec = 123456789;
  // SHA-256 of "s1|a/b.jpg|12345|1700000000123456789|thumb".
  const std::string key = imageCacheKey("s1", "a/b.jpg", st, "thumb");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, crypto::HexEncode(
                     crypto::Sha256Digest(std::string("s1|a/b.jpg|12345|1700000000123456789|thumb"))));
  // Without the kind in the text, a thumb and a preview of one file would share an entry.
  EXPECT_NE(imageCacheKey("s1", "a/b.jpg", st, "preview"), key);
}

}  // namespace
}  // namespace vumo::app::media
