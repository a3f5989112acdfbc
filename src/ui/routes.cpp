// The routes that run the device: setup, settings, sending and uploads, job
// and group actions, staged sends, and the desktop actions.

#include <sys/stat.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "app/engine/engine.hpp"
#include "app/invites/enroll.hpp"
#include "base/utf8.hpp"
#include "ui/server.hpp"
#include "ui/upload_body.hpp"

namespace vumo::ui {

namespace asio = boost::asio;

namespace {

// Either kind of credential arrives in join_key; registerDevice tells an invite code from a plain
// join key by its prefix.
struct SetupRequest {
  std::string server_url;
  std::string device_name;
  std::string join_key;
};
VUMO_JSON_FIELDS(SetupRequest, json::F("server_url", &R::server_url), json::F("device_name", &R::device_name),
                 json::F("join_key", &R::join_key))

struct SendRequest {
  std::string vumo_id;
  std::vector<std::string> paths;
};
VUMO_JSON_FIELDS(SendRequest, json::F("vumo_id", &R::vumo_id), json::F("paths", &R::paths))

struct StageSendRequest {
  // The body names no paths: they are looked up by the stage id in the route.
  std::string vumo_id;
};
VUMO_JSON_FIELDS(StageSendRequest, json::F("vumo_id", &R::vumo_id))

struct PickRequest {
  // Must be one of the four names in the table of handlePick; another value is answered 400
  // "invalid_request".
  std::string kind;
};
VUMO_JSON_FIELDS(PickRequest, json::F("kind", &R::kind))

struct AutostartRequest {
  bool enabled = false;
};
VUMO_JSON_FIELDS(AutostartRequest, json::F("enabled", &R::enabled))

struct OpenURLRequest {
  std::string url;
};
VUMO_JSON_FIELDS(OpenURLRequest, json::F("url", &R::url))

std::string Trimmed(const std::string& s) { return std::string(utf8::TrimSpace(s)); }

Response Queued(int n) { return JSONResponse(200, json::Value{{"queued", n}}); }

// Runs fn() on a thread of its own and resumes the task on its executor:
// for calls that wait on the user (a chooser), which must not hold a
// thread of a pool for that long.
// (fn should capture by reference only: g++ 12 may destroy a lambda given in
// a co_await expression twice, which only a trivially destructible one
// survives. The task's frame outlives the call.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OnOwnThread(F fn) {
  using R = std::invoke_result_t<F&>;
  // Shared between the thread and the suspended task. The optional lets R do without a default
  // constructor, and it is filled before the post that resumes the task, so it holds a value when
  // it is read at the end.
  auto out = std::make_shared<std::optional<R>>();
  auto init = [fn = std::move(fn), out](auto handler) mutable {
    std::thread([fn = std::move(fn), out, handler = std::move(handler)]() mutable {
      // fn has to report failure through its return value: an exception leaving a std::thread ends
      // the process.
      out->emplace(fn());
      // The executor is read before the handler is moved into the posted function. Posting there,
      // instead of calling the handler here, keeps the rest of the task off this thread.
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }).detach();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  co_return std::move(**out);
}

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// that may not be looked up.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The host is copied into the result without escaping, so a byte that would need it, or that would
// end the host early, is refused. Names outside ASCII must therefore arrive in their ASCII form. A
// colon passes, which the inside of a bracketed IPv6 address needs.
bool ValidURLHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}/?#@").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> NormalizeOpenURL(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The authority is cut off before "@" and ":" are looked for, so those characters in a path or
  // query cannot be taken for user info or a port.
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view userinfo;
  // The last "@" decides: in "a@b@c" the user info is "a@b@" and the host is "c". The "@" stays
  // with the user info so that it is written back with it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // A closing bracket at index 1 means "[]", an address with nothing in it. For "[::1]:8080" the
    // bracket is at 4, which leaves ":8080" to be read as the port.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (!ValidURLHost(host.substr(1, host.size() - 2))) return std::nullopt;
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!ValidURLHost(host)) return std::nullopt;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string out = scheme + "://";
  // Writes a byte outside printable ASCII, a space or a listed character as "%" and two hex
  // digits, so 0xE9 becomes "%E9". "%" itself is left alone, or text that is already escaped would
  // be escaped twice.
  auto escape = [&out](std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  };
  escape(userinfo);
  out += host;
  if (!port.empty()) out += ":" + std::string(port);
  escape(tail);
  return out;
}

