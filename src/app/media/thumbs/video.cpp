/*
 * Turns an open video file into a small JPEG by running an outside encoder on it and re-encoding
 * the frame it returns. renderVideoThumb leads: the probe's messages are parsed for a duration,
 * the duration gives a time, and the grab at that time sends its frame through a limitedBuffer.
 * Both runs read the same descriptor. A probe that yields nothing only moves the grab to 0, while
 * a grab that fails at 0 ends the request.
 */
#include "app/media/thumbs/video.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "app/media/codec/decode.hpp"
#include "app/media/kinds.hpp"
#include "runtime/process/process.hpp"

namespace vumo::app::media {
namespace {

// A thumbnail made from a frame: the frame fits the box already, so it is
// only re-encoded.
constexpr int kVideoThumbSide = 320;
constexpr int kVideoThumbQuality = 78;
// What of the grab's standard error is kept for the log.
constexpr std::size_t kGrabErrLimit = 4096;

// Gives 0 unless the whole text is one number in range. std::from_chars ignores the locale, so the
// dot is the decimal point everywhere.
double Number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// A plain comparison takes any byte, also the negative char values on which std::isdigit is
// undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at `at` (at most `most`).
std::size_t Digits(std::string_view s, std::size_t at, std::size_t most = std::string_view::npos) {
  // An `at` past the end gives 0, because the bound is tested before the character is read.
  std::size_t n = 0;
  while (at + n < s.size() && n < most && IsDigit(s[at + n])) ++n;
  return n;
}

// The duration line at `at` (just after "Duration: "): hours, ":", two
// digits, ":", two digits with an optional fraction; none when the text
// there is not of that form.
std::optional<double> DurationAt(std::string_view s, std::size_t at) {
  // For "00:01:05.25" at 0: h = 2, m_at = 3, s_at = 6, and s_end goes from 8 to 11 with the
  // fraction, which gives 0 + 60 + 5.25 = 65.25.
  const std::size_t h = Digits(s, at);
  if (h == 0 || at + h >= s.size() || s[at + h] != ':') return std::nullopt;
  const std::size_t m_at = at + h + 1;
  if (Digits(s, m_at, 2) != 2 || m_at + 2 >= s.size() || s[m_at + 2] != ':') return std::nullopt;
  const std::size_t s_at = m_at + 3;
  if (Digits(s, s_at, 2) != 2) return std::nullopt;
  std::size_t s_end = s_at + 2;
  // The dot counts only with a digit after it, so "05." is read as 5.
  if (s_end + 1 < s.size() && s[s_end] == '.' && IsDigit(s[s_end + 1])) s_end += 1 + Digits(s, s_end + 1);
  return Number(s.substr(at, h)) * 3600 + Number(s.substr(m_at, 2)) * 60 +
         Number(s.substr(s_at, s_end - s_at));
}

// Sets up what both runs share. The descriptor given as fd3 is the one the arguments name as
// "/dev/fd/3".
runtime::process::Command EncoderRun(const videoEncoder& encoder, int fd, std::vector<std::string> args) {
  runtime::process::Command c;
  c.program = encoder.path;
  c.args = std::move(args);
  c.fd3 = fd;
  return c;
}

}  // namespace

double parseDuration(std::string_view text) {
  static constexpr std::string_view kLabel = "Duration: ";
  // A label followed by something else, such as "N/A" or a title that quotes it, does not end the
  // search; it goes on from the next character.
  for (std::size_t at = text.find(kLabel); at != std::string_view::npos; at = text.find(kLabel, at + 1)) {
    if (const std::optional<double> d = DurationAt(text, at + kLabel.size())) return *d;
  }
  return 0;
}

bool hasThumbnail(std::string_view name) {
  return IsPreviewable(name) || (IsVideo(name) && !ffmpegBinary().empty());
}

Status limitedBuffer::write(ByteView piece) {
  // The room left is worked out by subtraction, which cannot wrap thanks to std::min, where adding
  // the two sizes could. With a limit of 5 and 3 bytes held there is room for 2, so a piece of 3
  // is refused whole.
  if (piece.size() > limit_ - std::min(limit_, data_.size())) return Error("video_output_too_large");
  data_.insert(data_.end(), piece.begin(), piece.end());
  return Ok();
}

std::string frameTime(double seconds) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  // A number too long for buf makes to_chars fail, and the time falls back to the start.
  return ec == std::errc() ? std::string(buf, end) : "0.00";
}

