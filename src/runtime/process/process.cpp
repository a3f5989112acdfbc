#include "runtime/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vumo::runtime::process {
namespace {

using Steady = std::chrono::steady_clock;

// Descriptors the child's file actions copy from are moved above this, so
// that none of them is one of the child's 0 to 3 (a copy onto itself would
// keep its close-on-exec flag).
constexpr int kHighFd = 10;
// Without a process descriptor the child's end is looked for this often.
constexpr int kPollTickMs = 10;
// After the child has ended, what a stream still holds is read up to this
// much: a program it left behind may keep writing.
constexpr std::size_t kDrainLimit = 1 << 20;

std::string DefaultSearch() {
  const char* p = std::getenv("PATH");
  return p && *p ? p : "/usr/local/bin:/usr/bin:/bin";
}

Result<std::string> Resolve(const Command& cmd) {
  if (cmd.program.empty()) return Error("run_failed", "no program");
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string found = LookPath(cmd.program, cmd.search);
  if (found.empty()) return Error("run_failed", cmd.program + " not found");
  return found;
}

// A close-on-exec copy of fd numbered kHighFd or above.
Result<UniqueFd> Lift(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  if (high < 0) return Error("run_failed", std::string("dup: ") + std::strerror(errno));
  return UniqueFd(high);
}

void SetNonBlocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A pipe whose ends are both lifted; ours is made non-blocking.
struct Channel {
  UniqueFd ours;
  UniqueFd theirs;
};
Result<Channel> MakePipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("run_failed", std::string("pipe: ") + std::strerror(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rl = Lift(r.get());
  if (!rl) return rl.error();
  auto wl = Lift(w.get());
  if (!wl) return wl.error();
  Channel c;
  c.ours = child_reads ? std::move(*wl) : std::move(*rl);
  c.theirs = child_reads ? std::move(*rl) : std::move(*wl);
  SetNonBlocking(c.ours.get());
  return c;
}
// The input goes through a socket, not a pipe: a child that stops reading
// gives EPIPE on a send with MSG_NOSIGNAL instead of a signal that would end
// this process.
Result<Channel> MakeInputSocket() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error("run_failed", std::string("socketpair: ") + std::strerror(errno));
  }
  UniqueFd a(sv[0]), b(sv[1]);
  auto al = Lift(a.get());
  if (!al) return al.error();
  auto bl = Lift(b.get());
  if (!bl) return bl.error();
  (void)::shutdown(al->get(), SHUT_RD);
  (void)::shutdown(bl->get(), SHUT_WR);
  SetNonBlocking(al->get());
  return Channel{std::move(*al), std::move(*bl)};
}

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child's descriptors: 0, 1 and 2 from `stdio` (-1: /dev/null), 3 from
// fd3 when set, nothing else.
struct Plumbing {
  std::array<int, 3> stdio{-1, -1, -1};
  int fd3 = -1;
};

Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const Plumbing& p,
                    bool new_session) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int target = 0; target < 3; ++target) {
    if (p.stdio[target] >= 0) {
      posix_spawn_file_actions_adddup2(&files, p.stdio[target], target);
    } else {
      posix_spawn_file_actions_addopen(&files, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (p.fd3 >= 0) posix_spawn_file_actions_adddup2(&files, p.fd3, 3);
  posix_spawn_file_actions_addclosefrom_np(&files, p.fd3 >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling and mask in the child; a group of its own, so
  // that a kill at the deadline reaches what it started too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv = Argv(path, args);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("run_failed", path + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child and gives its status; -1 when it cannot be had (an
// ignored SIGCHLD reaps children by itself).
int Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

void FillStatus(int status, Finished& f) {
  if (status < 0) return;
  if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
}

int MillisUntil(Steady::time_point deadline, bool none) {
  if (none) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// One run in flight: the child, our ends of its streams, and what came.
class Running {
 public:
  Running(const Command& cmd, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : cmd_(cmd), pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) pidfd_.reset(static_cast<int>(pidfd));
    if (!in_.valid()) input_done_ = true;
  }

  Result<Finished> Wait() {
    const bool endless = cmd_.timeout == kNoDeadline;
    const auto deadline = endless ? Steady::time_point::max() : Steady::now() + cmd_.timeout;
    for (;;) {
      if (exited()) break;
      int wait = MillisUntil(deadline, endless);
      if (wait == 0) {
        kill();
        return Error("run_timeout", cmd_.program);
      }
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      if (pidfd_.valid()) fds[n++] = {pidfd_.get(), POLLIN, 0};
      if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
      if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
      if (in_.valid()) fds[n++] = {in_.get(), POLLOUT, 0};
      if (!pidfd_.valid() && (wait < 0 || wait > kPollTickMs)) wait = kPollTickMs;
      const int ready = ::poll(fds.data(), n, wait);
      if (ready < 0 && errno != EINTR) {
        kill();
        return Error("run_failed", std::string("poll: ") + std::strerror(errno));
      }
      if (ready <= 0) continue;
      if (in_.valid()) feed();
      if (err_.valid()) readErr(false);
      if (out_.valid()) {
        Status st = readOut(false);
        if (!st.ok()) {
          kill();
          return st.error();
        }
      }
    }
    // The child has ended: its last output is in the streams already.
    in_.reset();
    if (err_.valid()) readErr(true);
    Status st = out_.valid() ? readOut(true) : Ok();
    Finished f;
    FillStatus(status_, f);
    f.input_taken = input_done_ && input_off_ == (cmd_.input ? cmd_.input->size() : 0);
    f.err = std::move(err_text_);
    if (!st.ok()) return st.error();
    return f;
  }

 private:
  // Whether the child has ended; reaps it then.
  bool exited() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      reaped_ = true;
    } else if (r < 0 && errno != EINTR) {
      reaped_ = true;  // not ours to wait for any more
    }
    return reaped_;
  }

  // Kills the child's process group and reaps the child. The child is not
  // reaped before this, so its id (and the group's) cannot have been taken
  // by another process.
  void kill() {
    if (reaped_) return;
    (void)::kill(-pid_, SIGKILL);
    (void)::kill(pid_, SIGKILL);
    status_ = Reap(pid_);
    reaped_ = true;
  }

  void feed() {
    const ByteView input = *cmd_.input;
    while (input_off_ < input.size()) {
      const ssize_t n = ::send(in_.get(), input.data() + input_off_, input.size() - input_off_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input_off_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      in_.reset();  // the child closed its end
      return;
    }
    input_done_ = true;
    in_.reset();  // the end of the input
  }

  // Reads what the stream holds now; at_end: the child has ended, read up
  // to kDrainLimit more and close it.
  template <class Take>
  void readAll(UniqueFd& fd, bool at_end, Take take) {
    std::size_t drained = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
      if (n > 0) {
        if (!take(ByteView(buf_.data(), static_cast<std::size_t>(n)))) return;
        drained += static_cast<std::size_t>(n);
        if (at_end && drained >= kDrainLimit) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !at_end) return;
      break;  // end of stream, an error, or nothing more after the end
    }
    fd.reset();
  }

  void readErr(bool at_end) {
    readAll(err_, at_end, [&](ByteView piece) {
      const std::size_t room = cmd_.err_limit - std::min(cmd_.err_limit, err_text_.size());
      err_text_.append(AsChars(piece.first(std::min(room, piece.size()))));
      return true;
    });
  }

  Status readOut(bool at_end) {
    Status st = Ok();
    readAll(out_, at_end, [&](ByteView piece) {
      st = cmd_.out(piece);
      return st.ok();
    });
    if (!st.ok()) out_.reset();
    return st;
  }

  const Command& cmd_;
  const pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  bool reaped_ = false;
  int status_ = -1;
  bool input_done_ = false;
  std::size_t input_off_ = 0;
  std::string err_text_;
  std::array<std::uint8_t, 64 * 1024> buf_{};
};

void ReapInBackground(pid_t pid) {
  std::thread([pid] { (void)Reap(pid); }).detach();
}

}  // namespace

std::string LookPath(const std::string& name, const std::string& search) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  return FindExecutable(name, search.empty() ? DefaultSearch() : search);
}