// Runs fn on the app's worker pool, for calls that block on the disk or the desktop. The lambdas
// passed in this code refer to locals of the calling coroutine, so the result must be awaited at
// once, while that frame is suspended.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Server::offload(F fn) {
  return runtime::OffLoad(config_.app->workers(), std::move(fn));
}

desktop::Desktop& Server::desktop() const {
  if (config_.desktop) return *config_.desktop;
  return *desktop::System();
}

// Both action handlers ask this before they look up a job or group, so a headless server answers
// 403 for these two actions whether or not the id exists.
bool Server::restrictedAction(std::string_view action) const {
  return headless() && (action == "open" || action == "reveal");
}

// All or nothing: the first refused path turns the whole list into a 400 with its code. Callers
// must go on with the returned paths, not the ones they passed in, since localPath may give back a
// different form.
std::variant<std::vector<std::string>, Response> Server::localPaths(
    const std::vector<std::string>& paths) const {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto local = localPath(p);
    if (!local.ok()) return ErrorResponse(400, local.error().code());
    out.push_back(std::move(*local));
  }
  return out;
}

// An empty rule when the server is not confined. Otherwise the function holds this server's
// address, so it must not be used after the server is gone.
app::LinkAllowed Server::linkRule() const {
  if (!confined()) return {};
  return [this](const std::string& link) { return allowedPath(link); };
}

// Typed and staged paths are joined before the check, so both pass through localPaths. An unknown
// stage is a 404 even when other paths were given; an empty stage_id means that no stage is meant.
std::variant<std::vector<std::string>, Response> Server::chosenPaths(std::vector<std::string> paths,
                                                                     const std::string& stage_id) const {
  if (!stage_id.empty()) {
    auto staged = stages_.Get(stage_id);
    if (!staged) return ErrorResponse(404, "stage_unknown");
    paths.insert(paths.end(), staged->begin(), staged->end());
  }
  return localPaths(paths);
}

// Takes its strings by value because a coroutine's parameters live in its frame, whatever the
// caller does with its own. Invite codes are parsed here and go to a separate relay call; a relay
// function that is not set is reported as "relay_unreachable".
asio::awaitable<Status> Server::registerDevice(runtime::Context ctx, std::string server_url,
                                               std::string device_name, std::string join_key) {
  if (join_key.find(seal::kInviteCodePrefix) != std::string::npos) {
    auto secret = seal::ParseInviteCode(join_key);
    if (!secret.ok()) co_return secret.error();
    if (!config_.relay.register_invite) co_return Error("relay_unreachable");
    Status st = co_await config_.relay.register_invite(ctx, server_url, device_name, *secret);
    co_return st;
  }
  if (!config_.relay.register_device) co_return Error("relay_unreachable");
  Status st = co_await config_.relay.register_device(ctx, server_url, device_name, join_key);
  co_return st;
}

asio::awaitable<Response> Server::handleSetup(Request& req) {
  SetupRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  auto url = app::NormalizeServerURL(body.server_url);
  if (!url.ok()) co_return ErrorResponse(400, url.error().code());
  app::SettingsStore& settings = config_.app->settings();
  // Kept for the undo below: the new address and name are stored before the device is registered,
  // so a refusal has to put the old ones back.
  const app::Settings before = settings.Get();
  app::SettingsUpdate change;
  change.server_url = *url;
  change.device_name = Trimmed(body.device_name);
  auto updated = co_await offload([&] { return settings.Update(change); });
  if (!updated.ok()) co_return ErrorResponse(400, updated.error().code());

  Status reg = co_await registerDevice(req.ctx, *url, *change.device_name, Trimmed(body.join_key));
  if (!reg.ok()) {
    // A refused setup leaves the settings as they were.
    app::SettingsUpdate undo;
    undo.server_url = before.server_url;
    undo.device_name = before.device_name;
    (void)co_await offload([&] {
      auto back = settings.Update(undo);
      // Restoring the address and name may still leave the device marked unregistered. The mark is
      // set again only if it was there before this request, so a first setup that fails stays
      // unregistered.
      if (back.ok() && before.registered && !back->registered) return settings.SetRegistered(true);
      return back.ok() ? Ok() : Status(back.error());
    });
    // The reply carries the reason the registration failed; the outcome of the undo is dropped.
    co_return ErrorResponse(400, reg.error().code());
  }
  // Set only after the relay has accepted the device, and before reconnect is asked for.
  Status marked = co_await offload([&] { return settings.SetRegistered(true); });
  if (!marked.ok()) co_return ErrorResponse(500, "internal_error");
  config_.log->Info("device registered", {{"server", *url}});
  if (config_.relay.reconnect) config_.relay.reconnect();
  co_return stateResponse();
}

