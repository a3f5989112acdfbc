/*
 * Checks the name tests against a table of names, and the choice of encoder against a fake
 * "ffmpeg" in a temporary folder. The environment and the search path are passed in as arguments,
 * so the tests do not depend on the machine's own settings or on an installed encoder.
 */
#include "app/media/kinds.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/common/test_tempdir.hpp"

namespace vumo::app::media {
namespace {

TEST(KindsTest, TellsImagesAndVideosByName) {
  struct Case {
    std::string name;
    bool image;
    bool video;
  } cases[] = {
      {"a.jpg", true, false},
      {"A.JPEG", true, false},
      {"trip/Photo.Png", true, false},
      {"x.gif/", true, false},  // trailing separators left aside
      {"._a.jpg", false, false},
      {"trip/._a.mp4", false, false},
      {"._trip/a.jpg", true, false},  // only the last element counts
      {"a.jpg.txt", false, false},
      {"jpg", false, false},
      {"a.", false, false},
      {"clip.MOV", false, true},
      {"b.mp4", false, true},
      {"b.m4v", false, true},
      {"b.mkv", false, true},
      {"b.avi", false, true},
      {"b.webm", false, true},
      {"b.3gp", false, true},
      {"b.mts", false, true},
      {"b.webp", false, false},
      {"", false, false},
  };
  // Both tests run on each name, so an extension that slipped into the wrong table fails here too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPreviewable(c.name), c.image);
    EXPECT_EQ(IsVideo(c.name), c.video);
  }
}

class FfmpegTest : public testing::TempDirTest {};

TEST_F(FfmpegTest, ChoosesTheEncoder) {
  // The file is never run; its name and its mode bits are what the lookup goes by.
  WriteAll(Path("ffmpeg"), "#!/bin/sh\n");
  ::chmod(Path("ffmpeg").c_str(), 0755);
  // A folder that does not exist and an empty element come before dir_, so the lookup has to get
  // past both.
  const std::string search = "/nonexistent::" + dir_;
  EXPECT_EQ(findFfmpeg(nullptr, search.c_str()), Path("ffmpeg"));
  EXPECT_EQ(findFfmpeg("  ", search.c_str()), Path("ffmpeg"));
  EXPECT_EQ(findFfmpeg("off", search.c_str()), "");
  EXPECT_EQ(findFfmpeg(" off \t", search.c_str()), "");             // trimmed first
  EXPECT_EQ(findFfmpeg(" /opt/ff \n", search.c_str()), "/opt/ff");  // unchecked
  EXPECT_EQ(findFfmpeg("OFF", search.c_str()), "OFF");              // "off" only, as written
  EXPECT_EQ(findFfmpeg(nullptr, "/nonexistent"), "");
  ::chmod(Path("ffmpeg").c_str(), 0644);  // not executable: not an encoder
  EXPECT_EQ(findFfmpeg(nullptr, search.c_str()), "");
}

}  // namespace
}  // namespace vumo::app::media
