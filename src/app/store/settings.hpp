#pragma once
// The settings of this device, "settings.json" in the data root: defaults,
// repairs at load, a validated all-or-nothing update, and the canonical form
// of the relay's address.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::app {

inline constexpr const char* kSettingsFile = "settings.json";
// The relay service a device uses unless told otherwise: vumo-relay on this
// machine, which listens on loopback with plain HTTP by default.
inline constexpr const char* kDefaultServerURL = "http://127.0.0.1:47300";
inline constexpr const char* kFallbackDeviceName = "Mon ordinateur";
inline constexpr std::int64_t kSettingsVersion = 2;

struct Settings {
  std::string server_url;
  std::string device_name;
  std::string download_dir;
  bool registered = false;
  bool enrolled = false;
  std::int64_t concurrency = 0;  // 1 to 8 at once; 0 lets the tuner choose
  std::int64_t direct_port = 0;  // 0 any port, -1 direct listening off
  bool open_in_browser = false;
  std::string language;  // "fr", "en" or empty
  bool quick_send = false;
  std::int64_t version = 0;

  friend bool operator==(const Settings&, const Settings&) = default;
};
VUMO_JSON_FIELDS(Settings, json::F("server_url", &R::server_url), json::F("device_name", &R::device_name),
                 json::F("download_dir", &R::download_dir), json::F("registered", &R::registered),
                 json::F("enrolled", &R::enrolled), json::F("concurrency", &R::concurrency),
                 json::F("direct_port", &R::direct_port), json::F("open_in_browser", &R::open_in_browser),
                 json::F("language", &R::language), json::F("quick_send", &R::quick_send),
                 json::F("version", &R::version))

// A partial change: an absent (or null) member leaves the setting as it is.
struct SettingsUpdate {
  std::optional<std::string> server_url;
  std::optional<std::string> device_name;
  std::optional<std::string> download_dir;
  std::optional<std::int64_t> concurrency;
  std::optional<std::int64_t> direct_port;
  std::optional<bool> open_in_browser;
  std::optional<std::string> language;
  std::optional<bool> quick_send;
};
VUMO_JSON_FIELDS(SettingsUpdate, json::F("server_url", &R::server_url, json::kOmitEmpty),
                 json::F("device_name", &R::device_name, json::kOmitEmpty),
                 json::F("download_dir", &R::download_dir, json::kOmitEmpty),
                 json::F("concurrency", &R::concurrency, json::kOmitEmpty),
                 json::F("direct_port", &R::direct_port, json::kOmitEmpty),
                 json::F("open_in_browser", &R::open_in_browser, json::kOmitEmpty),
                 json::F("language", &R::language, json::kOmitEmpty),
                 json::F("quick_send", &R::quick_send, json::kOmitEmpty))

// Readers get copies; Update and SetRegistered hold the write lock through
// the file write, so two changes never interleave. Both block on the disk:
// call them off the I/O threads. The store signals nothing itself; a caller
// whose change must reach the interface signals the change bus afterwards.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}

  // Loads the file over the defaults and repairs it in memory (the file is
  // rewritten at the next change). A read or decode error is returned and the
  // store stays empty.
  Status Init();
  Settings Get() const;
  // Checks every given member in the order server_url, device_name,
  // download_dir, concurrency, direct_port, language; the first invalid one
  // decides the code ("server_url_invalid", "device_name_invalid",
  // "download_dir_invalid", "concurrency_invalid", "direct_port_invalid",
  // "language_invalid") and nothing changes, in memory or on disk. Then the
  // download folder is created (mode 0755), the file written, and only then
  // is the change adopted. A changed server address clears "registered".
  Result<Settings> Update(const SettingsUpdate& change);
  // Sets "registered" (true also sets "enrolled"), writes the file and keeps
  // the change only when the write worked.
  Status SetRegistered(bool value);

 private:
  mutable std::shared_mutex mu_;
  const std::string path_;
  Settings current_;
};

std::shared_ptr<SettingsStore> NewSettingsStore(std::string path);

// The canonical relay address: spaces and trailing "/" trimmed, "https://"
// put in front of a bare host, scheme in lower case, user information, query
// and fragment dropped, path without trailing "/". "server_url_invalid" when
// it does not parse, has no host, its scheme is neither http nor https, or it
// asks for plain http to a host for which cleartext is not allowed.
Result<std::string> NormalizeServerURL(std::string_view text);

// A download folder as the store keeps it: surrounding white space trimmed,
// then cleaned lexically. (Valid only when the result is absolute.)
std::string StoredDownloadDir(std::string_view text);

// Whether plain http (and ws) may be used to reach host (a host name or an
// IP literal, IPv6 with or without brackets): loopback ("localhost",
// "*.localhost", 127.0.0.0/8, ::1) and the addresses of a private network
// (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10). Writing
// "http://" for such a host is the explicit choice of cleartext; anywhere
// else the relay is only reached over TLS.
bool CleartextAllowed(std::string_view host);

// VUMO_DEVICE_NAME when it is a valid device name as it stands, else the
// machine's host name when valid, else "Mon ordinateur".
std::string defaultDeviceName();
// The home folder joined with "Downloads"; "." when the home is unknown.
std::string DefaultDownloadDir();

// Whether the settings file holds a member "enrolled" at all.
bool hasEnrolledKey(const std::string& path);

}  // namespace vumo::app
