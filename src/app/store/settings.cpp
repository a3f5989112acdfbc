/*
 * Loads, checks and saves the application's settings, with one in-memory copy guarded by a shared
 * mutex. Init layers the file over computed defaults and repairs odd values, while Update refuses
 * them with an error code. Both mutators work on a copy, write it to disk and then publish it, so
 * a failed write leaves the copy in memory as it was. Server addresses pass through
 * NormalizeServerURL, which reduces them to one stored form and asks CleartextAllowed whether
 * plain http may be used. Init has to run before Get returns the stored values.
 */
#include "app/store/settings.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/store/jsonfile.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "protocol/card.hpp"

namespace vumo::app {
namespace {

Error BadURL(std::string detail) { return Error("server_url_invalid", std::move(detail)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Folds ASCII letters alone, so the result does not depend on the locale and the bytes of
    // UTF-8 names pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Letters, digits, "-", ".", "_", "~" and the bytes of non-ASCII names.
bool ValidHostName(std::string_view h) {
  if (h.empty() || !utf8::Valid(h)) return false;
  for (unsigned char c : h) {
    if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      continue;
    }
    return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  // Five digits at most keeps the sum at 99999 or below, so it cannot overflow before the range
  // check. Leading zeros are accepted within that length.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool PrivateV4(const std::uint8_t* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool CleartextAllowed(std::string_view host) {
  // NormalizeServerURL passes an IPv6 host with its brackets on, and inet_pton would not parse
  // them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  // ".localhost" is ten characters long, so the size test demands at least one more in front of
  // it.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  std::uint8_t a[16];
  // A dotted IPv4 address is decided here for good. Names other than localhost are never resolved:
  // they fail both parses and end at the final false.
  if (::inet_pton(AF_INET, h.c_str(), a) == 1) return PrivateV4(a);
  // A zone ("fe80::1%eth0") only qualifies a link-local address.
  std::string v6 = h.substr(0, h.find('%'));
  if (::inet_pton(AF_INET6, v6.c_str(), a) == 1) {
    static const std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, kLoopback, 16) == 0) return true;
    if ((a[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMapped, 12) == 0) return PrivateV4(a + 12);
  }
  return false;
}

Result<std::string> NormalizeServerURL(std::string_view text) {
  std::string t = TrimRightSlashes(utf8::TrimSpace(text));
  // Must come before the scheme is split off: the code below relies on "://" being found.
  if (t.find("://") == std::string::npos) t = "https://" + t;
  // No space of any kind and no control character inside: what one pass
  // keeps must come through the next unchanged, and a trimmed-off space
  // at the end of the path would otherwise change the address on a second
  // save (and clear "registered").
  for (std::size_t pos = 0; pos < t.size();) {
    auto c = utf8::Next(t, pos);
    if (!c) continue;  // invalid bytes are the host check's to refuse
    if (*c <= 0x20 || (*c >= 0x7F && *c <= 0x9F) || utf8::IsSpace(*c)) {
      return BadURL("control character or space");
    }
  }
  const std::size_t sep = t.find("://");
  const std::string scheme = Lower(std::string_view(t).substr(0, sep));
  if (!ValidScheme(scheme)) return BadURL("missing scheme");
  if (scheme != "https" && scheme != "http") return BadURL("scheme is not http or https");

  std::string_view rest = std::string_view(t).substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return BadURL("unclosed IPv6 address");
    // The brackets stay part of the host, so a port can be appended to it again without ambiguity.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return BadURL("junk after IPv6 address");
      port = after.substr(1);
      if (!ValidPort(port)) return BadURL("invalid port");
    }
    std::string inner(host.substr(1, host.size() - 2));
    // inet_pton takes no zone, so the check runs on the part before "%"; the host itself keeps the
    // zone.
    inner = inner.substr(0, inner.find('%'));
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET6, inner.c_str(), buf) != 1) return BadURL("invalid IPv6 address");
  } else {
    // The first colon starts the port, so an IPv6 address without brackets fails here: "fe80::1"
    // yields the port text ":1".
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!ValidPort(port)) return BadURL("invalid port");
    }
    if (host.empty()) return BadURL("no host");
    if (!ValidHostName(host)) return BadURL("invalid host");
  }
  if (scheme == "http" && !CleartextAllowed(host)) {
    return BadURL("plain http only to loopback or private addresses");
  }
  std::string out = scheme + "://" + std::string(host);
  if (!port.empty()) out += ":" + std::string(port);
  // Trimmed a second time because the first trim saw the end of the whole text, and a query or
  // fragment may have hidden the path's slashes.
  out += TrimRightSlashes(path);
  return out;
}

std::string defaultDeviceName() {
  if (const char* env = std::getenv("VUMO_DEVICE_NAME"); env && protocol::ValidDeviceName(env)) return env;
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so the name is terminated even if the system
  // cuts it short.
  if (::gethostname(host, sizeof host - 1) == 0 && protocol::ValidDeviceName(host)) return host;
  return kFallbackDeviceName;
}

