#include "desktop/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "install/launch.hpp"
#include "runtime/process/process.hpp"

namespace vumo::desktop {
namespace {

// The Chromium-family browsers an app window may use, in order of
// preference.
constexpr const char* kAppBrowsers[] = {
    "google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
    "chromium",      "chromium-browser",     "brave-browser",
};

// How long an opener (xdg-open, a browser) is watched after its start: one
// that ends with a failure within it could not show anything.
constexpr std::chrono::milliseconds kOpenerGrace{1500};

// A chooser waits for its user as long as that takes; other tools answer at
// once.
constexpr std::chrono::seconds kToolTimeout{10};
// What a chooser (a list of paths) or a tool may print.
constexpr std::size_t kToolOutputLimit = 4 << 20;

struct Ran {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
};

// Runs the program (an absolute path) with standard input and error on
// /dev/null, collects its standard output and waits for it, up to the
// time-out.
Result<Ran> RunWait(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
  Ran ran;
  runtime::process::Command c;
  c.program = program;
  c.args = args;
  c.out = runtime::process::CappedString(ran.out, kToolOutputLimit);
  c.err_limit = 0;
  c.timeout = timeout;
  auto done = runtime::process::Run(c);
  if (!done) return done.error();
  ran.exit_code = done->exit_code;
  return ran;
}

class LinuxDesktop final : public Desktop {
 public:
  explicit LinuxDesktop(LinuxOptions o) : opts_(std::move(o)) {
    if (opts_.path.empty()) {
      const char* p = std::getenv("PATH");
      opts_.path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
  }

  Result<std::vector<std::string>> PickFiles(const std::string& prompt) override {
    return pick(prompt, /*folders=*/false, /*many=*/true);
  }
  Result<std::vector<std::string>> PickFolders(const std::string& prompt) override {
    return pick(prompt, true, true);
  }
  Result<std::string> PickFolder(const std::string& prompt) override {
    auto got = pick(prompt, true, false);
    if (!got.ok()) return got.error();
    return got->empty() ? std::string() : got->front();
  }

  // Without a graphical session no browser can be shown; xdg-open would try
  // and give up, or start a text browser nobody sees.
  Status OpenURL(const std::string& target) override {
    if (!opts_.graphical) return Error("open_failed", "no graphical session");
    const std::string found = FindExecutable("xdg-open", opts_.path);
    if (found.empty()) return Error("open_failed", "xdg-open not found");
    auto st = install::LaunchChecked(found, {target}, kOpenerGrace);
    if (!st.ok()) return Error("open_failed", st.error().detail());
    return Ok();
  }

  // xdg-open cannot select an item: the folder that holds it is opened.
  Status Reveal(const std::string& path) override {
    std::filesystem::path p(path);
    std::string parent = p.has_relative_path() ? p.parent_path().string() : path;
    if (parent.empty()) parent = "/";
    return launch("xdg-open", {parent}, "open_failed");
  }

  Status Notify(const std::string& title, const std::string& body) override {
    // "--" so that a title starting with "-" is never read as an option.
    return launch("notify-send", {"--", title, body}, "notify_failed");
  }

  Status OpenAppWindow(const std::string& url, const std::string& profile) override {
    std::string browser;
    for (const char* name : kAppBrowsers) {
      browser = FindExecutable(name, opts_.path);
      if (!browser.empty()) break;
    }
    if (browser.empty()) return Error("no_app_browser");
    if (!opts_.graphical) return Error("open_failed", "no graphical session");
    std::error_code ec;
    const bool fresh = !std::filesystem::exists(profile, ec);
    std::filesystem::create_directories(profile, ec);
    if (ec || ::chmod(profile.c_str(), 0700) != 0) return Error("open_failed", "profile folder " + profile);
    // A browser that cannot reach a display gives up within moments.
    auto st = install::LaunchChecked(browser, AppArgs(url, profile, fresh), kOpenerGrace);
    if (!st.ok()) return Error("open_failed", st.error().detail());
    return Ok();
  }

  // The window of the profile's browser process is activated through the
  // window manager (wmctrl), when both are there.
  bool RaiseAppWindow(const std::string& profile) override {
    const int pid = LockedBrowserPID(profile);
    if (pid <= 0) return false;
    const std::string wmctrl = FindExecutable("wmctrl", opts_.path);
    if (wmctrl.empty()) return false;
    auto listed = RunWait(wmctrl, {"-l", "-p"}, kToolTimeout);
    if (!listed.ok() || listed->exit_code != 0) return false;
    // Lines: window id, desktop, process id, host, title.
    for (const std::string& line : SplitLines(listed->out)) {
      std::istringstream in(line);
      std::string id, desk;
      long owner = 0;
      if (!(in >> id >> desk >> owner) || owner != pid) continue;
      auto raised = RunWait(wmctrl, {"-i", "-a", id}, kToolTimeout);
      return raised.ok() && raised->exit_code == 0;
    }
    return false;
  }

 private:
  Status launch(const std::string& tool, const std::vector<std::string>& args, const char* code) {
    const std::string found = FindExecutable(tool, opts_.path);
    if (found.empty()) return Error(code, tool + " not found");
    auto st = install::Launch(found, args);
    if (!st.ok()) return Error(code, st.error().detail());
    return Ok();
  }

  // zenity when present, else kdialog. Both exit with 1 when the user
  // cancels; any other failure means no chooser could be shown.
  Result<std::vector<std::string>> pick(const std::string& prompt, bool folders, bool many) {
    if (!opts_.graphical) return Error("picker_unavailable", "no graphical session");
    std::string tool = FindExecutable("zenity", opts_.path);
    std::vector<std::string> args;
    if (!tool.empty()) {
      args = {"--file-selection", "--title=" + prompt};
      if (folders) args.push_back("--directory");
      if (many) args.insert(args.end(), {"--multiple", "--separator=\n"});
    } else if (!(tool = FindExecutable("kdialog", opts_.path)).empty()) {
      // kdialog chooses one folder at a time.
      args = {"--title", prompt};
      if (folders) {
        args.push_back("--getexistingdirectory");
      } else {
        args.push_back("--getopenfilename");
        if (many) args.insert(args.end(), {"--multiple", "--separate-output"});
      }
      const char* home = std::getenv("HOME");
      args.push_back(home && *home ? home : "/");
    } else {
      return Error("picker_unavailable", "neither zenity nor kdialog");
    }
    auto ran = RunWait(tool, args, runtime::process::kNoDeadline);
    if (!ran.ok()) return Error("picker_unavailable", ran.error().detail());
    if (ran->exit_code == 1) return std::vector<std::string>{};
    if (ran->exit_code != 0) return Error("picker_unavailable", tool + " failed");
    std::vector<std::string> lines = SplitLines(ran->out);
    if (!many && lines.size() > 1) lines.resize(1);
    return lines;
  }

  LinuxOptions opts_;
};

// Appends one line in a single write, so records of several processes never
// mix.
Status AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return SysError("write", path, n < 0 ? err : EIO);
  return Ok();
}

class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(RecordingOptions o) : opts_(std::move(o)) {}

