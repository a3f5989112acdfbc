#include "app/family/family.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "app/core/app.hpp"
#include "app/incoming/folders.hpp"
#include "app/store/jsonfile.hpp"

namespace vumo::app::family {

namespace asio = boost::asio;

namespace {

// The length of the UTF-8 sequence starting at s[i] and its code point;
// an invalid byte counts as one character of its own (code point -1).
std::pair<std::size_t, long> decodeAt(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {1, c0};
  std::size_t n = 0;
  long cp = 0;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4;
    cp = c0 & 0x07;
  } else {
    return {1, -1};
  }
  if (i + n > s.size()) return {1, -1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {1, -1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {n, cp};
}

bool isSpace(long cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isReplaced(long cp) {
  if (cp >= 0 && cp < 0x20) return true;
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Creates the folder and its missing parents with mode 0755.
bool makeFolders(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(p, ec);
}

std::string joinPath(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

std::vector<std::string> with(std::vector<std::string> list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  return list;
}

}  // namespace

std::string familyFolderName(std::string_view device_name) {
  // Replace, then split on white space and join with single spaces.
  std::string joined;
  bool gap = false;
  for (std::size_t i = 0; i < device_name.size();) {
    auto [n, cp] = decodeAt(device_name, i);
    if (isReplaced(cp) || isSpace(cp)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined.push_back(' ');
      gap = false;
      joined.append(device_name.substr(i, n));
    }
    i += n;
  }
  auto trim = [](std::string& s, std::string_view set) {
    const auto b = s.find_first_not_of(set);
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of(set) - b + 1);
  };
  trim(joined, ". ");
  if (joined.empty()) return "membre";
  if (joined.size() > kFolderNameMax) {
    // Cut at the last character boundary within the limit, so the name stays
    // valid UTF-8.
    std::size_t end = 0;
    for (std::size_t i = 0; i < joined.size();) {
      const std::size_t n = decodeAt(joined, i).first;
      if (i + n > kFolderNameMax) break;
      i += n;
      end = i;
    }
    joined.resize(end);
    // The joined text has single spaces only; trimming white space from the
    // end of the cut is enough.
    while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  }
  return joined;
}

FamilyDeps DepsFromApp(App& app) {
  FamilyDeps d;
  d.settings = &app.settings();
  d.shares = &app.shares();
  d.book = &app.vumos();
  d.invites = &app.invites();
  d.bus = &app.bus();
  d.log = &app.log();
  d.clock = &app.clock();
  d.workers = app.workers();
  // The family lives inside the application object, so the object outlives
  // every call of these.
  App* a = &app;
  d.online = [a](std::string_view id) { return a->isOnline(id); };
  d.forget = [a](std::string id) { return a->ForgetVumo(std::move(id)); };
  d.send_hello = [a](const std::string& id) { a->startHello(id, false); };
  d.path = app.root() + "/" + kFamilyFile;
  return d;
}

Result<std::shared_ptr<Family>> NewAppFamily(App& app) {
  return std::shared_ptr<Family>(std::make_shared<FamilyStore>(DepsFromApp(app)));
}

FamilyStore::FamilyStore(FamilyDeps deps) : d_(std::move(deps)) {}

std::int64_t FamilyStore::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(d_.clock->WallNow().time_since_epoch()).count();
}

Status FamilyStore::Init() {
  familyFile f;
  auto found = readJSONFile(d_.path, f);
  if (!found) return found.error();
  std::lock_guard lk(mu_);
  file_ = std::move(f);
  return Ok();
}

familyFile FamilyStore::file() const {
  std::lock_guard lk(mu_);
  return file_;
}

bool FamilyStore::IsMember(std::string_view id) const {
  std::lock_guard lk(mu_);
  return std::any_of(file_.members.begin(), file_.members.end(),
                     [&](const FamilyMember& m) { return m.vumo_id == id; });
}

Result<Share> FamilyStore::shareForLocked(const std::string& folder) {
  for (Share& s : d_.shares->List()) {
    if (s.path == folder) return std::move(s);
  }
  return d_.shares->Add(folder, {});
}

Status FamilyStore::Create() {
  std::lock_guard lk(mu_);
  if (file_.exists) return Error("family_exists");
  const std::string root = d_.settings->Get().download_dir;
  const std::string common = joinPath(root, kCommonFolder);
  if (root.empty() || !makeFolders(common)) return Error("family_folder_invalid");
  auto share = shareForLocked(common);
  if (!share) return share.error();
  file_ = familyFile{true, nowSeconds(), root, share->id, {}};
  if (auto st = writeJSONFile(d_.path, file_); !st.ok()) {
    file_ = familyFile{};
    return st;
  }
  d_.log->Info("family created");
  d_.bus->Changed();
  return Ok();
}

Status FamilyStore::admit(const protocol::Card& card) {
  std::lock_guard lk(mu_);
  // A family being disbanded takes nobody in: whoever joined now would be
  // left behind, shared with, once the file is reset.
  if (!file_.exists || ending_) return Error("family_none");
  const std::string& id = card.id;
  for (const FamilyMember& m : file_.members) {
    if (m.vumo_id == id) return Ok();
  }
  if (file_.members.size() >= static_cast<std::size_t>(kFamilyMax)) return Error("family_full");

  std::set<std::string> taken;
  for (const Share& s : d_.shares->List()) taken.insert(s.path);
  const std::string wanted =
      joinPath(joinPath(file_.root, kPhotosParent), std::string(kPhotosPrefix) + familyFolderName(card.name));
  auto folder = incoming::freeDir(wanted, taken);
  if (!folder) return Error("family_folder_invalid", folder.error().text());
  if (!makeFolders(*folder)) return Error("family_folder_invalid");

  auto photos = d_.shares->Add(*folder, {id});
  if (!photos) return photos.error();
  auto undoPhotos = [&] { (void)d_.shares->Remove(photos->id); };

  ShareUpdate only_writer;
  only_writer.writers = std::vector<std::string>{id};
  if (auto up = d_.shares->Update(photos->id, only_writer); !up) {
    undoPhotos();
    return up.error();
  }

  std::optional<Share> common = d_.shares->Get(file_.common_share);
  std::string common_id = file_.common_share;
  if (!common) {
    // The user removed the common share: make it again (or find another
    // share of its folder).
    const std::string folder_common = joinPath(file_.root, kCommonFolder);
    if (!makeFolders(folder_common)) {
      undoPhotos();
      return Error("family_folder_invalid");
    }
    auto again = shareForLocked(folder_common);
    if (!again) {
      undoPhotos();
      return again.error();
    }
    common = *again;
    common_id = again->id;
    file_.common_share = common_id;
  }
  ShareUpdate join;
  join.vumos = with(common->vumos, id);
  join.writers = with(common->writers, id);
  if (auto up = d_.shares->Update(common_id, join); !up) {
    undoPhotos();
    return up.error();
  }

  file_.members.push_back({id, card.name, nowSeconds(), photos->id});
  if (auto st = writeJSONFile(d_.path, file_); !st.ok()) {
    file_.members.pop_back();
    (void)d_.shares->RemoveVumo(id);
    undoPhotos();
    return st;
  }
  d_.log->Info("family member added", {{"vumo", id}});
  d_.bus->Changed();
  return Ok();
}

void FamilyStore::release(const std::string& id) {
  std::string photos;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(file_.members.begin(), file_.members.end(),
                           [&](const FamilyMember& m) { return m.vumo_id == id; });
    if (it == file_.members.end()) return;
    photos = it->photos_share;
    file_.members.erase(it);
    if (auto st = writeJSONFile(d_.path, file_); !st.ok()) {
      d_.log->Error("failed to save family", {{"error", st.error()}});
    }
  }
  if (!photos.empty()) (void)d_.shares->Remove(photos);
  // No longer a member: this hello carries no family part, and the device
  // forgets what it stored about this host.
  if (d_.send_hello) d_.send_hello(id);
  d_.log->Info("family member removed", {{"vumo", id}});
}

asio::awaitable<Status> FamilyStore::Remove(std::string id) {
  if (!IsMember(id)) co_return Error("family_member_unknown");
  if (!d_.forget) co_return Error("family_member_unknown");
  co_return co_await d_.forget(std::move(id));
}

asio::awaitable<Status> FamilyStore::Disband(runtime::Context ctx) {
  std::vector<FamilyMember> members;
  {
    std::lock_guard lk(mu_);
    if (!file_.exists || ending_) co_return Error("family_none");
    // From here on admission and new invitations refuse, so the member list
    // taken now is the last one.
    ending_ = true;
    members = file_.members;
  }
  auto keep = [this] {
    std::lock_guard lk(mu_);
    ending_ = false;
  };
  // An invitation being made at this moment is waited for, so that it is
  // open, and revoked, below.
  if (Status turn = co_await invite_turn_.Acquire(ctx); !turn.ok()) {
    keep();
    co_return turn;
  }
  runtime::SemaphoreGuard held(invite_turn_);
  for (const FamilyMember& m : members) {
    Status st = co_await Remove(m.vumo_id);
    if (!st.ok() && st.error().code() != "family_member_unknown") {
      keep();
      co_return st;
    }
  }
  for (const InviteView& inv : d_.invites->openMatching(true)) {
    (void)co_await d_.invites->Revoke(ctx, inv.id);
  }
  std::string common;
  Status written = Ok();
  {
    std::lock_guard lk(mu_);
    common = file_.common_share;
    file_ = familyFile{};
    ending_ = false;
    written = writeJSONFile(d_.path, file_);
  }
  if (!common.empty()) (void)d_.shares->Remove(common);
  d_.bus->Changed();
  co_return written;
}

asio::awaitable<Result<InviteView>> FamilyStore::CreateInvite(runtime::Context ctx,
                                                              runtime::Duration validity) {
  // One at a time: the count and the creation are one step, or requests
  // made at once would all pass the count before any of them is open.
  if (Status turn = co_await invite_turn_.Acquire(ctx); !turn.ok()) co_return turn.error();
  runtime::SemaphoreGuard held(invite_turn_);
  bool exists = false;
  std::size_t members = 0;
  {
    std::lock_guard lk(mu_);
    exists = file_.exists && !ending_;
    members = file_.members.size();
  }
  if (!exists) co_return Error("family_none");
  if (members + d_.invites->openMatching(true).size() >= static_cast<std::size_t>(kFamilyMax)) {
    co_return Error("family_full");
  }
  co_return co_await d_.invites->createMarked(std::move(ctx), validity, false, true);
}

FamilyView FamilyStore::View() const {
  const familyFile f = file();
  FamilyView v;
  v.exists = f.exists;
  if (!f.exists) return v;
  v.invites = d_.invites->openMatching(true);
  if (!f.common_share.empty()) {
    if (auto s = d_.shares->Get(f.common_share)) v.folder = s->path;
  }
  for (const FamilyMember& m : f.members) {
    v.members.push_back({m.vumo_id, m.name, m.added_at, d_.online && d_.online(m.vumo_id), m.photos_share});
  }
  return v;
}

std::optional<protocol::FamilyHello> FamilyStore::helloFor(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const FamilyMember& m : file_.members) {
    if (m.vumo_id == id) return protocol::FamilyHello{file_.common_share, m.photos_share};
  }
  return std::nullopt;
}

void FamilyStore::heard(const std::string& id, const std::optional<protocol::FamilyHello>& family) {
  // The book's write blocks on the disk: off the relay's reading task.
  auto store = [book = d_.book, bus = d_.bus, id, family] {
    const FamilyChange r = book->SetFamily(id, family);
    if (r.changed && r.status.ok()) bus->Changed();
  };
  if (d_.workers == nullptr) {
    store();
    return;
  }
  asio::post(d_.workers->executor(), [weak = weak_from_this(), store = std::move(store)] {
    // The store (and so the neighbours it points to) may be gone by now.
    if (auto self = weak.lock()) store();
  });
}

}  // namespace vumo::app::family
