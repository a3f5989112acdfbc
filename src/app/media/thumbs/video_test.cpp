/*
 * Checks the parsing, the time format and the limited buffer directly, and the whole way to a
 * thumbnail through a shell script in the encoder's place. The script tells a probe from a grab by
 * the presence of "-ss", so a case gives one shell line for each run and then reads the script's
 * log to see which times were asked for. The script appends to that log, so it has to be removed
 * before each case. The last test uses the real ffmpeg and is skipped where there is none.
 */
#include "app/media/thumbs/video.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/common/test_tempdir.hpp"
#include "app/media/codec/test_pictures.hpp"
#include "base/fsutil.hpp"
#include "runtime/process/process.hpp"

namespace vumo::app::media {
namespace {

using namespace std::chrono_literals;

TEST(VideoTest, FrameTimesHaveTwoDecimalsAndADot) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.00"}, {2, "2.00"}, {2.5, "2.50"}, {30, "30.00"}, {1234.567, "1234.57"}, {0.004, "0.00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(frameTime(t), want) << t;
}

TEST(VideoTest, TheDurationLineIsReadByItsForm) {
  const std::string digits(300000, '7');  // metadata the file chose
  // Each malformed text breaks one part of the form: "0:1:05.00" has one digit for the minutes,
  // "00:00:4" one for the seconds, and "Duration:00" lacks the space that belongs to the label.
  // The long run of digits is not followed by ":", so the search moves on to the next label and
  // finds 3.
  const std::pair<std::string, double> cases[] = {
      {"Input #0, mov\n  Duration: 00:00:20.00, start: 0.000000, bitrate: 1 kb/s\n", 20},
      {"  Duration: 02:00:00.5, start", 7200.5},
      {"  Duration: 00:01:05, start", 65},
      {"  Duration: 123:04:05.25", 123 * 3600 + 4 * 60 + 5.25},
      {"  Duration: N/A, bitrate: N/A\n", 0},
      {"  Duration: 0:1:05.00\n  Duration: 00:00:09.00\n", 9},  // the first of the right form
      {"title: Duration: " + digits + "\n  Duration: 00:00:03.00", 3},
      {"  Duration: 00:00:4", 0},
      {"Duration:00:00:04.00", 0},
      {"", 0},
  };
  // Cut to 60 characters so that the case of 300000 digits does not flood a failure message.
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(parseDuration(text), want) << text.substr(0, 60);
}

TEST(VideoTest, TheBufferRefusesAWritePastItsLimit) {
  limitedBuffer b(5);
  EXPECT_TRUE(b.write(ToBytes("abc")).ok());
  // 3 bytes are held and 3 more would make 6, over the limit of 5.
  Status past = b.write(ToBytes("def"));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().code(), "video_output_too_large");
  EXPECT_EQ(b.bytes(), ToBytes("abc"));  // nothing of the refused write
  // A refusal does not close the buffer, and filling it to exactly its limit is allowed.
  EXPECT_TRUE(b.write(ToBytes("de")).ok());
  EXPECT_EQ(b.bytes(), ToBytes("abcde"));
}