  Result<std::vector<std::string>> PickFiles(const std::string& prompt) override {
    return pick("pick-files", prompt);
  }
  Result<std::vector<std::string>> PickFolders(const std::string& prompt) override {
    return pick("pick-folders", prompt);
  }
  Result<std::string> PickFolder(const std::string& prompt) override {
    auto got = pick("pick-folder", prompt);
    if (!got.ok()) return got.error();
    return got->empty() ? std::string() : got->front();
  }
  Status OpenURL(const std::string& target) override {
    VUMO_TRY_STATUS(recorded(AppendLine(opts_.record, "open " + target), "open_failed"));
    if (opts_.no_browser) return Error("open_failed", "no browser");
    return Ok();
  }
  Status Reveal(const std::string& path) override {
    return recorded(AppendLine(opts_.record, "reveal " + path), "open_failed");
  }
  Status Notify(const std::string& title, const std::string& body) override {
    return recorded(AppendLine(opts_.record, "notify " + title + "\t" + body), "notify_failed");
  }
  Status OpenAppWindow(const std::string& url, const std::string& profile) override {
    if (!opts_.app_browser) return Error("no_app_browser");
    VUMO_TRY_STATUS(recorded(AppendLine(opts_.record, "app-window " + url + "\t" + profile), "open_failed"));
    if (opts_.no_browser) return Error("open_failed", "no browser");
    std::lock_guard lk(mu_);
    opened_.insert(profile);
    return Ok();
  }
  // Raises a window this double opened on the profile.
  bool RaiseAppWindow(const std::string& profile) override {
    if (!opts_.app_browser) return false;
    {
      std::lock_guard lk(mu_);
      if (!opened_.count(profile)) return false;
    }
    return AppendLine(opts_.record, "raise " + profile).ok();
  }

