// The thumbnail of a 24-megapixel photo (6000 × 4000, a JPEG written here
// with camera-like detail) rendered as the owner renders it for "thumb",
// beside Debian's vipsthumbnail (libvips-tools) making a 320-pixel
// thumbnail of the same file: each in a process of its own, in interleaved
// rounds, with the median wall time and the peak resident memory of each and
// their ratios (goal: at most 1.0 × vipsthumbnail's time).
//
//   bench_thumbnail [rounds (default 7)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/media/codec/decode.hpp"
#include "app/media/codec/image.hpp"
#include "app/media/codec/picture.hpp"
#include "base/fsutil.hpp"
#include "bench_util.hpp"

extern char** environ;

namespace {

using namespace vumo;
using namespace vumo::app::media;
using bench::Clock;
using bench::Die;
using bench::Seconds;

const char* kProgram = "bench_thumbnail";

struct Run {
  double seconds;
  long peak_kib;
};

// The photo: smooth gradients with fine texture, so that the encoder has
// real detail to code (about 5 MB at quality 90).
Bytes Photo() {
  const int w = 6000, h = 4000;
  Image img = NewRGB(w, h);
  std::uint32_t x32 = 12345;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.pix.data() + static_cast<std::size_t>(y) * img.stride;
    for (int x = 0; x < w; ++x) {
      x32 ^= x32 << 13, x32 ^= x32 >> 17, x32 ^= x32 << 5;
      const int n = static_cast<int>(x32 & 31) - 16;
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + n, 0, 255));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + n, 0, 255));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(((x / 40 + y / 40) & 1) * 120 + 60 + n, 0, 255));
    }
  }
  Result<Bytes> jpeg = encodeJPEG(img, 90);
  if (!jpeg) Die(kProgram, "cannot encode the photo: " + jpeg.error().text());
  return *jpeg;
}

Run Waited(pid_t pid, Clock::time_point start) {
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) Die(kProgram, "wait4 failed");
  const double s = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(kProgram, "a render failed");
  return {s, ru.ru_maxrss};
}

// Our render, in a child of its own (so that its peak memory is its own).
Run Ours(const std::string& photo, const std::string& out) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die(kProgram, "fork failed");
  if (pid == 0) {
    const int fd = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
    Result<Bytes> jpeg = fd >= 0 ? renderImage(fd, *KindOf("thumb")) : Result<Bytes>(Error("open"));
    if (!jpeg) ::_exit(1);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = o >= 0 && ::write(o, jpeg->data(), jpeg->size()) == static_cast<ssize_t>(jpeg->size());
    ::_exit(ok ? 0 : 1);
  }
  return Waited(pid, start);
}

Run Vips(const std::string& tool, const std::string& photo, const std::string& out) {
  std::vector<std::string> args = {tool, photo, "-s", "320", "-o", out + "[Q=78]"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    Die(kProgram, "spawn failed");
  return Waited(pid, start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
long Most(const std::vector<long>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string vips = FindExecutable("vipsthumbnail", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (vips.empty()) Die(kProgram, "vipsthumbnail not found (Debian's libvips-tools)");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_thumbnail." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string photo = (dir / "photo.jpg").string();
  {
    const Bytes jpeg = Photo();
    const int fd = ::open(photo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size()))
      Die(kProgram, "write");
    ::close(fd);
    std::printf("photo: 6000x4000 JPEG, %.1f MB\n", static_cast<double>(jpeg.size()) / 1e6);
  }
  // One of each first, off the record (disk cache, dynamic loading).
  (void)Ours(photo, (dir / "ours.jpg").string());
  (void)Vips(vips, photo, (dir / "vips.jpg").string());
  std::vector<double> ours_s, vips_s;
  std::vector<long> ours_kib, vips_kib;
  for (int i = 0; i < rounds; ++i) {
    const Run a = Ours(photo, (dir / "ours.jpg").string());
    const Run b = Vips(vips, photo, (dir / "vips.jpg").string());
    ours_s.push_back(a.seconds), ours_kib.push_back(a.peak_kib);
    vips_s.push_back(b.seconds), vips_kib.push_back(b.peak_kib);
  }
  const double o = Median(ours_s), v = Median(vips_s);
  std::printf("thumb 320 (%d rounds, median):\n", rounds);
  std::printf("  vumo render      %7.1f ms   peak %6.1f MB\n", o * 1e3,
              static_cast<double>(Most(ours_kib)) / 1024);
  std::printf("  vipsthumbnail    %7.1f ms   peak %6.1f MB\n", v * 1e3,
              static_cast<double>(Most(vips_kib)) / 1024);
  std::printf("  time ratio %.2f (goal <= 1.00), memory ratio %.2f\n", o / v,
              static_cast<double>(Most(ours_kib)) / static_cast<double>(Most(vips_kib)));
  std::filesystem::remove_all(dir);
  return 0;
}
