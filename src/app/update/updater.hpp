#pragma once
// The updater: it looks at the signed release manifest under the server URL
// a minute after start and every 15 minutes, tells the user when a newer
// version exists and, only when the user asks (Start), downloads the
// archive for this platform, checks it against the manifest's signed size
// and SHA-256 and hands it to `apply`, which stages it beside the installed
// bundle and starts the switch (install/bundle.hpp). Updates are offered,
// never installed on the updater's own initiative.
//
// The manifest and the archive come from the server URL without
// authentication: what makes them trustworthy is the manifest's signature
// by the release key compiled into the program (manifest.hpp). They are
// fetched over https only, except from a loopback address (tests, a
// developer's own server).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/update/manifest.hpp"
#include "applog/log.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vumo::app::update {

inline constexpr const char* kPlatform = "linux-amd64";
inline constexpr const char* kUpdatesDir = "updates";
inline constexpr runtime::Duration kFirstCheck = std::chrono::seconds(60);
inline constexpr runtime::Duration kCheckEvery = std::chrono::seconds(900);
// A request to check now counts only this long after the last check.
inline constexpr runtime::Duration kPokeMinAge = std::chrono::seconds(60);
inline constexpr runtime::Duration kManifestTimeout = std::chrono::seconds(30);
inline constexpr runtime::Duration kDownloadTimeout = std::chrono::seconds(900);

// The state record's "update" member.
struct UpdateStatus {
  std::string state = "none";  // "none", "available", "downloading", "restarting", "failed"
  std::string version;
  bool manual = false;
  std::string manual_reason;
  std::string error;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
VUMO_JSON_FIELDS(UpdateStatus, json::F("state", &R::state), json::F("version", &R::version, json::kOmitEmpty),
                 json::F("manual", &R::manual), json::F("manual_reason", &R::manual_reason, json::kOmitEmpty),
                 json::F("error", &R::error, json::kOmitEmpty))

struct UpdaterConfig {
  std::string current;               // this build's version
  std::string platform = kPlatform;  // the manifest's key for this build
  // This installation cannot replace itself (not in a writable bundle, a
  // previous update failed, headless): updates are shown, not installed.
  bool manual = false;
  std::string manual_reason;  // an error code, or empty
  std::string dir;            // the data root's "updates" folder
  // Installs a verified archive and starts the switch to it.
  std::function<Status(const std::string& archive, const std::string& version)> apply;
  Bytes public_key;  // the release key (32 bytes); nothing verifies without it
};

struct UpdaterDeps {
  std::function<std::string()> server_url;  // the settings' current server URL
  std::function<void()> changed;            // signals the change bus
  std::shared_ptr<applog::Logger> log;
  std::shared_ptr<boost::asio::ssl::context> tls;  // for https; none refuses it
  runtime::WorkerPool* workers = nullptr;          // file work and `apply`
  boost::asio::any_io_executor executor;           // where installations run
  runtime::Clock* clock = &runtime::Clock::System();
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> New(UpdaterConfig config, UpdaterDeps deps);

  // Empties the updates folder, then checks after kFirstCheck and every
  // kCheckEvery, and when poked (see Poke), until ctx ends.
  boost::asio::awaitable<void> Run(runtime::Context ctx);
  // One check of the manifest. Errors: "relay_unreachable",
  // "server_url_invalid" (no https to a host that is not loopback),
  // "update_manifest_invalid".
  boost::asio::awaitable<Status> Check(runtime::Context ctx);
  // Starts downloading the offered update on a task of its own.
  // "update_manual", "update_busy" or "update_unavailable" when it cannot.
  Status Start();
  // Asks for a check now, without waiting; counted only when the last check
  // is kPokeMinAge old or more.
  void Poke();
  UpdateStatus status() const;

 private:
  Updater(UpdaterConfig config, UpdaterDeps deps);

  struct Release {
    std::string version;
    UpdateFile file;
  };

  // Replaces the status (manual flag and reason from the configuration);
  // true when it changed. Under mu_.
  bool setStatusLocked(std::string state, std::string version, std::string error);
  void setStatus(std::string state, std::string version, std::string error);
  bool dueForPoke();
  Result<std::string> urlOf(const std::string& name) const;
  boost::asio::awaitable<Result<UpdateManifest>> fetchManifest(const runtime::Context& ctx);
  boost::asio::awaitable<Release> latestFile(const runtime::Context& ctx, Release chosen);
  // The installation's task; it holds the updater while it runs.
  static boost::asio::awaitable<void> installTask(std::shared_ptr<Updater> self, runtime::Context ctx,
                                                  Release chosen);
  boost::asio::awaitable<void> install(runtime::Context ctx, Release chosen);
  boost::asio::awaitable<Result<std::string>> download(const runtime::Context& ctx, const UpdateFile& file);

  const UpdaterConfig config_;
  const UpdaterDeps deps_;
  runtime::WakeSignal wake_;

  mutable std::mutex mu_;
  std::optional<runtime::Context> run_ctx_;
  UpdateStatus status_;
  UpdateFile chosen_;
  std::optional<runtime::SteadyTime> last_check_;
  std::string logged_version_;
};

}  // namespace vumo::app::update
