#include "ui/browse.hpp"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <memory>

#include "app/shares/confined.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "runtime/executor.hpp"
#include "ui/server.hpp"

namespace vumo::ui {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The last element of a cleaned path; "/" for the root.
std::string BaseName(const std::string& path) {
  const std::string clean = CleanPath(path);
  if (clean == "/") return "/";
  const std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory, or a symbolic link whose target is one.
bool isDirEntry(const std::string& folder, const struct dirent& e) {
  switch (e.d_type) {
    case DT_DIR:
      return true;
    case DT_LNK:
    case DT_UNKNOWN:
      return IsDir(Join(folder, e.d_name));
    default:
      return false;
  }
}

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

locale_t Utf8Locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool validBrowsePath(std::string_view path) {
  return !path.empty() && path.size() <= kBrowseMaxPath && path.find('\0') == std::string_view::npos &&
         path.front() == '/';
}

bool validFolderName(std::string_view name) {
  if (name.empty() || name.size() > kFolderNameMax || name == "." || name == "..") return false;
  if (utf8::TrimSpace(name).size() != name.size()) return false;
  return name.find_first_of(std::string_view("/\\\0:*?\"<>|", 10)) == std::string_view::npos;
}

Result<std::string> resolveBrowse(std::string_view path, const PathAllowed& allowed) {
  if (!validBrowsePath(path)) return Error("browse_invalid");
  const std::string clean = CleanPath(path);
  char buf[PATH_MAX];
  if (!::realpath(clean.c_str(), buf)) {
    if (errno == ENOENT) return Error("browse_missing");
    if (errno == EACCES || errno == EPERM) return Error("browse_denied");
    return Error("browse_invalid");
  }
  const std::string resolved = buf;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return Error("browse_denied");
    return Error("browse_missing");
  }
  if (!S_ISDIR(st.st_mode)) return Error("browse_invalid");
  if (allowed && !allowed(resolved)) return Error("path_outside_share_root");
  return resolved;
}

int browseStatus(std::string_view code) {
  if (code == "path_outside_share_root" || code == "browse_denied") return 403;
  if (code == "browse_missing") return 404;
  if (code == "browse_exists") return 409;
  return 400;
}

std::vector<BrowseRoot> browseRoots(const std::string& share_root, const std::string& download_dir,
                                    const PathAllowed& allowed) {
  std::vector<BrowseRoot> out;
  auto add = [&](const std::string& candidate, const std::string& name) {
    if (candidate.empty()) return;
    auto resolved = resolveBrowse(candidate, allowed);
    if (!resolved.ok()) return;
    for (const BrowseRoot& r : out) {
      if (r.path == *resolved) return;
    }
    out.push_back({name, *resolved});
  };
  if (!share_root.empty()) {
    add(share_root, BaseName(share_root));
    return out;
  }
  add(download_dir, BaseName(download_dir));
  for (const char* p : {"/srv", "/mnt", "/media", "/home", "/data", "/volume1"}) add(p, p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) add(cwd, BaseName(cwd));
  // The volume of the working directory has its root at "/" here.
  add("/", "/");
  add("/", "/");
  return out;
}

Subdirs hasSubdirs(const std::string& folder) {
  Dir d(::opendir(folder.c_str()));
  if (!d) return {false, false};
  std::size_t seen = 0;
  bool found = false;
  while (seen < kBrowseProbe) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (!e) {
      // Nothing read at all: the end means an empty folder, anything else
      // a folder that cannot be read.
      if (seen == 0 && errno != 0) return {false, false};
      break;
    }
    if (IsDotName(e->d_name)) continue;
    ++seen;
    if (!found && isDirEntry(folder, *e)) found = true;
  }
  return {found, true};
}

std::string LowerName(std::string_view name) {
  const locale_t loc = Utf8Locale();
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::Next(name, pos);
    if (!c) {
      out += name[start];
      continue;
    }
    char32_t lower = *c;
    if (*c < 0x80) {
      if (*c >= 'A' && *c <= 'Z') lower = *c + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*c), loc));
    }
    utf8::AppendCodePoint(out, lower);
  }
  return out;
}