asio::awaitable<Response> Server::handleSettings(Request& req) {
  app::SettingsUpdate change;
  if (auto bad = co_await Decode(req, change)) co_return std::move(*bad);
  if (change.download_dir) {
    // Judged as the store will keep it (trimmed, cleaned), not as sent;
    // a NUL byte is looked for in what was sent, which cleaning may drop.
    const std::string& sent = *change.download_dir;
    if (sent.find('\0') != std::string::npos) co_return ErrorResponse(400, "invalid_request");
    // The result serves only as a verdict; the update below still receives the text as it was
    // sent, and the store does its own cleaning.
    auto dir = localPath(app::StoredDownloadDir(sent));
    if (!dir.ok()) co_return ErrorResponse(400, dir.error().code());
  }
  app::SettingsStore& settings = config_.app->settings();
  const app::Settings before = settings.Get();
  auto updated = co_await offload([&] { return settings.Update(change); });
  if (!updated.ok()) co_return ErrorResponse(400, updated.error().code());
  const app::Settings& now = *updated;
  // The new name is already stored at this point, so a failure to publish it is logged and the
  // request still succeeds. An unregistered device has nothing to publish, and the join key is
  // left empty because the device is known already.
  if (now.device_name != before.device_name && now.registered) {
    Status st = Error("relay_unreachable");
    if (config_.relay.register_device) {
      st = co_await config_.relay.register_device(req.ctx, now.server_url, now.device_name, "");
    }
    if (!st.ok()) config_.log->Info("failed to publish new name", {{"error", st.error().code()}});
  }
  if (now.server_url != before.server_url) {
    // Both the relay connection and an unregistered device's enrolment try
    // the new address at once, not after their back-off.
    if (config_.relay.reconnect) config_.relay.reconnect();
    app::invites::RetryEnrollNow(*config_.app, true);
  }
  config_.app->Kick();
  config_.app->bus().Changed();
  co_return stateResponse();
}

asio::awaitable<Response> Server::handleSend(Request& req) {
  SendRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  auto local = localPaths(body.paths);
  if (auto* refused = std::get_if<Response>(&local)) co_return std::move(*refused);
  std::vector<std::string>& paths = std::get<std::vector<std::string>>(local);
  // The paths are the page's; one relative to this process's folder means
  // nothing to the user.
  for (const auto& p : paths) {
    // The loop runs over the whole list before anything is queued, so one relative or empty path
    // refuses the request and no part of it is sent.
    if (p.empty() || p.front() != '/') co_return ErrorResponse(400, "source_invalid");
  }
  app::LinkAllowed follow = linkRule();
  auto n = co_await config_.app->engine().EnqueuePaths(body.vumo_id, paths, follow);
  if (!n.ok()) co_return ErrorResponse(400, n.error().code());
  co_return Queued(*n);
}

asio::awaitable<Response> Server::handleUpload(Request& req) {
  const std::string share = req.queryValue("share");
  std::optional<app::ShareDest> dest;
  // Without "share" the destination stays unset and "dir" is ignored.
  if (!share.empty()) dest = app::ShareDest{share, req.queryValue("dir")};
  // Wraps the request's body for the engine to read from. It lives in this coroutine's frame,
  // which outlasts the awaited call that uses it.
  UploadBody body(*req.body, req.ctx);
  auto job = co_await config_.app->engine().EnqueueUploadTo(req.queryValue("vumo_id"), req.queryValue("name"),
                                                            req.queryValue("group_id"),
                                                            req.queryValue("group_name"), dest, body);
  if (!job.ok()) co_return ErrorResponse(400, job.error().code());
  co_return JSONResponse(200, json::Value{{"id", job->id}});
}

