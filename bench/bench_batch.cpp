// Many small files sent from one application object to another through a
// vumo-relay process on loopback, with the program's own scheduler, batch
// sender and batch receiver, in one run of interleaved rounds (medians):
// - files per second, from the queueing of the folder to the last sender
//   job "done" (each file verified and published by the receiver by then),
//   against the cap that the relay's pacing sets: one offer per 1/30 s with
//   at most 64 files each;
// - CPU time per file of both devices (this process: both application
//   objects and their local servers, less the main thread, which only
//   watches for the end), and of the relay, a process of its own;
// - every round with fresh device folders, and none of them removed before
//   the last round: files deleted between rounds would make the file
//   system look past their freed inodes in the next round's allocations;
// - the same with a page open on each device: an event-stream reader in a
//   process of its own per device, reading every state record its server
//   sends; the extra CPU against the rounds without pages, and the bytes and
//   records each page received.
// Options: --files N (default 10000), --kib K (file size, default 4),
// --rounds R (default 5). VUMO_RELAY_BIN runs another relay build;
// VUMO_BENCH_DIR holds the folders (default /tmp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "app_pair.hpp"

namespace vumo {
namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr const char* kProgram = "bench_batch";
// The relay paces each device's envelopes to one every 1/30 s; a batch is
// one offer of at most 64 files.
constexpr double kPacingCap = 30.0 * 64;

// Writes n files of the size into 100-file subfolders of root.
void MakeTree(const std::string& root, int n, std::size_t size) {
  std::vector<char> block(size);
  std::uint32_t x = 777;
  for (int i = 0; i < n; ++i) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// CPU seconds of this process, less those of the calling thread.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  timespec self{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6 -
         (static_cast<double>(self.tv_sec) + static_cast<double>(self.tv_nsec) / 1e9);
}

// CPU seconds of another process so far (user and system).
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd,
  // utime the 14th and stime the 15th.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A page: a child process that reads the event stream of a local server
// until its stop pipe closes, then reports the bytes and state records it
// read. The child makes only system calls (the parent has threads).
class Page {
 public:
  Page(const std::string& addr, const std::string& token) {
    const std::size_t colon = addr.rfind(':');
    const int port = std::atoi(addr.c_str() + colon + 1);
    std::string request = "GET /api/events HTTP/1.1\r\nHost: " + addr + "\r\nX-Vumo-Token: " + token +
                          "\r\nAccept: text/event-stream\r\n\r\n";
    int stop[2], result[2];
    if (::pipe(stop) != 0 || ::pipe(result) != 0) Die(kProgram, "pipe");
    pid_ = ::fork();
    if (pid_ < 0) Die(kProgram, "fork");
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(result[0]);
      Child(port, request.data(), request.size(), stop[0], result[1]);
    }
    ::close(stop[0]);
    ::close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
  }
  // Ends the page; the bytes and state records it read.
  std::pair<long, long> End() {
    ::close(stop_);
    long got[2] = {0, 0};
    std::size_t n = 0;
    while (n < sizeof got) {
      ssize_t r = ::read(result_, reinterpret_cast<char*>(got) + n, sizeof got - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    ::close(result_);
    ::waitpid(pid_, nullptr, 0);
    return {got[0], got[1]};
  }

 private:
  [[noreturn]] static void Child(int port, const char* req, std::size_t req_len, int stop, int result) {
    long counts[2] = {0, 0};  // bytes, state records
    // Nothing else of the parent stays open here: another page's stop pipe
    // held open would never let that page end.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != stop && fd != result) ::close(fd);
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(s, req, req_len) == static_cast<ssize_t>(req_len)) {
      static char buf[1 << 16];
      static const char kMark[] = "event: state\n";
      std::size_t matched = 0;  // of kMark, across reads
      pollfd fds[2] = {{s, POLLIN, 0}, {stop, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) break;
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) break;
        counts[0] += n;
        for (ssize_t i = 0; i < n; ++i) {
          matched = buf[i] == kMark[matched] ? matched + 1 : (buf[i] == kMark[0] ? 1 : 0);
          if (matched == sizeof kMark - 1) {
            ++counts[1];
            matched = 0;
          }
        }
      }
    }
    (void)!::write(result, counts, sizeof counts);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int result_ = -1;
};

struct Round {
  double secs = 0;
  double cpu = 0;        // seconds of both devices
  double relay_cpu = 0;  // seconds of the relay
  double passes = 0;     // scheduler passes of the sender
  long page_bytes = 0;
  long page_records = 0;
};

Round Send(const std::string& tree, int files, bool pages, std::vector<std::string>& roots) {
  AppPair pair(kProgram);
  pair.KeepRootsIn(roots);
  Device& a = pair.a();
  Device& b = pair.b();
  pair.ServeUi(a);
  pair.ServeUi(b);
  std::vector<std::unique_ptr<Page>> open;
  if (pages) {
    open.push_back(std::make_unique<Page>(a.ui_addr, kBenchToken));
    open.push_back(std::make_unique<Page>(b.ui_addr, kBenchToken));
    // Each page has its first record before the send begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Counted in place: a copy of every job on each look would hold the job
  // store's lock long enough to slow what is measured.
  // While any job waits to go out the send is not over, and the store need
  // not be walked.
  auto done = [&](Device& d) {
    if (d.app->jobs().OutgoingWaiting() > 0) return false;
    int n = 0;
    std::string failed;
    d.app->jobs().ReadEach([&](const app::Job& j) {
      if (failed.empty() && (j.state == app::kJobFailed || j.state == app::kJobCanceled)) {
        failed = j.state + " " + j.error;
      }
      n += j.state == app::kJobDone ? 1 : 0;
    });
    if (!failed.empty()) Die(kProgram, d.name + ": job " + failed);
    return n == files;
  };
  Round r;
  const double cpu0 = CpuSeconds();
  const double relay0 = ProcessCpuSeconds(pair.relayPid());
  const std::uint64_t passes0 = a.app->engine().SchedulePasses();
  const auto t0 = Clock::now();
  Result<int> queued = runtime::testing::BlockOn(
      pair.io().executor(), a.app->engine().EnqueuePaths(b.app->identity().ID(), {tree}));
  if (!queued.ok()) Die(kProgram, "queue: " + queued.error().text());
  if (*queued != files) Die(kProgram, "queued " + std::to_string(*queued));
  auto poll = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done(a);
  };
  if (!WaitFor(poll, std::chrono::seconds(3600))) Die(kProgram, "the files never arrived");
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = CpuSeconds() - cpu0;
  r.relay_cpu = ProcessCpuSeconds(pair.relayPid()) - relay0;
  r.passes = static_cast<double>(a.app->engine().SchedulePasses() - passes0);
  if (!done(b)) Die(kProgram, "the receiver has not finished");
  for (auto& p : open) {
    auto [bytes, records] = p->End();
    r.page_bytes += bytes;
    r.page_records += records;
  }
  return r;
}

int Main(int argc, char** argv) {
  int files = 10000;
  std::size_t kib = 4;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) kib = std::strtoul(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string work = MakeBenchDir(kProgram, "vumo-bench-batch-");
  const std::string tree = work + "/tree";
  MakeTree(tree, files, kib << 10);

  std::vector<double> rate, cpu_ms, relay_ms, passes, rate_pages, cpu_ms_pages, page_kib, page_records;
  std::vector<std::string> roots;
  for (int r = 0; r < rounds; ++r) {
    // Interleaved, the order turned every round.
    for (int k = 0; k < 2; ++k) {
      const bool pages = (r + k) % 2 == 1;
      Round got = Send(tree, files, pages, roots);
      (pages ? rate_pages : rate).push_back(files / got.secs);
      (pages ? cpu_ms_pages : cpu_ms).push_back(got.cpu * 1000 / files);
      if (!pages) {
        relay_ms.push_back(got.relay_cpu * 1000 / files);
        passes.push_back(got.passes);
      }
      if (pages) {
        page_kib.push_back(static_cast<double>(got.page_bytes) / 2 / 1024);
        page_records.push_back(static_cast<double>(got.page_records) / 2);
      }
    }
  }

  const double files_s = Median(rate);
  const double per_file = Median(cpu_ms);
  const double per_file_pages = Median(cpu_ms_pages);
  std::printf("files                     %d of %zu KiB, medians of %d interleaved rounds\n", files, kib,
              rounds);
  std::printf("pacing cap                %.0f files/s (30 offers/s x 64 files)\n", kPacingCap);
  std::printf("through the relay         %.0f files/s, %.2f x cap (goal: at least 0.9)\n", files_s,
              files_s / kPacingCap);
  std::printf("CPU per file              %.3f ms, both devices (goal: at most 0.6)\n", per_file);
  std::printf("relay CPU per file        %.3f ms\n", Median(relay_ms));
  std::printf("scheduler passes          %.0f on the sender\n", Median(passes));
  std::printf(
      "with a page on each       %.0f files/s, %.3f ms CPU per file, %.2f x without pages (goal: at most "
      "1.10)\n",
      Median(rate_pages), per_file_pages, per_file_pages / per_file);
  std::printf("each page received        %.0f KiB in %.0f state records\n", Median(page_kib),
              Median(page_records));
  fs::remove_all(work);
  for (const std::string& root : roots) fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
