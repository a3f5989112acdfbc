#pragma once
// Frames of videos, taken by an outside encoder (ffmpeg) when there is one:
// once to learn the video's length from what it prints, once to have it
// seek a little into the video and write one frame, scaled into 320 × 320,
// as JPEG. The encoder reads the already opened file as its descriptor 3
// ("/dev/fd/3"), never a path; it runs with a deadline and its output is
// capped. Every failure of this road is "image_unsupported" to the asker.
//
// The runs block for up to their deadlines: call them off the I/O threads.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::app::media {

inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::chrono::seconds kGrabTimeout{30};
// The most a frame may take.
inline constexpr std::size_t kFrameLimit = 4 * 1024 * 1024;
// What of the probe's standard error is read for the duration line.
inline constexpr std::size_t kProbeErrLimit = 256 * 1024;
// The frame is taken at a tenth of the duration, at most this far in.
inline constexpr double kMaxFrameSeconds = 30.0;
// The box the encoder scales the frame into.
inline constexpr int kFrameBox = 320;

// The encoder this program runs for frames, and how long each run may take.
struct videoEncoder {
  std::string path;  // "" without one (the program gives ffmpegBinary())
  std::chrono::milliseconds probe = kProbeTimeout;
  std::chrono::milliseconds grab = kGrabTimeout;
};

// Whether the name can have a thumbnail: a previewable picture, or a video
// while there is an encoder (ffmpegBinary()).
bool hasThumbnail(std::string_view name);

// A growable buffer with a limit: a write that would take its contents
// past the limit stores nothing and fails with "video_output_too_large".
class limitedBuffer {
 public:
  explicit limitedBuffer(std::size_t limit) : limit_(limit) {}
  Status write(ByteView piece);
  const Bytes& bytes() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  std::size_t limit_;
  Bytes data_;
};

// Given to the encoder before its input, in both runs: the file is read as
// one of the containers of the video names (mov for .mp4 .m4v .mov .3gp,
// matroska for .mkv .webm, avi, mpegts for .mts) and only from a file.
// Without them the encoder takes the format from the content, and a
// ".mp4" that is a playlist (HLS, concat) makes it open the paths or URLs
// the playlist names and return their pictures: files outside the share.
inline constexpr const char* kInputLimits[] = {"-protocol_whitelist", "file", "-format_whitelist",
                                               "mov,matroska,avi,mpegts"};

// Seconds with two decimals and a dot, whatever the locale ("2.50").
std::string frameTime(double seconds);
// The probe's arguments, and the grab's for a time formatted so.
std::vector<std::string> probeArgs();
std::vector<std::string> frameArgs(const std::string& time);

// The seconds of the first duration line in the encoder's messages, the
// text "Duration: " then hours, ":", 2 digits, ":", 2 digits and an
// optional fraction ("Duration: 00:01:05.25" is 65.25); 0 without one. Read
// by hand, in one pass: the messages quote the file's own metadata.
double parseDuration(std::string_view text);
// The video's length in seconds from the encoder's "Duration:" line; 0 when
// it cannot be had (a failed, killed or silent probe is no error). `path`
// only names the file in messages.
double videoDuration(int fd, const std::string& path, const videoEncoder& encoder);
// The encoder's JPEG of the frame at the time, or "image_unsupported"
// (failed or killed run, output over kFrameLimit, empty output).
Result<Bytes> videoFrame(int fd, const std::string& path, double seconds, const videoEncoder& encoder);
// A thumbnail of the video: its frame at min(duration / 10, 30 s), else at
// 0 when that failed at a later time, re-encoded as a thumbnail (quality 78,
// no orientation). "image_unsupported" without an encoder or on any failure.
Result<Bytes> renderVideoThumb(int fd, const std::string& path, const videoEncoder& encoder);

}  // namespace vumo::app::media
