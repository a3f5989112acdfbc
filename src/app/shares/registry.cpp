/*
 * Keeps the shared folders in memory and in one JSON file. Init loads and tidies the file's
 * entries and must run before the other methods can see them. Add and Update check their input,
 * change the map and write the whole list back under the exclusive lock, while readers take the
 * shared lock and get copies. Folders are compared by the path ShareFolder returns, and device
 * lists go through UniqueIDs before they are stored.
 */
#include "app/shares/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "app/store/job.hpp"
#include "app/store/jsonfile.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"

namespace vumo::app::shares {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// At most n bytes of s, cut back to the start of a character so that the
// name stays valid UTF-8 when s was.
std::string CutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With n = 4, "abcé" has its last character in bytes 3 and 4, so end moves from 4 to
  // 3 and "abc" is left.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string LastElement(const std::string& clean) {
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

// Writers that are not browsers go; both lists lose empty ids and repeats.
void Normalise(Share& s) {
  s.vumos = UniqueIDs(s.vumos);
  std::vector<std::string> writers;
  for (std::string& w : UniqueIDs(s.writers)) {
    if (s.AllowedFor(w)) writers.push_back(std::move(w));
  }
  s.writers = std::move(writers);
}

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ValidShareName(std::string_view name) {
  if (name.empty() || name.size() > kMaxShareName) return false;
  // The length 3 is needed because the set begins with a NUL; without it the string_view would be
  // empty and match nothing.
  return name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

Result<std::string> ShareFolder(std::string_view path) {
  const std::string_view trimmed = utf8::TrimSpace(path);
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos) {
    return Error("share_path_invalid");
  }
  std::string clean = CleanPath(trimmed);
  struct stat st {};
  // lstat looks at the last element itself. A link there is replaced by the real path of its
  // target, so that Add compares the target and not the link's name.
  if (::lstat(clean.c_str(), &st) != 0) return Error("share_path_invalid");
  if (S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(clean.c_str(), real) == nullptr) return Error("share_path_invalid");
    clean = real;
  }
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("share_path_invalid");
  return clean;
}

std::vector<std::string> UniqueIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Holds views into ids, which does not change meanwhile. The first of equal ids stays in its
  // place: b, "", a, b gives b, a.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

Registry::Registry(std::string file, Clock now_s)
    : file_(std::move(file)), now_s_(now_s ? std::move(now_s) : Clock(SystemSeconds)) {}

Status Registry::Init() {
  std::vector<Share> loaded;
  auto found = readJSONFile(file_, loaded);
  // Read before the map is touched, so a failed read leaves the shares as they were.
  if (!found) return found.error();
  std::unique_lock lk(mu_);
  shares_.clear();
  for (Share& s : loaded) {
    // Entries without an id or an absolute path are passed over; of two with the same id the later
    // one stays.
    if (s.id.empty() || s.path.empty() || s.path.front() != '/') continue;
    s.path = CleanPath(s.path);
    Normalise(s);
    shares_.insert_or_assign(s.id, std::move(s));
  }
  return Ok();
}

std::vector<Share> Registry::sortedLocked() const {
  std::vector<Share> out;
  out.reserve(shares_.size());
  for (const auto& [id, s] : shares_) out.push_back(s);
  std::stable_sort(out.begin(), out.end(),
                   [](const Share& a, const Share& b) { return Lower(a.name) < Lower(b.name); });
  return out;
}

// The caller must hold mu_, which is not taken here.
Status Registry::saveLocked() const { return writeJSONFile(file_, sortedLocked()); }

std::vector<Share> Registry::List() const {
  std::shared_lock lk(mu_);
  return sortedLocked();
}

std::optional<Share> Registry::Get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return std::nullopt;
  return it->second;
}

std::vector<Share> Registry::VisibleTo(std::string_view device) const {
  std::vector<Share> all = List();
  std::erase_if(all, [&](const Share& s) { return !s.AllowedFor(device); });
  return all;
}

Result<Share> Registry::Add(std::string_view path, std::vector<std::string> devices) {
  auto folder = ShareFolder(path);
  if (!folder) return folder.error();
  std::string name = LastElement(*folder);
  if (!ValidShareName(name)) name = *folder;
  name = CutBytes(name, kMaxShareName);

  std::unique_lock lk(mu_);
  for (const auto& [id, s] : shares_) {
    // Compared under the same lock that inserts, so two calls for one folder cannot both pass.
    if (s.path == *folder) return Error("share_duplicate");
  }
  Share s;
  s.id = NewJobID();
  s.name = std::move(name);
  s.path = std::move(*folder);
  s.vumos = UniqueIDs(devices);
  s.created_at = now_s_();
  shares_.emplace(s.id, s);
  // A failed save takes the share out again, so an error means that nothing was added.
  if (auto st = saveLocked(); !st.ok()) {
    shares_.erase(s.id);
    return st.error();
  }
  return s;
}

Result<Share> Registry::Grant(std::string_view path, std::string_view device) {
  auto folder = ShareFolder(path);
  if (!folder) return folder.error();
  for (Share& s : List()) {
    if (s.path != *folder) continue;
    // A device that may browse already gets the share as it is, without a write.
    if (s.AllowedFor(device)) return std::move(s);
    ShareUpdate change;
    // Update replaces the whole list, so the present devices are carried over before the new one
    // joins them.
    change.vumos = s.vumos;
    change.vumos->emplace_back(device);
    return Update(s.id, change);
  }
  return Add(*folder, {std::string(device)});
}

Result<Share> Registry::Update(std::string_view id, const ShareUpdate& change) {
  std::unique_lock lk(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return Error("share_unknown");
  // Changes are made on a copy, so a bad name returns with the stored share untouched.
  Share next = it->second;
  if (change.name) {
    const std::string_view name = utf8::TrimSpace(*change.name);
    if (!ValidShareName(name)) return Error("share_name_invalid");
    next.name = std::string(name);
  }
  if (change.vumos) next.vumos = UniqueIDs(*change.vumos);
  if (change.writers) next.writers = UniqueIDs(*change.writers);
  // Needed even when only vumos changed: a writer that may no longer browse has to go as well.
  Normalise(next);
  Share before = std::exchange(it->second, next);
  if (auto st = saveLocked(); !st.ok()) {
    it->second = std::move(before);
    return st.error();
  }
  return next;
}

Status Registry::Remove(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return Error("share_unknown");
  shares_.erase(it);
  return saveLocked();
}

Status Registry::RemoveVumo(std::string_view device) {
  std::unique_lock lk(mu_);
  bool changed = false;
  for (auto& [id, s] : shares_) {
    // |= runs the erase on both lists, where || would skip the second once changed is true.
    changed |= std::erase(s.vumos, device) > 0;
    changed |= std::erase(s.writers, device) > 0;
  }
  if (!changed) return Ok();
  return saveLocked();
}

std::shared_ptr<ShareStore> NewShareStore(std::string file, Registry::Clock now_s) {
  return std::make_shared<Registry>(std::move(file), std::move(now_s));
}

}  // namespace vumo::app::shares