BrowseResponse listFolder(const std::string& folder, std::int64_t offset, const PathAllowed& allowed) {
  BrowseResponse r;
  r.path = folder;
  if (folder != "/") {
    // An absolute folder other than "/" always holds a slash; its parent is
    // what comes before the last one, or "/" when that is the first.
    const std::size_t slash = folder.rfind('/');
    const std::string parent =
        slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
    if (!allowed || allowed(parent)) r.parent = parent;
  }
  Dir d(::opendir(folder.c_str()));
  if (!d) {
    r.readable = false;
    return r;
  }
  struct Item {
    std::string lower;
    std::string name;
  };
  std::vector<Item> items;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) {
        r.readable = false;
        return r;
      }
      break;
    }
    if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
    if (!isDirEntry(folder, *e)) continue;
    items.push_back({LowerName(e->d_name), e->d_name});
  }
  d.reset();
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.name < b.name;
  });
  std::size_t i = offset > 0 ? static_cast<std::size_t>(offset) : 0;
  for (; i < items.size() && r.entries.size() < kBrowsePage; ++i) {
    const std::string joined = Join(folder, items[i].name);
    char buf[PATH_MAX];
    // A link that leads nowhere, or out of the share root, is left out; it
    // still takes its place in the paging.
    if (!::realpath(joined.c_str(), buf)) continue;
    const std::string resolved = buf;
    if (allowed && !allowed(resolved)) continue;
    const Subdirs sub = hasSubdirs(resolved);
    r.entries.push_back({items[i].name, joined, sub.has, sub.readable});
  }
  // A full page that leaves folders behind goes on after its last one; a
  // page that reached the end has no next one, even when links that were
  // left out came after its last folder.
  r.next = i < items.size() ? static_cast<std::int64_t>(i) : 0;
  return r;
}

}  // namespace vumo::ui

// The two routes, on the server.

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

struct MkdirRequest {
  std::string path;
  std::string name;
};
VUMO_JSON_FIELDS(MkdirRequest, json::F("path", &R::path), json::F("name", &R::name))

// Creates the folder `name` in `folder` (resolved, inside the share root)
// through the share root opened as a confined root: the folder is looked up
// again beneath the root, so one swapped for a link since it was judged
// cannot take the new folder outside (EXDEV). 0 or an errno value.
int MkdirBeneath(const std::string& share_root, const std::string& folder, const std::string& name) {
  const auto real_root = ResolveExisting(share_root);
  if (!real_root) return ENOENT;
  app::shares::ConfinedRoot root;
  if (int err = app::shares::ConfinedRoot::Open(*real_root, root)) return err;
  const std::string rel = std::filesystem::path(folder).lexically_relative(*real_root).string();
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return EXDEV;
  return root.Mkdir(rel == "." ? name : rel + "/" + name, 0755);
}

// A decimal offset; 0 when absent, malformed or negative.
std::int64_t ParseOffset(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return v;
}

Response BrowseError(const Error& e) { return ErrorResponse(browseStatus(e.code()), e.code()); }

}  // namespace

asio::awaitable<Response> Server::handleBrowse(Request& req) {
  const std::string path = req.queryValue("path");
  const std::int64_t offset = ParseOffset(req.queryValue("offset"));
  const PathAllowed allowed = [this](const std::string& p) { return allowedPath(p); };
  const std::string share_root = config_.headless ? config_.headless->share_root : "";
  if (path.empty()) {
    const std::string download_dir = config_.app->settings().Get().download_dir;
    BrowseResponse r;
    r.roots = co_await runtime::OffLoad(config_.app->workers(),
                                        [&] { return browseRoots(share_root, download_dir, allowed); });
    co_return JSONResponse(200, json::ToJson(r));
  }
  auto listed = co_await runtime::OffLoad(config_.app->workers(), [&]() -> Result<BrowseResponse> {
    auto folder = resolveBrowse(path, allowed);
    if (!folder.ok()) return folder.error();
    return listFolder(*folder, offset, allowed);
  });
  if (!listed.ok()) co_return BrowseError(listed.error());
  co_return JSONResponse(200, json::ToJson(*listed));
}

asio::awaitable<Response> Server::handleBrowseMkdir(Request& req) {
  MkdirRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  if (!validFolderName(body.name)) co_return ErrorResponse(400, "browse_name_invalid");
  const PathAllowed allowed = [this](const std::string& p) { return allowedPath(p); };
  const std::string share_root = confined() ? config_.headless->share_root : "";
  auto made = co_await runtime::OffLoad(config_.app->workers(), [&]() -> Result<std::string> {
    auto folder = resolveBrowse(body.path, allowed);
    if (!folder.ok()) return folder.error();
    std::string target = *folder;
    if (target.back() != '/') target += '/';
    target += body.name;
    const int err = share_root.empty() ? (::mkdir(target.c_str(), 0755) == 0 ? 0 : errno)
                                       : MkdirBeneath(share_root, *folder, body.name);
    if (err == 0) return target;
    if (err == EEXIST) return Error("browse_exists");
    if (err == EACCES || err == EPERM) return Error("browse_denied");
    if (err == EXDEV || err == ELOOP) return Error("path_outside_share_root");
    return Error("browse_invalid");
  });
  if (!made.ok()) co_return BrowseError(made.error());
  co_return JSONResponse(200, json::Value{{"path", *made}});
}

}  // namespace vumo::ui