 private:
  static Status recorded(Status st, const char* code) {
    if (!st.ok()) return Error(code, st.error().detail());
    return Ok();
  }

  Result<std::vector<std::string>> pick(const std::string& kind, const std::string& prompt) {
    VUMO_TRY_STATUS(recorded(AppendLine(opts_.record, kind + " " + prompt), "picker_unavailable"));
    std::optional<std::string> answer = nextAnswer();
    if (!answer || *answer == "unavailable") return Error("picker_unavailable");
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < answer->size()) {
      std::size_t tab = answer->find('\t', start);
      if (tab == std::string::npos) tab = answer->size();
      if (tab > start) paths.push_back(answer->substr(start, tab - start));
      start = tab + 1;
    }
    if (kind == "pick-folder" && paths.size() > 1) paths.resize(1);
    return paths;
  }

  // The first line of the picks file, taken out of it.
  std::optional<std::string> nextAnswer() {
    std::lock_guard lk(mu_);
    if (opts_.picks.empty()) return std::nullopt;
    std::ifstream in(opts_.picks);
    if (!in) return std::nullopt;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    if (text.empty()) return std::nullopt;
    const std::size_t nl = text.find('\n');
    std::string first = text.substr(0, nl);
    const std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    std::ofstream out(opts_.picks, std::ios::trunc);
    out << rest;
    return first;
  }

  const RecordingOptions opts_;
  std::mutex mu_;
  std::set<std::string> opened_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view piece = utf8::TrimSpace(std::string_view(text).substr(start, nl - start));
    if (!piece.empty()) lines.emplace_back(piece);
    start = nl + 1;
  }
  return lines;
}

int LockedBrowserPID(const std::string& profile) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(profile + "/SingletonLock", ec).string();
  if (ec) return 0;
  const std::size_t dash = target.rfind('-');
  if (dash == std::string::npos) return 0;
  const std::string_view digits = std::string_view(target).substr(dash + 1);
  int pid = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  if (::kill(pid, 0) != 0 && errno != EPERM) return 0;
  return pid;
}

std::vector<std::string> AppArgs(const std::string& url, const std::string& profile, bool fresh) {
  std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + profile, "--no-first-run",
                                   "--no-default-browser-check"};
  if (fresh) {
    args.push_back("--window-size=" + std::to_string(kAppWindowWidth) + "," +
                   std::to_string(kAppWindowHeight));
  }
  return args;
}

std::shared_ptr<Desktop> NewLinuxDesktop(LinuxOptions options) {
  return std::make_shared<LinuxDesktop>(std::move(options));
}

std::shared_ptr<Desktop> NewRecordingDesktop(RecordingOptions options) {
  return std::make_shared<RecordingDesktop>(std::move(options));
}

std::shared_ptr<Desktop> System() {
  // Chosen again when the environment changed (tests switch the double on
  // and off); otherwise one object, so that the double remembers its
  // windows.
  static std::mutex mu;
  static std::shared_ptr<Desktop> current;
  static std::string key;
  const std::string record = Env(kRecordEnv);
  const std::string picks = Env(kPicksEnv);
  const bool app_browser = Env(kAppBrowserEnv) == "1";
  const bool no_browser = Env(kNoBrowserEnv) == "1";
  const std::string now = record + '\0' + picks + '\0' + (app_browser ? "1" : "0") + (no_browser ? "1" : "0");
  std::lock_guard lk(mu);
  if (!current || now != key) {
    key = now;
    if (!record.empty()) {
      current = NewRecordingDesktop({record, picks, app_browser, no_browser});
    } else {
      LinuxOptions o;
      o.graphical = !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();
      current = NewLinuxDesktop(std::move(o));
    }
  }
  return current;
}

}  // namespace vumo::desktop
