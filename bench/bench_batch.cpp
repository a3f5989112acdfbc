// Many small files sent from one application object to another through a
// vumo-relay process on loopback, with the program's own scheduler, batch
// sender and batch receiver, beside `rsync -a` of the same tree over ssh to
// a private sshd on loopback, in the same run:
// - files per second of the transfer, from the queueing of the folder to
//   the last sender job "done" (each file verified and published by the
//   receiver by then);
// - files per second of rsync into an empty folder, and the ratio (goal: at
//   least 2).
// Options: --files N (default 10000), --kib K (file size, default 4).
// VUMO_RELAY_BIN runs another relay build. Without rsync, ssh-keygen or
// sshd the comparison is skipped and says why.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "app_pair.hpp"

namespace vumo {
namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr const char* kProgram = "bench_batch";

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

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die(kProgram, "no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

const char* Sshd() {
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/sshd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// A private sshd on a loopback port that takes one key for this user.
class PrivateSshd {
 public:
  explicit PrivateSshd(std::string dir) : dir_(std::move(dir)) {}
  ~PrivateSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Empty on success, else why not.
  std::string Start() {
    const char* sshd = Sshd();
    if (!sshd) return "no sshd";
    if (!Run(
            "command -v ssh-keygen >/dev/null && command -v rsync >/dev/null && command -v ssh >/dev/null")) {
      return "no rsync, ssh or ssh-keygen";
    }
    if (!Run("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host && ssh-keygen -q -t ed25519 -N '' -f " +
             dir_ + "/client && cp " + dir_ + "/client.pub " + dir_ + "/authorized_keys")) {
      return "ssh-keygen failed";
    }
    // sshd, as root, wants its privilege separation folder.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    port_ = FreePort();
    std::ofstream(dir_ + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host\nAuthorizedKeysFile "
        << dir_ << "/authorized_keys\nPidFile " << dir_ << "/sshd.pid\nStrictModes no\nUsePAM no\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "PermitRootLogin prohibit-password\nLogLevel ERROR\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string config = dir_ + "/sshd_config";
      ::execl(sshd, sshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!WaitFor([&] { return Accepts(port_); }, std::chrono::seconds(20))) return "sshd did not start";
    return "";
  }

  // The -e argument of rsync.
  std::string Shell() const {
    return "ssh -F /dev/null -p " + std::to_string(port_) + " -i " + dir_ +
           "/client -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
           "LogLevel=ERROR";
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

int Main(int argc, char** argv) {
  int files = 10000;
  std::size_t kib = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) kib = std::strtoul(argv[++i], nullptr, 10);
  }
  char tmpl[] = "/tmp/vumo-bench-batch-XXXXXX";
  if (!::mkdtemp(tmpl)) Die(kProgram, "mkdtemp");
  const std::string work = tmpl;
  const std::string tree = work + "/tree";
  MakeTree(tree, files, kib << 10);

  double vumo_secs = 0;
  {
    AppPair pair(kProgram);
    Device& a = pair.a();
    Device& b = pair.b();
    const auto t0 = Clock::now();
    Result<int> queued = runtime::testing::BlockOn(
        pair.io().executor(), a.app->engine().EnqueuePaths(b.app->identity().ID(), {tree}));
    if (!queued.ok()) Die(kProgram, "queue: " + queued.error().text());
    if (*queued != files) Die(kProgram, "queued " + std::to_string(*queued));
    // Counted in place: a copy of every job on each look would hold the job
    // store's lock long enough to slow what is measured.
    auto done = [&](Device& d) {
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
    auto poll = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return done(a);
    };
    if (!WaitFor(poll, std::chrono::seconds(3600))) Die(kProgram, "the files never arrived");
    vumo_secs = Seconds(Clock::now() - t0);
    if (!done(b)) Die(kProgram, "the receiver has not finished");
  }

  std::printf("files                     %d of %zu KiB\n", files, kib);
  std::printf("vumo through the relay    %.0f files/s (%.2f s)\n", files / vumo_secs, vumo_secs);
  {
    PrivateSshd sshd(work);
    const std::string why = sshd.Start();
    if (!why.empty()) {
      std::printf("rsync -a over ssh         not run: %s\n", why.c_str());
    } else {
      const std::string dest = work + "/rsync-dest";
      fs::create_directories(dest);
      const auto t0 = Clock::now();
      if (!Run("rsync -a -e '" + sshd.Shell() + "' " + tree + "/ " + UserName() + "@127.0.0.1:" + dest +
               "/")) {
        Die(kProgram, "rsync failed");
      }
      const double secs = Seconds(Clock::now() - t0);
      std::printf("rsync -a over ssh         %.0f files/s (%.2f s)\n", files / secs, secs);
      std::printf("vumo / rsync              %.2f (goal: at least 2)\n", secs / vumo_secs);
    }
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
