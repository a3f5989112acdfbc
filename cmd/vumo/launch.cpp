/*
 * Decides what one start of the program becomes. Main parses the arguments, opens the data root
 * and the log, and passes on to run, which carries out a one-shot command or looks for an instance
 * that already serves the root. If one answers, the launch is handed to it over local HTTP
 * requests carrying its token; otherwise this process takes the root's lock and serves, or starts
 * the bundled program again in the background. The lock decides who may serve, while the probe in
 * findRunning tells who can already take requests.
 */
#include "launch.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "app/common/instance_lock.hpp"
#include "app/common/root.hpp"
#include "applog/file.hpp"
#include "base/fsutil.hpp"
#include "build.hpp"
#include "install/launch.hpp"
#include "json/json.hpp"
#include "serve.hpp"
#include "ui/api.hpp"
#include "uiinfo.hpp"

namespace vumo::cmd {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 200ms;

Status Unavailable(const std::string& command) {
  return Error("command_unavailable", "\"" + command + "\" is not available in this build");
}

Result<std::string> ProgramPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path without an error, so a completely filled
  // buffer is treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
    return Error("exe_unknown", "cannot find the running program");
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// A hand-off whose instance could show no browser prints the address it
// answered.
Status handOffShowing(const Running& to, const LaunchOptions& opts, const std::string& root) {
  std::string manual;
  Status st = handOff(to, opts, &manual);
  if (st.ok() && !manual.empty()) ShowManualOpen(manual, root);
  return st;
}

// Takes the data root for this process. While another process holds it, that
// one is starting up or shutting down: once it answers, the launch is handed
// over to it; once it lets go, this process takes over.
Result<std::optional<app::InstanceLock>> AcquireOrHandOff(const std::string& root, const LaunchOptions& opts,
                                                          Status& handed) {
  const auto until = std::chrono::steady_clock::now() + kInstanceWait;
  for (;;) {
    auto lock = app::InstanceLock::TryAcquire(root);
    // A filled optional means this process now owns the root. An empty one means the launch was
    // handed over, with the outcome in handed.
    if (lock.ok()) return std::optional<app::InstanceLock>(std::move(*lock));
    if (!lock.error().is("already_running")) return lock.error();
    if (auto running = findRunning(root)) {
      handed = handOffShowing(*running, opts, root);
      return std::optional<app::InstanceLock>();
    }
    // Checked after the attempts, so each launch tries at least once. On timeout the caller gets
    // the lock's own "already_running" error.
    if (std::chrono::steady_clock::now() >= until) return lock.error();
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

// Relative paths are resolved on this side because the serving instance may have another working
// directory. From "/home/u", "a.txt" becomes "/home/u/a.txt".
std::vector<std::string> absPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::string cwd;
  for (const auto& p : paths) {
    if (!p.empty() && p.front() == '/') {
      out.push_back(CleanPath(p));
      continue;
    }
    // Looked up at the first relative path and then reused. If it fails, that path is skipped and
    // the next relative one tries again.
    if (cwd.empty()) {
      std::string buf(4096, '\0');
      if (::getcwd(buf.data(), buf.size()) == nullptr) continue;
      // Assigning through c_str stops at the terminator; otherwise the rest of the 4096 bytes
      // would end up in the middle of the path.
      cwd = buf.c_str();
    }
    out.push_back(CleanPath(cwd + "/" + p));
  }
  return out;
}

Result<ui::LocalResponse> localRequest(const Running& to, const std::string& method, const std::string& path,
                                       std::optional<std::string> body, bool discard_body) {
  ui::LocalRequest r;
  r.discard_body = discard_body;
  r.method = method;
  r.path = path;
  r.body = std::move(body);
  r.token = to.token;
  r.timeout = path == "/api/stage" ? std::chrono::milliseconds(15000) : std::chrono::milliseconds(2000);
  return ui::SendLocal(to.addr, r);
}

std::optional<Running> findRunning(const std::string& root) {
  auto info = readUIInfo(root);
  // The recorded address alone proves nothing, as the file can outlive the process that wrote it.
  // That is why the probe follows.
  if (!info || info->addr.empty()) return std::nullopt;
  Running r{info->addr, info->token};
  // Only the status counts: the state record of a busy instance can be
  // larger than any answer the other requests read.
  auto probe = localRequest(r, "GET", "/api/state", std::nullopt, /*discard_body=*/true);
  if (!probe.ok() || probe->status != 200) return std::nullopt;
  return r;
}

void quitRunning(const std::string& root) {
  auto running = findRunning(root);
  if (!running) return;
  (void)localRequest(*running, "POST", "/api/quit");
  // The answer to the quit request is ignored: what counts is that the probe stops succeeding. The
  // lock on the data root is not looked at here.
  const auto until = std::chrono::steady_clock::now() + kQuitWait;
  while (std::chrono::steady_clock::now() < until && findRunning(root)) std::this_thread::sleep_for(kPoll);
}

Result<std::string> stageAt(const Running& to, const std::vector<std::string>& paths) {
  auto r = localRequest(to, "POST", "/api/stage", json::EncodeCompact(ui::StageRequest{paths}));
  if (!r.ok()) return r.error();
  // The status is not looked at: an answer without an id stages nothing.
  auto answer = json::Decode<ui::StageAnswer>(r->body);
  // An unreadable answer gives an empty id and no error, and handOff then brings the interface
  // forward without a stage.
  return answer.ok() ? answer->id : std::string();
}

Status handOff(const Running& to, const LaunchOptions& opts, std::string* manual_url) {
  std::string query;
  if (opts.command == "send" && !opts.paths.empty()) {
    // A failed staging request ends the hand-off before the interface is touched. With the id
    // "7f", the query becomes "stage=7f".
    auto id = stageAt(to, absPaths(opts.paths));
    if (!id.ok()) return id.error();
    if (!id->empty()) query = "stage=" + *id;
  }
  if (!opts.background) {
    auto r = localRequest(to, "POST", "/api/focus", json::EncodeCompact(ui::FocusRequest{query}));
    if (!r.ok()) return r.error();
    // Any other status, or an answer that cannot be decoded, leaves *manual_url as it was, so a
    // caller that starts with an empty string prints nothing.
    if (manual_url && r->status == 200) {
      auto answer = json::Decode<ui::FocusAnswer>(r->body);
      if (answer.ok()) *manual_url = answer->url;
    }
  }
  return Ok();
}

std::string ManualOpenLine(const std::string& url, const std::string& root) {
  return "Vumo is running, but no browser could be opened here. Open " + url +
         " in a browser on this computer (it opens the page once, within a minute; run \"vumo\" again "
         "for a new address). Log: " +
         root + "/vumo.log";
}

void ShowManualOpen(const std::string& url, const std::string& root) {
  const std::string line = ManualOpenLine(url, root) + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed at once because output to a pipe or file is buffered, and this process may go on
  // serving for a long time.
  std::fflush(stdout);
}

Status run(const LaunchOptions& opts, const std::string& root, std::shared_ptr<applog::Logger> log,
           const Commands& commands) {
  auto exe = ProgramPath();
  if (!exe.ok()) return exe.error();
  const std::string& cmd = opts.command;
  if (cmd == "quit") {
    quitRunning(root);
    return Ok();
  }
  if (cmd == "serve") return commands.serve ? commands.serve(root, *exe, log) : Unavailable(cmd);
  if (cmd == "install") {
    // The running instance is asked to leave first, so that the launch does not compete with it.
    quitRunning(root);
    return install::Launch(*exe, {});
  }
  if (cmd == "password") return commands.password ? commands.password(root, std::cin) : Unavailable(cmd);
  // A command this build cannot finish is refused before it changes
  // anything: no instance is stopped, nothing is removed at the relay.
  if (cmd == "uninstall") {
    if (!commands.uninstall) return Unavailable(cmd);
    quitRunning(root);
    Status unreg = commands.unregister ? commands.unregister(root, log) : Unavailable("unregister");
    // A relay that cannot be reached must not block the removal, so this failure is logged and the
    // uninstall goes on.
    if (!unreg.ok()) log->Warn("failed to unregister from relay", {{"error", unreg.error()}});
    return commands.uninstall();
  }
  if (cmd == "unregister") return commands.unregister ? commands.unregister(root, log) : Unavailable(cmd);
  if (cmd == "finish-update") {
    if (!commands.finish_update) return Unavailable(cmd);
    quitRunning(root);
    return commands.finish_update(*exe, opts.finish_bundle, opts.update_pid, log);
  }

  // "send" or no command.
  if (auto running = findRunning(root)) return handOffShowing(*running, opts, root);
  // A foreground start from inside an application bundle, such as
  // "/Applications/Vumo.app/Contents/MacOS/vumo", does not serve itself but launches the program
  // again below. All other starts try to become the instance here.
  if (opts.background || exe->find(".app/Contents/MacOS/") == std::string::npos) {
    Status handed = Ok();
    auto lock = AcquireOrHandOff(root, opts, handed);
    if (!lock.ok()) return lock.error();
    // No lock and no error: another process answered during the wait and took over the launch.
    if (!lock->has_value()) return handed;
    return serveWith(root, *exe, std::nullopt, log, opts, std::move(**lock));
  }
  // "--background" sends the new process into the branch above; without it, that process would
  // launch yet another one. "--open" asks for the interface, which a background start would
  // otherwise not imply.
  std::vector<std::string> args = {"--background", "--open"};
  if (opts.portable) args.push_back("--portable");
  return install::Launch(*exe, args);
}

int Main(const std::vector<std::string>& args, const Commands& commands) {
  LaunchOptions opts = ParseArgs(args);
  // Help and version touch nothing on disk: no data root, no log.
  if (opts.command == "help" || opts.command == "h") {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (opts.command == "version") {
    std::fputs(VersionLine(ThisBuild().version).c_str(), stdout);
    return 0;
  }
  auto root = app::DefaultRoot();
  if (!root.ok()) {
    // The log lives in the data root, so without a root this error can go only to standard error.
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return 1;
  }
  auto log = applog::Open(*root);
  applog::SetDefault(log);
  Status st = run(opts, *root, log, commands);
  if (!st.ok()) {
    // Recorded twice: the log keeps it for starts without a terminal, and standard error shows it
    // to whoever typed the command.
    log->Error("vumo stopped", {{"error", st.error()}});
    std::fprintf(stderr, "vumo: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vumo::cmd
