#pragma once
// Every start of the program passes through here: the arguments are parsed,
// the data root fixed, the log opened, and the launch either runs a one-shot
// command, hands its work to the instance that already serves the data root,
// or becomes that instance.

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/log.hpp"
#include "args.hpp"
#include "base/error.hpp"
#include "ui/client.hpp"

namespace vumo::cmd {

// A launch that finds the data root held waits at most this long for the
// holder to answer or to let go.
inline constexpr std::chrono::seconds kInstanceWait{15};
// quitRunning waits at most this long for the instance to go.
inline constexpr std::chrono::seconds kQuitWait{5};

struct Running {
  std::string addr;
  std::string token;
};

// The commands whose work belongs to other parts of the program. An empty
// member makes the command fail with "command_unavailable".
struct Commands {
  std::function<Status(const std::string& root, const std::string& exe, std::shared_ptr<applog::Logger> log)>
      serve;
  std::function<Status(const std::string& root, std::istream& in)> password;
  std::function<Status(const std::string& root, std::shared_ptr<applog::Logger> log)> unregister;
  std::function<Status()> uninstall;
  std::function<Status(const std::string& exe, const std::string& bundle, std::int64_t pid,
                       std::shared_ptr<applog::Logger> log)>
      finish_update;
};

// The paths made absolute against the working directory, cleaned; a path
// that cannot be made absolute is dropped.
std::vector<std::string> absPaths(const std::vector<std::string>& paths);

// The commands of the parts that exist so far.
Commands ProgramCommands();

// A request to the running instance: 15 s in all for "/api/stage", 2 s for
// every other path. discard_body reads the answer's body whatever its size
// and keeps only the status.
Result<ui::LocalResponse> localRequest(const Running& to, const std::string& method, const std::string& path,
                                       std::optional<std::string> body = std::nullopt,
                                       bool discard_body = false);

// The instance that serves the data root: "ui.json" names it and it answers
// the probe with 200.
std::optional<Running> findRunning(const std::string& root);
// Asks the instance to quit and waits until it is gone, kQuitWait at most.
// Never fails.
void quitRunning(const std::string& root);
// Stages the absolute paths at the instance; the stage id ("" when the
// answer has none). The error when the request could not be made.
Result<std::string> stageAt(const Running& to, const std::vector<std::string>& paths);
// Hands a launch over to the running instance: the paths of a "send" are
// staged, then, unless in the background, the interface is brought forward.
// When the instance could show no browser, *manual_url (when given) gets
// the address it answered for the user to open by hand.
Status handOff(const Running& to, const LaunchOptions& opts, std::string* manual_url = nullptr);

// The line printed when no browser could show the interface: the address
// to open by hand (a launch code, good once) and where the log is.
std::string ManualOpenLine(const std::string& url, const std::string& root);
// Prints that line on standard output.
void ShowManualOpen(const std::string& url, const std::string& root);

// Runs a launch for the data root.
Status run(const LaunchOptions& opts, const std::string& root, std::shared_ptr<applog::Logger> log,
           const Commands& commands);

// The whole entry: returns the exit status.
int Main(const std::vector<std::string>& args, const Commands& commands);

}  // namespace vumo::cmd