// A fake encoder (a shell script) that logs each run's arguments, copies
// what it reads on descriptor 3, and then acts as the case says.
class FakeEncoderTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    video_ = Path("clip.mp4");
    // The script only copies these bytes, so they need not be a video; the test compares the copy
    // with them.
    WriteAll(video_, "not really a video, but the bytes the encoder must read");
    frame_ = Path("frame.jpg");
    // A real JPEG, because renderVideoThumb decodes what the grab prints. It has the size of a
    // 16:9 frame scaled into the 320 box.
    const Bytes jpeg = testing::Jpeg(testing::Solid(320, 180, {30, 160, 90}));
    WriteAll(frame_, std::string(jpeg.begin(), jpeg.end()));
  }

  // probe and grab are shell lines; the grab's time is in $T.
  videoEncoder Fake(const std::string& probe, const std::string& grab) {
    // Each call writes the script to the same path, so only the latest one is in force.
    const std::string script = Path("ffmpeg");
    // "$*" puts the arguments of a run on one line of the log. The loop leaves T empty for a
    // probe, as only the grab's arguments hold "-ss", and that picks the shell line to run. The
    // copy of descriptor 3 is overwritten by each run, so it shows the last one.
    WriteAll(script,
             "#!/bin/sh\n"
             "echo \"$*\" >> '" +
                 Path("log") +
                 "'\n"
                 "cat /dev/fd/3 > '" +
                 Path("fd3") +
                 "'\n"
                 "T=''\n"
                 "while [ $# -gt 0 ]; do [ \"$1\" = -ss ] && T=$2; shift; done\n"
                 "if [ -z \"$T\" ]; then " +
                 probe + "; else " + grab + "; fi\n");
    ::chmod(script.c_str(), 0755);
    // Short deadlines for the probe and the grab, so that the cases that hang end in seconds.
    return {script, 2s, 2s};
  }
  // Prints the duration line on standard error, as the encoder does.
  static std::string Says(const std::string& duration) {
    // The exit status is 1 because ffmpeg ends so when no output is named; videoDuration has to
    // read the message all the same.
    return "echo '  Duration: " + duration + ", start: 0.000000' >&2; exit 1";
  }
  std::string Frame() const { return "cat '" + frame_ + "'"; }

  Result<Bytes> Render(const videoEncoder& enc) {
    // Close-on-exec, so that the encoder gets the file through fd3 and not by inheriting this
    // number.
    const int fd = ::open(video_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // One descriptor serves the probe and the grabs, so it is closed only after the call.
    Result<Bytes> out = renderVideoThumb(fd, video_, enc);
    ::close(fd);
    return out;
  }
  // The "-ss" of each grab, in order.
  std::vector<std::string> Times() {
    std::vector<std::string> times;
    // Without a log no script has run, and the list stays empty.
    const std::string log = Exists(Path("log")) ? ReadAll(Path("log")) : "";
    for (std::size_t at = log.find("-ss "); at != std::string::npos; at = log.find("-ss ", at + 1)) {
      // Skips the 4 characters of "-ss " and reads up to the next space: "-ss 2.00
      // -protocol_whitelist" gives "2.00".
      times.push_back(log.substr(at + 4, log.find(' ', at + 4) - at - 4));
    }
    return times;
  }

  std::string video_, frame_;
};

TEST_F(FakeEncoderTest, TheFrameIsTakenATenthInAtMost30Seconds) {
  // `times` lists the expected grabs in order, so two entries mean a retry. In the hanging case
  // "exec" puts sleep in the shell's place, so the process killed at the deadline is sleep itself.
  // The flood of 3000000 zero bytes is far over kProbeErrLimit and holds no label, so the duration
  // is 0.
  struct Case {
    const char* what;
    std::string probe, grab;
    std::vector<std::string> times;
  } cases[] = {
      {"a 20 s clip", Says("00:00:20.00"), Frame(), {"2.00"}},
      {"a film of two hours", Says("02:00:00.00"), Frame(), {"30.00"}},
      {"a 25.5 s clip", Says("00:00:25.50"), Frame(), {"2.55"}},
      {"no duration: at 0, once", "echo 'Input #0' >&2; exit 1", Frame(), {"0.00"}},
      {"a grab at 30.00 that fails is tried at 0",
       Says("10:00:00.00"),
       "[ \"$T\" = 0.00 ] || exit 1; " + Frame(),
       {"30.00", "0.00"}},
      {"a probe that hangs is killed; the frame at 0", "exec sleep 1000", Frame(), {"0.00"}},
      {"a probe that floods its errors", "head -c 3000000 /dev/zero >&2; exit 1", Frame(), {"0.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("log").c_str());
    Result<Bytes> jpeg = Render(Fake(c.probe, c.grab));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    // Shows the tenth and the cap: 25.5 s gives 2.55, while two hours and ten hours both stop at
    // 30.00.
    EXPECT_EQ(Times(), c.times);
    Result<Image> img = testing::Decode(*jpeg);
    ASSERT_TRUE(img.ok()) << img.error().text();
    // The sides are those of the frame the script printed: it fits the box, so re-encoding keeps
    // its size.
    EXPECT_EQ(img->width, 320);
    EXPECT_EQ(img->height, 180);
    EXPECT_EQ(ReadAll(Path("fd3")), ReadAll(video_));  // the video came as descriptor 3
  }
  // The probe's and the grab's arguments, exactly.
  ::unlink(Path("log").c_str());
  ASSERT_TRUE(Render(Fake(Says("00:00:20.00"), Frame())).ok());
  // The probe's line comes first, then the grab's. The exact text also holds the input limits to
  // their place before "-i" in both runs.
  EXPECT_EQ(ReadAll(Path("log")),
            "-hide_banner -nostdin -protocol_whitelist file -format_whitelist mov,matroska,avi,mpegts -i "
            "/dev/fd/3\n"
            "-hide_banner -nostdin -loglevel error -ss 2.00 -protocol_whitelist file -format_whitelist "
            "mov,matroska,avi,mpegts -i /dev/fd/3 -frames:v 1 -an -sn -vf "
            "scale=320:320:force_original_aspect_ratio=decrease -f image2pipe -c:v mjpeg -q:v 5 pipe:1\n");
}

TEST_F(FakeEncoderTest, EveryFailureIsImageUnsupported) {
  // A grab that fails is tried again at 0; a frame that does not decode is
  // not grabbed again.
  const std::vector<std::string> retried = {"2.00", "0.00"}, once = {"2.00"};
  // 4194305 is 4 * 1024 * 1024 + 1, one byte over kFrameLimit. "exit 0" is a run that succeeds
  // without a frame, and the frame followed by "exit 1" is refused for its status alone. The text
  // "frame" gets through videoFrame and fails only in the decoder, after the point where a retry
  // is made.
  struct Case {
    const char* what;
    std::string grab;
    std::vector<std::string> times;
  } cases[] = {
      {"the grab fails", "exit 1", retried},
      {"the grab hangs and is killed", "exec sleep 1000", retried},
      {"the frame is over 4 MiB", "head -c 4194305 /dev/zero", retried},
      {"the output is empty", "exit 0", retried},
      {"the grab fails after its output", Frame() + "; exit 1", retried},
      {"the output is no picture", "echo 'frame'", once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("log").c_str());
    // 20 s puts the first grab at 2.00, which is later than 0 and so leaves room for the retry.
    Result<Bytes> out = Render(Fake(Says("00:00:20.00"), c.grab));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code(), "image_unsupported") << out.error().text();
    EXPECT_EQ(Times(), c.times);
  }
  // An encoder that is not there (VUMO_FFMPEG=OFF is such a path), and none.
  for (const std::string& path : {std::string("OFF"), Path("nowhere/ffmpeg"), std::string()}) {
    // The empty path is refused before any run; the other two name no program that can be started,
    // so the probe gives 0 and the grab fails.
    Result<Bytes> out = Render({path, 2s, 2s});
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().code(), "image_unsupported") << path;
  }
}

