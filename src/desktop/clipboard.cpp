#include "desktop/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fsutil.hpp"

extern char** environ;

namespace vumo::desktop {
namespace {

using Steady = std::chrono::steady_clock;

// The milliseconds left until the deadline (0 once it has passed).
int MillisLeft(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
}

// Sends the whole input; false when the tool stopped taking it or the
// deadline passed first.
bool Feed(int fd, ByteView input, Steady::time_point deadline) {
  std::size_t off = 0;
  while (off < input.size()) {
    // A socket, not a pipe: a tool that stops reading gives EPIPE without a
    // signal that would end this process.
    const ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int wait = MillisLeft(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, wait);
  }
  return true;
}

// Waits for the child until the deadline; -1 when it had to be killed.
int Reap(pid_t pid, Steady::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Steady::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ToolClipboard final : public ClipboardWriter {
 public:
  explicit ToolClipboard(ClipboardOptions o) : opts_(std::move(o)) {
    if (opts_.path.empty()) {
      const char* p = std::getenv("PATH");
      opts_.path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
  }

  Status Write(std::string_view kind, std::string_view mime, ByteView data) override {
    if (kind == "image" && mime != "image/png" && mime != "image/jpeg") {
      return Error("clipboard_image_unsupported", std::string(mime));
    }
    std::string tried;
    for (const ClipboardCommand& cmd : ClipboardCommands(opts_.wayland, kind, mime)) {
      const std::string found = FindExecutable(cmd.tool, opts_.path);
      if (found.empty()) continue;
      Status st = RunWithInput(found, cmd.args, data, opts_.timeout);
      if (st.ok()) return Ok();
      tried += (tried.empty() ? "" : "; ") + cmd.tool + ": " + st.error().text();
    }
    return Error("clipboard_tool_missing", tried.empty() ? "no clipboard tool found" : tried);
  }

 private:
  ClipboardOptions opts_;
};

}  // namespace

std::vector<ClipboardCommand> ClipboardCommands(bool wayland, std::string_view kind, std::string_view mime) {
  std::vector<ClipboardCommand> out;
  if (kind == "image") {
    const std::string type(mime);
    if (wayland) out.push_back({"wl-copy", {"--type", type}});
    out.push_back({"xclip", {"-selection", "clipboard", "-t", type}});
    // xsel has no type option: it can only hold text.
    return out;
  }
  if (wayland) out.push_back({"wl-copy", {}});
  out.push_back({"xclip", {"-selection", "clipboard"}});
  out.push_back({"xsel", {"--clipboard", "--input"}});
  return out;
}

Status RunWithInput(const std::string& program, const std::vector<std::string>& args, ByteView input,
                    std::chrono::milliseconds timeout) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error("run_failed", std::strerror(errno));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, sv[1], 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process (the page's sockets, the listeners, the
  // stores) reaches the tool, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return Error("run_failed", program + ": " + std::strerror(rc));
  }
  const auto deadline = Steady::now() + timeout;
  const bool fed = Feed(sv[0], input, deadline);
  ::close(sv[0]);  // the end of the input
  const int status = Reap(pid, deadline);
  if (status < 0) return Error("tool_timeout", program);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("tool_failed", program);
  // A tool that ended well without taking the whole item holds a part of it.
  if (!fed) return Error("tool_failed", program + ": input not taken");
  return Ok();
}

std::shared_ptr<ClipboardWriter> NewClipboardWriter(ClipboardOptions options) {
  return std::make_shared<ToolClipboard>(std::move(options));
}

std::shared_ptr<ClipboardWriter> SystemClipboard() {
  ClipboardOptions o;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  o.wayland = wayland != nullptr && *wayland != '\0';
  return NewClipboardWriter(std::move(o));
}

}  // namespace vumo::desktop
