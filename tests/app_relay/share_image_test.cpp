// Pictures of a share through a share session between two application
// objects and a vumo-relay process, with the owner's own "image" operation:
// B asks A's share for the thumbnail and the preview of a 4000 × 3000 photo
// whose EXIF orientation is 6 and gets JPEGs of 240 × 320 and 1200 × 1600;
// a file that is no picture, and a folder, give the owner's codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/app.hpp"
#include "app/media/codec/test_pictures.hpp"
#include "app/media/thumbs/render.hpp"
#include "app/shares/registry.hpp"
#include "app/shares/remote.hpp"
#include "app/shares/sessions.hpp"
#include "transfer_fixture.hpp"

namespace vumo {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;
namespace pic = app::media::testing;
namespace shares = app::shares;

class AppShareImageTest : public TransferFixture {
 protected:
  Device& MakeSharing(const std::string& name) {
    return MakeDevice(name, {}, {}, [](app::Wiring& w) {
      w.shares = [](app::App& a) { return shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
      shares::ShareOps ops;
      ops.image = app::media::ImageOp({});
      shares::WireShareSessions(w, std::move(ops));
    });
  }
  Result<Bytes> Picture(const std::string& path, const std::string& kind) {
    return Block(
        shares::RemoteImage(*b_->app, runtime::Context::Background(), a_->id(), share_.id, path, kind));
  }

  Device* a_ = nullptr;
  Device* b_ = nullptr;
  app::Share share_;
};

TEST_F(AppShareImageTest, TheOwnerRendersThumbnailsAndPreviewsOfItsPhotos) {
  a_ = &MakeSharing("Alpha");
  b_ = &MakeSharing("Beta");
  Link(*a_, *b_);
  Start(*a_);
  Start(*b_);
  Acquaint(*a_, *b_);
  ASSERT_TRUE(Patiently([&] { return b_->app->vumoHas(a_->id(), "share"); }));
  const std::string dir = SourceDir() + "/Shared";
  fs::create_directories(dir + "/Trip");
  auto s = a_->app->shares().Add(dir, {b_->id()});
  ASSERT_TRUE(s.ok()) << s.error().text();
  share_ = *s;

  // A photo taken with the camera turned: its top-left corner is red, and
  // shows at the top right once turned.
  const app::media::Image photo = pic::Pattern(4000, 3000, [](int x, int y) {
    return x < 1000 && y < 1000 ? app::media::Rgb{220, 20, 30} : app::media::Rgb{20, 40, 220};
  });
  const Bytes jpeg = pic::WithExif(pic::Jpeg(photo, 85), pic::Tiff(6));
  std::string bytes(jpeg.begin(), jpeg.end());
  Source("Shared/Trip/IMG_0001.JPG", bytes, 1700000000000);
  Source("Shared/notes.jpg", "no picture here", 1700000000000);

  struct Case {
    const char* kind;
    int w, h;
  } cases[] = {{"thumb", 240, 320}, {"preview", 1200, 1600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Result<Bytes> got = Picture("Trip/IMG_0001.JPG", c.kind);
    ASSERT_TRUE(got.ok()) << got.error().text() << a_->Log();
    Result<app::media::Image> img = pic::Decode(*got);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    const app::media::Rgb corner = pic::At(*img, c.w - 5, 5), other = pic::At(*img, 5, c.h - 5);
    EXPECT_GT(corner.r, 150);
    EXPECT_LT(corner.b, 100);
    EXPECT_GT(other.b, 150);
    EXPECT_LT(other.r, 100);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"notes.jpg", "image_unsupported"},
      {"Trip", "image_unsupported"},  // not a picture's name
      {"Trip/missing.jpg", "share_entry_missing"},
  };
  for (const auto& [path, code] : refused) {
    Result<Bytes> got = Picture(path, "thumb");
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().code(), code) << path << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace vumo
