/*
 * Keeps the linked devices in a map keyed by card id and mirrors that map to one JSON file. Init
 * parses the file into the map and has to run before the book is used, since a write replaces the
 * whole file with what is in memory. A writer locks, changes an entry and ends in WriteLocked
 * under the same lock, while readers copy entries out under a shared lock. linkedVumo and
 * clipboardVumo add stricter conditions to those lookups. ApproveVumo and ForgetVumo combine a
 * book change with the callbacks in BookActions, and the order of their steps matters.
 */
#include "app/store/book.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <mutex>

#include "app/store/jobstore.hpp"
#include "app/store/jsonfile.hpp"
#include "base/utf8.hpp"

namespace vumo::app {
namespace {

std::int64_t SystemNowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lower case over the whole of Unicode (the C.UTF-8 locale's mapping), so
// that "Élise" sorts with "élise"; ASCII only if that locale is missing.
// Invalid UTF-8 is kept byte for byte.
std::string Lower(std::string_view s) {
  // Created once, on the first call, and kept for the life of the process. If creation fails the
  // handle is null, and the test further down leaves code points above ASCII unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto c = utf8::Next(s, pos);
    if (!c) {
      // The undecodable byte is copied and pos is set just past it, wherever Next left it, so the
      // loop moves on by exactly one byte. For the bytes FF 41, FF is kept and decoding resumes at
      // 41, which becomes 61.
      out += s[start];
      pos = start + 1;
      continue;
    }
    char32_t lower = *c;
    if (*c < 0x80) {
      lower = static_cast<char32_t>(std::tolower(static_cast<int>(*c)));
    } else if (utf8) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*c), utf8));
    }
    utf8::AppendCodePoint(out, lower);
  }
  return out;
}

Error Unknown() { return Error("vumo_unknown"); }

}  // namespace

// Only stores the path and the clock; nothing is read until Init. An empty clock is replaced by
// the system clock, so now_s_ can be called without a check.
VumoBook::VumoBook(std::string path, Clock now_s)
    : path_(std::move(path)), now_s_(now_s ? std::move(now_s) : Clock(SystemNowS)) {}

std::shared_ptr<VumoBook> NewVumoBook(std::string path, VumoBook::Clock now_s) {
  return std::make_shared<VumoBook>(std::move(path), std::move(now_s));
}

// The file is read and checked without the lock into a local map, which replaces vumos_ only at
// the end. A load that fails at any step therefore leaves the book as it was.
Status VumoBook::Init() {
  auto text = readFile(path_);
  if (!text) return text.error();
  std::map<std::string, Vumo, std::less<>> loaded;
  // Two levels: the outer result carries a read error, the inner optional is empty when there is
  // no file. An existing file with no text still goes to the parser.
  if (text->has_value()) {
    const std::string& body = **text;
    auto v = json::ParseFile(body);
    if (!v) return Error(v.error().code(), path_ + ": " + v.error().detail());
    if (!v->is_array()) return Error("json_invalid", path_ + ": not an array of devices");
    std::vector<Vumo> entries;
    if (auto st = json::FromJson(*v, entries); !st.ok()) {
      return Error(st.error().code(), path_ + ": " + st.error().detail());
    }
    for (Vumo& e : entries) {
      if (!e.card.Valid()) continue;
      // The key is a copy of its own, so the card inside the moved entry keeps its id.
      std::string id = e.card.id;
      loaded.insert_or_assign(std::move(id), std::move(e));
    }
  }
  std::unique_lock lk(mu_);
  vumos_ = std::move(loaded);
  return Ok();
}

// The caller must hold mu_ exclusively: this reads vumos_ without locking, and mu_ cannot be
// locked twice by one thread. The lock also keeps the collected pointers valid until the text is
// built. Entries linked at 2000 and 1000 are written as 1000, then 2000.
Status VumoBook::WriteLocked() const {
  std::vector<const Vumo*> sorted;
  sorted.reserve(vumos_.size());
  for (const auto& [id, v] : vumos_) sorted.push_back(&v);
  // By link time; the map's id order settles equal seconds.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Vumo* a, const Vumo* b) { return a->paired_at < b->paired_at; });
  // Starting from an explicit array makes an empty book come out as "[]", which Init can load
  // again.
  json::Value arr = json::Value::array();
  for (const Vumo* v : sorted) arr.push_back(json::ToJson(*v));
  return writeFileAtomic(path_, EncodeJsonFile(arr));
}

// Only the copying happens under the lock; lowering and sorting work on the copies, so they do not
// hold up writers. Each name is lowered once and paired with its index: "Bob", "adam" give ("bob",
// 0), ("adam", 1), which sorts to adam, Bob. Equal names stay in id order.
std::vector<Vumo> VumoBook::List() const {
  std::vector<Vumo> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(vumos_.size());
    for (const auto& [id, v] : vumos_) out.push_back(v);
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(Lower(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Vumo> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in keys, so no entry is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

std::vector<std::string> VumoBook::IDs() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(vumos_.size());
  for (const auto& [id, v] : vumos_) out.push_back(id);
  return out;
}

// A pending device looks the same as an unknown one here; callers that must tell them apart use
// Known.
std::optional<Vumo> VumoBook::Get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end() || it->second.pending) return std::nullopt;
  return it->second;
}

std::optional<Vumo> VumoBook::Known(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return std::nullopt;
  return it->second;
}

std::optional<Vumo> linkedVumo(const VumoBook& book, std::string_view id) {
  auto v = book.Known(id);
  if (!v || v->pending || v->invited) return std::nullopt;
  return v;
}