std::vector<std::string> probeArgs() {
  std::vector<std::string> args = {"-hide_banner", "-nostdin"};
  // ffmpeg applies options to the next file named, so the limits must come before "-i" to bind the
  // input.
  args.insert(args.end(), std::begin(kInputLimits), std::end(kInputLimits));
  args.insert(args.end(), {"-i", "/dev/fd/3"});
  return args;
}

std::vector<std::string> frameArgs(const std::string& time) {
  const std::string filter = "scale=" + std::to_string(kFrameBox) + ":" + std::to_string(kFrameBox) +
                             ":force_original_aspect_ratio=decrease";
  // "-ss" before "-i" seeks in the input instead of decoding everything up to that time.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", time};
  args.insert(args.end(), std::begin(kInputLimits), std::end(kInputLimits));
  args.insert(args.end(), {"-i", "/dev/fd/3", "-frames:v", "1", "-an", "-sn", "-vf", filter, "-f",
                           "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "pipe:1"});
  return args;
}

double videoDuration(int fd, const std::string& path, const videoEncoder& encoder) {
  (void)path;
  runtime::process::Command c = EncoderRun(encoder, fd, probeArgs());
  c.err_limit = kProbeErrLimit;
  c.timeout = encoder.probe;
  // The encoder ends with an error (no output named): only what it printed
  // counts.
  auto ran = runtime::process::Run(c);
  // 0 makes renderVideoThumb grab the frame at the start.
  if (!ran) return 0;
  return parseDuration(ran->err);
}

Result<Bytes> videoFrame(int fd, const std::string& path, double seconds, const videoEncoder& encoder) {
  limitedBuffer out(kFrameLimit);
  runtime::process::Command c = EncoderRun(encoder, fd, frameArgs(frameTime(seconds)));
  c.out = [&out](ByteView piece) { return out.write(piece); };
  c.err_limit = kGrabErrLimit;
  c.timeout = encoder.grab;
  auto ran = runtime::process::Run(c);
  if (!ran) return Error("image_unsupported", path + ": " + ran.error().text());
  // Output from a run that ended badly is dropped, even if a whole frame had arrived.
  if (!ran->ok()) return Error("image_unsupported", path + ": encoder failed: " + ran->err);
  if (out.bytes().empty()) return Error("image_unsupported", path + ": no frame");
  return out.take();
}

Result<Bytes> renderVideoThumb(int fd, const std::string& path, const videoEncoder& encoder) {
  if (encoder.path.empty()) return Error("image_unsupported", "no video encoder");
  // 20 s gives 2.0, two hours would give 720 and are cut to 30, and an unknown duration (0) gives
  // 0.
  const double t = std::min(videoDuration(fd, path, encoder) / 10, kMaxFrameSeconds);
  Result<Bytes> frame = videoFrame(fd, path, t, encoder);
  // At t = 0 a second run would only repeat the first, so it is made for later times only.
  if (!frame && t > 0) frame = videoFrame(fd, path, 0, encoder);
  if (!frame) return frame.error();
  MemoryStream in(*frame);
  // From here on a failure is final: a frame that does not decode is not grabbed again.
  Result<Image> img = decodeBounded(in);
  if (!img) return img.error();
  return encodeOriented(*img, kVideoThumbSide, 1, kVideoThumbQuality);
}

}  // namespace vumo::app::media