asio::awaitable<Status> Server::openJob(std::string id, std::string action) {
  auto job = config_.app->jobs().Get(id);
  if (!job) co_return Error("job_unknown");
  // A received job points at the file it was saved as, a sent one at its source. Either may be
  // empty, for instance while nothing has been saved, and that is answered as a wrong state, not
  // as a missing file.
  std::string target = job->saved_as;
  if (job->direction == app::kDirectionOut) {
    // An upload's spool copy is no file of the user's.
    if (job->spooled) co_return Error("job_state_invalid");
    target = job->source_path;
  }
  if (target.empty()) co_return Error("job_state_invalid");
  // The existence check sits in the same worker task as the desktop call, since stat can block
  // too. Any action but "open" reveals the file; handleJobAction passes only "open" and "reveal".
  Status st = co_await offload([&]() -> Status {
    if (!Exists(target)) return Error("file_missing");
    return action == "open" ? desktop().OpenURL(target) : desktop().Reveal(target);
  });
  co_return st;
}

asio::awaitable<Response> Server::handleJobAction(Request& req) {
  const std::string id = req.param("id");
  const std::string action = req.param("action");
  if (restrictedAction(action)) co_return ErrorResponse(403, "unavailable_on_server");
  app::Engine& engine = config_.app->engine();
  Status st = Ok();
  if (action == "pause") {
    st = co_await engine.Pause(id);
  } else if (action == "resume") {
    st = co_await engine.Resume(id);
  } else if (action == "retry") {
    st = co_await engine.Retry(id);
  } else if (action == "cancel") {
    st = co_await engine.Cancel(id);
  } else if (action == "remove") {
    st = co_await engine.Remove(id);
  } else if (action == "open" || action == "reveal") {
    st = co_await openJob(id, action);
  } else {
    co_return ErrorResponse(404, "unknown_action");
  }
  if (!st.ok()) co_return ErrorResponse(400, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleGroupAction(Request& req) {
  const std::string id = req.param("id");
  const std::string action = req.param("action");
  if (restrictedAction(action)) co_return ErrorResponse(403, "unavailable_on_server");
  // The members are copied once, so removing jobs in the loop does not disturb it and jobs that
  // join the group later are not touched. An empty list is how an unknown group shows.
  const std::vector<app::Job> members = groupMembers(config_.app->jobs(), id);
  if (members.empty()) co_return ErrorResponse(404, "job_unknown");
  static const std::set<std::string, std::less<>> kActions = {"pause",  "resume", "retry",
                                                              "cancel", "remove", "reveal"};
  // Checked before the loop, so that the last branch there can only mean "reveal". "open" is not
  // in the set: a group has no single file to open.
  if (!kActions.count(action)) co_return ErrorResponse(404, "unknown_action");
  app::Engine& engine = config_.app->engine();
  for (const app::Job& j : members) {
    // Each member is acted on as it is now; a refusal is passed over.
    if (action == "pause") {
      // Members that are finished, canceled, failed or already paused are passed over. The cancel
      // branch below skips fewer states: a failed or paused job can still be canceled.
      if (j.state != app::kJobDone && j.state != app::kJobCanceled && j.state != app::kJobFailed &&
          j.state != app::kJobPaused) {
        (void)co_await engine.Pause(j.id);
      }
    } else if (action == "resume") {
      (void)co_await engine.Resume(j.id);
    } else if (action == "retry") {
      (void)co_await engine.Retry(j.id);
    } else if (action == "cancel") {
      if (j.state != app::kJobDone && j.state != app::kJobCanceled) (void)co_await engine.Cancel(j.id);
    } else if (action == "remove") {
      (void)co_await engine.Remove(j.id);
    } else if (j.state == app::kJobDone && j.direction == app::kDirectionIn && !j.saved_as.empty()) {
      // The group's top folder: one level up from the saved file for
      // every "/" in the member's name.
      std::filesystem::path top(j.saved_as);
      // With saved_as "/d/Album/x/1.jpg" and the name "Album/x/1.jpg" there are two slashes, so
      // two steps up give "/d/Album". A name without a slash leaves the file itself to be
      // revealed.
      for (char c : j.name) {
        if (c == '/') top = top.parent_path();
      }
      const std::string dir = top.string();
      (void)co_await offload([&] { return desktop().Reveal(dir); });
      // The first received and finished member is enough, as the others share the top folder. If
      // no member qualifies, the loop ends and the reply is the same.
      co_return NoContent();
    }
  }
  co_return NoContent();
}

asio::awaitable<Response> Server::handleClear(Request&) {
  Status st = co_await config_.app->engine().ClearFinished();
  if (!st.ok()) co_return ErrorResponse(500, "internal_error");
  co_return NoContent();
}

asio::awaitable<Response> Server::handleStageSend(Request& req) {
  StageSendRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  const std::string id = req.param("id");
  auto paths = stages_.Get(id);
  if (!paths) co_return ErrorResponse(404, "stage_unknown");
  app::LinkAllowed follow = linkRule();
  auto n = co_await config_.app->engine().EnqueuePaths(body.vumo_id, *paths, follow);
  if (!n.ok()) co_return ErrorResponse(400, n.error().code());
  // The stage is dropped only once its paths are queued, so after a refused send the page can try
  // again with the same id.
  stages_.Remove(id);
  co_return Queued(*n);
}

asio::awaitable<Response> Server::handlePick(Request& req) {
  PickRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  struct Kind {
    const char* kind;
    const char* prompt;
    bool files;
    bool many;
  };
  static constexpr Kind kKinds[] = {
      {"files", "Choisir les fichiers à envoyer", true, true},
      {"folders", "Choisir les dossiers à envoyer", false, true},
      {"share_dir", "Dossier à partager", false, false},
      {"download_dir", "Dossier de réception", false, false},
  };
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (body.kind == k.kind) kind = &k;
  }
  if (!kind) co_return ErrorResponse(400, "invalid_request");
  // A shared pointer held in this frame keeps the desktop alive for as long as the chooser stays
  // open on its own thread.
  std::shared_ptr<desktop::Desktop> d = config_.desktop ? config_.desktop : desktop::System();
  const Kind k = *kind;
  Result<std::vector<std::string>> got = co_await OnOwnThread([&]() -> Result<std::vector<std::string>> {
    // The order of the tests matters: "files" is settled first, and only then does "many" choose
    // between several folders and one.
    if (k.files) return d->PickFiles(k.prompt);
    if (k.many) return d->PickFolders(k.prompt);
    auto one = d->PickFolder(k.prompt);
    if (!one.ok()) return one.error();
    // An empty answer from the single-folder chooser becomes an empty list, not a list holding one
    // empty path, so the page reads it like the choosers that return a list.
    if (one->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{*one};
  });
  if (!got.ok()) co_return ErrorResponse(503, "picker_unavailable");
  co_return JSONResponse(200, json::Value{{"paths", *got}});
}

asio::awaitable<Response> Server::handleOpenDownloads(Request&) {
  const std::string dir = config_.app->settings().Get().download_dir;
  Status st = co_await offload([&]() -> Status {
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      // Failure here is left to the opener to report.
      std::filesystem::create_directories(dir, ec);
      // chmod is not subject to the umask, so a folder created here ends up 0755 whatever the
      // process runs with. It applies to the last folder alone, not to parents created on the way,
      // and a folder that was found is left as it is.
      if (!ec) ::chmod(dir.c_str(), 0755);
    }
    return desktop().OpenURL(dir);
  });
  if (!st.ok()) co_return ErrorResponse(500, st.error().code());
  co_return NoContent();
}

asio::awaitable<Response> Server::handleAutostart(Request& req) {
  AutostartRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  if (!config_.autostart || !config_.autostart->Supported())
    co_return ErrorResponse(400, "autostart_unsupported");
  std::shared_ptr<Autostart> a = config_.autostart;
  const bool on = body.enabled;
  Status st = co_await offload([&] { return a->SetEnabled(on); });
  if (!st.ok()) co_return ErrorResponse(500, "autostart_failed");
  // Announced only after the switch has succeeded; a failure returns above without telling
  // listeners of a change.
  config_.app->bus().Changed();
  co_return NoContent();
}

asio::awaitable<Response> Server::handleOpenURL(Request& req) {
  OpenURLRequest body;
  if (auto bad = co_await Decode(req, body)) co_return std::move(*bad);
  // The desktop gets the rebuilt address, never the text that was sent. Since only http and https
  // come through, a file path or another scheme in the body is answered "url_invalid" and does not
  // reach the opener.
  std::optional<std::string> url = NormalizeOpenURL(body.url);
  if (!url) co_return ErrorResponse(400, "url_invalid");
  const std::string target = *url;
  Status st = co_await offload([&] { return desktop().OpenURL(target); });
  if (!st.ok()) co_return ErrorResponse(500, st.error().code());
  co_return NoContent();
}

}  // namespace vumo::ui