// Get has already ruled out pending entries. The entry's own clipboard flag is not part of the
// test, so a caller that depends on it has to read it from the returned copy.
std::optional<Vumo> clipboardVumo(const VumoBook& book, std::string_view id) {
  auto v = book.Get(id);
  if (!v || v->invited || v->guest) return std::nullopt;
  return v;
}

Status VumoBook::Make(const protocol::Card& card, bool invited, bool guest) {
  std::unique_lock lk(mu_);
  Vumo v;
  v.card = card;
  v.name = card.name;
  v.paired_at = now_s_();
  v.invited = invited;
  v.guest = guest;
  auto it = vumos_.find(card.id);
  // Has to be read before the insert below replaces the earlier entry.
  if (it != vumos_.end()) v.refused = it->second.refused;
  vumos_.insert_or_assign(card.id, std::move(v));
  return WriteLocked();
}

Status VumoBook::Add(const protocol::Card& card) { return Make(card, false, false); }
Status VumoBook::AddInvited(const protocol::Card& card) { return Make(card, true, true); }
Status VumoBook::AddHost(const protocol::Card& card) { return Make(card, false, true); }

Status VumoBook::AddPending(const protocol::Card& card) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(card.id);
  // An invited entry counts as linked here because its pending flag is clear. An entry that is
  // still pending is replaced, which renews paired_at and drops its refused flag.
  if (it != vumos_.end() && !it->second.pending) return Ok();
  Vumo v;
  v.card = card;
  v.name = card.name;
  v.paired_at = now_s_();
  v.pending = true;
  vumos_.insert_or_assign(card.id, std::move(v));
  return WriteLocked();
}

Status VumoBook::Approve(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  if (!it->second.pending) return Ok();
  it->second.pending = false;
  return WriteLocked();
}

Status VumoBook::Acknowledge(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  if (!it->second.invited) return Ok();
  it->second.invited = false;
  return WriteLocked();
}

Status VumoBook::Rename(std::string_view id, std::string_view name) {
  std::string_view trimmed = utf8::TrimSpace(name);
  if (!protocol::ValidDeviceName(trimmed)) return Error("device_name_invalid");
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  // trimmed only views the caller's text, so the entry needs its own string. The name on the card
  // stays as it was.
  it->second.name = std::string(trimmed);
  return WriteLocked();
}

Status VumoBook::SetReceive(std::string_view id, bool accept) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  it->second.refused = !accept;
  return WriteLocked();
}

Status VumoBook::SetClipboard(std::string_view id, bool on) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  if (it->second.clipboard == on) return Ok();
  it->second.clipboard = on;
  return WriteLocked();
}

FamilyChange VumoBook::SetFamily(std::string_view id, const std::optional<protocol::FamilyHello>& family) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return {false, Unknown()};
  // Two empty optionals compare equal, so clearing a family that was never set is no change.
  if (it->second.family == family) return {false, Ok()};
  it->second.family = family;
  // changed reports the change in memory, so it is true even when the write fails.
  return {true, WriteLocked()};
}

bool VumoBook::SealedCtrl(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = vumos_.find(id);
  return it != vumos_.end() && it->second.sealed_ctrl;
}

Status VumoBook::MarkSealedCtrl(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  if (it->second.sealed_ctrl) return Ok();
  it->second.sealed_ctrl = true;
  return WriteLocked();
}

std::size_t VumoBook::PendingCount() const {
  std::shared_lock lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(vumos_.begin(), vumos_.end(), [](const auto& kv) { return kv.second.pending; }));
}

Status VumoBook::Remove(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = vumos_.find(id);
  if (it == vumos_.end()) return Unknown();
  vumos_.erase(it);
  return WriteLocked();
}

Status VumoBook::Put(const Vumo& entry) {
  std::unique_lock lk(mu_);
  vumos_.insert_or_assign(entry.card.id, entry);
  return WriteLocked();
}

// Approve has released the book's lock by the time it returns, so the callbacks may use the book.
// They also run for a device that was already linked, because Approve returns Ok for it.
Status ApproveVumo(VumoBook& book, applog::Logger& log, const BookActions& act, std::string_view id) {
  VUMO_TRY_STATUS(book.Approve(id));
  std::string vumo(id);
  log.Info("device approved", {{"vumo", vumo}});
  if (act.send_hello) act.send_hello(vumo);
  if (act.watch_vumos) act.watch_vumos();
  if (act.changed) act.changed();
  return Ok();
}

// The coroutine keeps references to the book, the jobs and the actions across its suspensions, so
// the caller must keep all three alive until it finishes. The id is taken by value for the same
// reason.
boost::asio::awaitable<Status> ForgetVumo(VumoBook& book, const JobStore& jobs, const BookActions& act,
                                          std::string id) {
  const std::string vumo = std::move(id);
  // Selected once, before the first cancel: a job that comes to match during the awaits is not
  // cancelled.
  auto open = jobs.Select([&](const Job& j) { return j.vumo_id == vumo && !j.Finished(); });
  for (const Job& j : open) {
    if (act.cancel_job) (void)co_await act.cancel_job(j.id);
  }
  if (act.release_family) act.release_family(vumo);
  // From here on lookups no longer find the device, while its sessions and link are still being
  // closed.
  if (Status removed = book.Remove(vumo); !removed.ok()) co_return removed;
  if (act.close_share_sessions) act.close_share_sessions(vumo);
  if (act.kill_mux_link) act.kill_mux_link(vumo);
  if (act.remove_from_shares) {
    if (Status st = act.remove_from_shares(vumo); !st.ok()) co_return st;
  }
  if (act.watch_vumos) act.watch_vumos();
  if (act.changed) act.changed();
  co_return Ok();
}

}  // namespace vumo::app