Sink CappedString(std::string& into, std::size_t limit) {
  return [&into, limit](ByteView piece) -> Status {
    if (piece.size() > limit - std::min(limit, into.size())) return Error("run_output_too_large");
    into.append(AsChars(piece));
    return Ok();
  };
}

Result<Finished> Run(const Command& cmd) {
  auto path = Resolve(cmd);
  if (!path) return path.error();
  Plumbing p;
  Channel in, out, err;
  if (cmd.input) {
    auto c = MakeInputSocket();
    if (!c) return c.error();
    in = std::move(*c);
    p.stdio[0] = in.theirs.get();
  }
  if (cmd.out) {
    auto c = MakePipe(false);
    if (!c) return c.error();
    out = std::move(*c);
    p.stdio[1] = out.theirs.get();
  }
  if (cmd.err_limit > 0) {
    auto c = MakePipe(false);
    if (!c) return c.error();
    err = std::move(*c);
    p.stdio[2] = err.theirs.get();
  }
  UniqueFd fd3;
  if (cmd.fd3 >= 0) {
    auto lifted = Lift(cmd.fd3);
    if (!lifted) return lifted.error();
    fd3 = std::move(*lifted);
    p.fd3 = fd3.get();
  }
  auto pid = Spawn(*path, cmd.args, p, false);
  // The child has its copies now; ours would keep its streams open.
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();
  fd3.reset();
  if (!pid) return pid.error();
  Running run(cmd, *pid, std::move(in.ours), std::move(out.ours), std::move(err.ours));
  return run.Wait();
}

Status Launch(const Command& cmd, std::chrono::milliseconds grace) {
  auto path = Resolve(cmd);
  if (!path) return Error("launch_failed", path.error().detail());
  Plumbing p;
  UniqueFd fd3;
  if (cmd.fd3 >= 0) {
    auto lifted = Lift(cmd.fd3);
    if (!lifted) return Error("launch_failed", lifted.error().detail());
    fd3 = std::move(*lifted);
    p.fd3 = fd3.get();
  }
  auto pid = Spawn(*path, cmd.args, p, true);
  if (!pid) return Error("launch_failed", pid.error().detail());
  const auto until = Steady::now() + grace;
  while (grace.count() > 0) {
    int status = 0;
    const pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      if (WIFEXITED(status)) {
        return Error("launch_failed", *path + " exited with " + std::to_string(WEXITSTATUS(status)));
      }
      return Error("launch_failed", *path + " ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (got < 0 && errno != EINTR) return Ok();  // not ours to wait for any more
    if (Steady::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapInBackground(*pid);
  return Ok();
}

}  // namespace vumo::runtime::process
