/*
 * Stores the interface's password as a hash and later starts the serving instance from that file
 * and the environment. The two halves meet in the password file: setUIPassword writes it,
 * loadServerMode reads it back and refuses to go on without a well-formed line. serveHeadless
 * checks for an answering instance, loads the settings, takes the lock on the data root and hands
 * all of it to serveWith.
 */
#include "headless.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "app/common/instance_lock.hpp"
#include "app/store/jsonfile.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "launch.hpp"
#include "ui/password.hpp"

namespace vumo::cmd {
namespace {

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a clean absolute path lies in (or is) a clean absolute root.
bool Inside(const std::string& path, const std::string& root) {
  // "/" needs its own case: the test below would look for a slash at index 1, and "/srv" has an
  // "s" there.
  if (root == "/") return true;
  // The slash after the root keeps siblings out: with the root "/data/share", "/data/shared" has a
  // "d" at index 11 and is refused.
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Echo switched off on the terminal of standard input for as long as this
// lives. An interrupt meanwhile puts the terminal back before the process
// ends, so the shell is not left without echo.
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The saved settings and the handlers are in place before echo goes off, so a signal at any
    // point after that finds what it needs to put the terminal back.
    active_ = &saved_;
    struct sigaction sa {};
    sa.sa_handler = &EchoOff::OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) Restore();
  }
  ~EchoOff() { Restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  // Static because a signal handler receives no object. Null means there is nothing to put back.
  static inline const termios* active_ = nullptr;

  // After the terminal is back, the default action is restored and the signal raised again, so the
  // process still ends by that signal. It stays blocked until this handler returns and takes
  // effect then.
  static void OnSignal(int sig) {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, active_);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  void Restore() {
    // Makes a second call harmless: after a failed tcsetattr in the constructor, or when input is
    // no terminal, the destructor finds active_ null and does nothing.
    if (active_ != &saved_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = nullptr;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }

  termios saved_{};
  struct sigaction old_[3]{};
};

Error PasswordMissing() { return Error("ui_password_missing", "run `vumo password` first"); }

}  // namespace

Status setUIPassword(const std::string& root, std::istream& in, std::ostream& out) {
  std::string line;
  std::getline(in, line);
  // The end of the input is no error (a last line without a line feed, or
  // nothing at all); a failing read is.
  if (in.bad()) return Error("password_read_failed", "cannot read standard input");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Hashing comes before any write, so a refused password creates no folder and leaves the old
  // file alone.
  auto hashed = ui::HashPassword(line);
  if (!hashed.ok()) return hashed.error();
  VUMO_TRY_STATUS(MakeDirs(root, 0700));
  VUMO_TRY_STATUS(app::writeFileAtomic(root + "/" + ui::kPasswordFile, *hashed + "\n"));
  out << kPasswordSaved << "\n";
  out.flush();
  return Ok();
}

Status PasswordCommand(const std::string& root, std::istream& in) {
  std::optional<EchoOff> quiet;
  // Compares addresses: only the real standard input touches the terminal. The optional builds the
  // guard in place, as it can be neither copied nor moved, and keeps it until the password is
  // stored.
  if (&in == &std::cin) quiet.emplace();
  return setUIPassword(root, in, std::cout);
}

Result<app::DemoConfig> loadDemo(const std::string& share_root) {
  app::DemoConfig demo;
  if (Env("VUMO_DEMO_INVITE") != "1") return demo;
  const Error invalid(
      "demo_share_invalid",
      "VUMO_DEMO_INVITE=1 needs VUMO_DEMO_SHARE, an existing absolute folder inside VUMO_SHARE_ROOT");
  const std::string folder = Env("VUMO_DEMO_SHARE");
  if (folder.empty() || folder.front() != '/' || !IsDir(folder)) return invalid;
  const std::string clean = CleanPath(folder);
  // Both sides are cleaned first, so "/srv/share/demo/../../elsewhere" is compared as
  // "/srv/elsewhere" and refused under "/srv/share".
  if (!share_root.empty() && !Inside(clean, CleanPath(share_root))) return invalid;
  demo.enabled = true;
  demo.share_path = clean;
  return demo;
}

Result<ServerMode> loadServerMode(const std::string& root) {
  ServerMode mode;
  std::ifstream f(root + "/" + ui::kPasswordFile, std::ios::binary);
  if (!f) return PasswordMissing();
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) return PasswordMissing();
  mode.password_hash = std::string(utf8::TrimSpace(text.str()));
  // An empty or damaged file ends up here and gives the same error as a missing one, since the
  // remedy is the same.
  if (!ui::parsePasswordHash(mode.password_hash).ok()) return PasswordMissing();
  mode.listen_addr = Env("VUMO_UI_ADDR");
  if (mode.listen_addr.empty()) mode.listen_addr = kDefaultServerAddr;
  const std::string share_root = Env("VUMO_SHARE_ROOT");
  if (!share_root.empty()) {
    if (share_root.front() != '/' || !IsDir(share_root)) return Error("share_root_invalid");
    mode.share_root = CleanPath(share_root);
  }
  auto demo = loadDemo(mode.share_root);
  if (!demo.ok()) return demo.error();
  mode.demo = *demo;
  return mode;
}

Status serveHeadless(const std::string& root, const std::string& exe, std::shared_ptr<applog::Logger> log) {
  if (findRunning(root)) return Error("already_running");
  auto mode = loadServerMode(root);
  if (!mode.ok()) return mode.error();
  // An instance that is starting or stopping holds the data root without
  // answering yet.
  auto lock = app::InstanceLock::TryAcquire(root);
  // Covers an instance that the probe above could not see. Settings are loaded before this point,
  // so a bad one fails without the lock ever being taken.
  if (!lock.ok()) return lock.error().is("already_running") ? Error("already_running") : lock.error();
  LaunchOptions opts;
  opts.command = "serve";
  opts.background = true;
  return serveWith(root, exe, *mode, std::move(log), opts, std::move(*lock));
}

}  // namespace vumo::cmd