// With the real encoder, when this machine has one: a clip gets its frame;
// a ".mp4" that is a playlist naming a video outside gets nothing.
TEST_F(FakeEncoderTest, TheRealEncoderReadsOnlyTheFileItIsGiven) {
  const char* path_env = std::getenv("PATH");
  // getenv gives null when PATH is not set, and a string cannot be built from that.
  const std::string ffmpeg = FindExecutable("ffmpeg", path_env ? path_env : "");
  if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg on PATH";
  // Makes a 20 s test pattern at 5 frames a second. "-y" is needed because SetUp has already
  // written a file at video_. A failed ASSERT in here leaves only the lambda, not the test.
  auto make = [&](const std::string& out, const std::string& size) {
    runtime::process::Command c;
    c.program = ffmpeg;
    c.args = {"-hide_banner", "-loglevel", "error", "-y",
              "-f",           "lavfi",     "-i",    "testsrc=s=" + size + ":d=20:r=5",
              "-c:v",         "mpeg4",     out};
    auto ran = runtime::process::Run(c);
    ASSERT_TRUE(ran.ok() && ran->ok()) << (ran.ok() ? ran->err : ran.error().text());
  };
  make(video_, "160x90");
  // Only the path is given, so the default deadlines of 15 s and 30 s hold.
  Result<Bytes> jpeg = Render({ffmpeg});
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  Result<Image> img = testing::Decode(*jpeg);
  ASSERT_TRUE(img.ok()) << img.error().text();
  // The 160x90 clip is scaled up to fill the box: both sides double and keep their ratio.
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 180);

  // A good video in a container the limits allow, on the allowed "file" protocol, so it is the
  // playlist format that has to be refused.
  const std::string outside = Path("outside.ts");
  make(outside, "64x64");
  // Takes the clip's place under the same ".mp4" name, so IsVideo would still accept it and only
  // the content differs.
  WriteAll(video_,
           "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20.0,\nfile://" + outside + "\n#EXT-X-ENDLIST\n");
  Result<Bytes> refused = Render({ffmpeg});
  ASSERT_FALSE(refused.ok()) << "the playlist's video was read";
  EXPECT_EQ(refused.error().code(), "image_unsupported");
}

}  // namespace
}  // namespace vumo::app::media