std::string DefaultDownloadDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".";
  return CleanPath(std::string(home) + "/Downloads");
}

// Looks for the key itself, because after decoding over defaults an absent member cannot be told
// from one stored with the default value. A file that is missing, unreadable or not an object
// counts as not having it.
bool hasEnrolledKey(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok() || !text->has_value()) return false;
  auto v = json::ParseFile(**text);
  return v.ok() && v->is_object() && v->contains("enrolled");
}

std::shared_ptr<SettingsStore> NewSettingsStore(std::string path) {
  return std::make_shared<SettingsStore>(std::move(path));
}

// Defaults are filled in first because readJSONFile keeps them for absent members. A missing file
// is no error, but an unreadable or malformed one is returned and current_ stays as it was.
// Repairs made here reach the disk with the next successful Update or SetRegistered.
Status SettingsStore::Init() {
  Settings s;
  s.server_url = kDefaultServerURL;
  s.device_name = defaultDeviceName();
  s.download_dir = DefaultDownloadDir();
  s.quick_send = true;
  auto found = readJSONFile(path_, s);
  if (!found) return found.error();
  // A file from before enrolment existed belongs to a device that needs none.
  if (*found && !hasEnrolledKey(path_)) s.enrolled = true;
  if (s.version < kSettingsVersion) {
    // 2 was the old fixed default; it becomes automatic.
    if (s.concurrency == 2) s.concurrency = 0;
    // Raising the version keeps the step above from running again once saved, so a 2 chosen later
    // is kept.
    s.version = kSettingsVersion;
  }
  // Keeps the rule that SetRegistered also follows: a registered device is enrolled, whatever the
  // file says.
  if (s.registered) s.enrolled = true;
  // Same ranges as in Update, but a bad value falls back to 0 here, so one bad number does not
  // stop the settings from loading.
  if (s.concurrency < 0 || s.concurrency > 8) s.concurrency = 0;
  if (s.direct_port < -1 || s.direct_port > 65535) s.direct_port = 0;
  if (s.download_dir.empty()) s.download_dir = DefaultDownloadDir();
  std::unique_lock lock(mu_);
  current_ = std::move(s);
  return Ok();
}

std::string StoredDownloadDir(std::string_view text) { return CleanPath(utf8::TrimSpace(text)); }

Settings SettingsStore::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

// Holds the exclusive lock from the copy to the assignment, file write included, so two changes
// cannot overwrite each other's fields; Get waits meanwhile. Absent members of the change keep
// their value, and one refused member rejects the whole change.
Result<Settings> SettingsStore::Update(const SettingsUpdate& change) {
  std::unique_lock lock(mu_);
  Settings next = current_;
  if (change.server_url) {
    auto url = NormalizeServerURL(*change.server_url);
    if (!url) return url.error();
    // Registration belongs to one relay: a new one needs a new registration.
    if (*url != next.server_url) next.registered = false;
    next.server_url = std::move(*url);
  }
  if (change.device_name) {
    std::string name(utf8::TrimSpace(*change.device_name));
    if (!protocol::ValidDeviceName(name)) return Error("device_name_invalid");
    next.device_name = std::move(name);
  }
  if (change.download_dir) {
    std::string dir = StoredDownloadDir(*change.download_dir);
    // Relative paths are refused, and "~/files" with them, since nothing here expands the tilde.
    if (dir.empty() || dir.front() != '/') return Error("download_dir_invalid");
    next.download_dir = std::move(dir);
  }
  if (change.concurrency) {
    if (*change.concurrency < 0 || *change.concurrency > 8) return Error("concurrency_invalid");
    next.concurrency = *change.concurrency;
  }
  if (change.direct_port) {
    if (*change.direct_port < -1 || *change.direct_port > 65535) return Error("direct_port_invalid");
    next.direct_port = *change.direct_port;
  }
  if (change.quick_send) next.quick_send = *change.quick_send;
  if (change.open_in_browser) next.open_in_browser = *change.open_in_browser;
  if (change.language) {
    if (*change.language != "fr" && *change.language != "en") return Error("language_invalid");
    next.language = *change.language;
  }
  // The folder is made only once every check has passed, so a refused
  // change leaves nothing behind on disk.
  if (change.download_dir) {
    if (auto st = MakeDirs(next.download_dir, 0755); !st.ok()) {
      return Error("download_dir_invalid", st.error().detail());
    }
  }
  // The file goes first: if the write fails, the function returns and memory still matches the
  // last saved state.
  VUMO_TRY_STATUS(writeJSONFile(path_, next));
  current_ = next;
  return next;
}

Status SettingsStore::SetRegistered(bool value) {
  std::unique_lock lock(mu_);
  Settings next = current_;
  next.registered = value;
  // Enrolment is set along with registration but not taken back: passing false leaves it as it is.
  if (value) next.enrolled = true;
  VUMO_TRY_STATUS(writeJSONFile(path_, next));
  current_ = std::move(next);
  return Ok();
}

}  // namespace vumo::app
