// Job control: what the user and the other device do to single jobs.

#include <unistd.h>

#include "app/common/paths.hpp"
#include "app/engine/engine.hpp"
#include "app/engine/enqueue.hpp"
#include "protocol/transfer.hpp"

namespace vumo::app {

namespace asio = boost::asio;

namespace {

Error JobUnknown() { return Error("job_unknown"); }
Error StateInvalid() { return Error("job_state_invalid"); }

bool IsOneOf(std::string_view state, std::initializer_list<std::string_view> states) {
  for (std::string_view s : states) {
    if (s == state) return true;
  }
  return false;
}

// The states from which Resume (and a remote "resume") may start again.
bool Resumable(std::string_view state) {
  return IsOneOf(state, {kJobPaused, kJobPausedVumo, kJobFailed, kJobRetrying, kJobWaiting});
}

}  // namespace

asio::awaitable<Status> Engine::Pause(std::string id) {
  auto job = host_.jobs().Get(id);
  if (!job) co_return JobUnknown();
  if (job->Finished() || job->state == kJobPaused) co_return StateInvalid();
  co_await host_.stopRun(id, PausedByUser());
  auto updated = host_.jobs().Update(id, true, [](Job& j) {
    j.state = std::string(kJobPaused);
    j.rate = 0;
    j.next_attempt_at = 0;
  });
  if (!updated) co_return updated.error();
  co_return Ok();
}

asio::awaitable<Status> Engine::Resume(std::string id) {
  auto job = host_.jobs().Get(id);
  if (!job) co_return JobUnknown();
  if (!Resumable(job->state)) co_return StateInvalid();
  if (job->direction == kDirectionOut) {
    auto updated = host_.jobs().Update(id, true, [](Job& j) {
      j.state = std::string(kJobQueued);
      j.error.clear();
      j.attempts = 0;
      j.next_attempt_at = 0;
    });
    Kick();
    if (!updated) co_return updated.error();
    co_return Ok();
  }
  auto updated = host_.jobs().Update(id, true, [](Job& j) {
    j.state = std::string(kJobWaiting);
    j.error.clear();
  });
  if (!updated) co_return updated.error();
  // The sender offers the file again under the same transfer id.
  co_await notifyVumo(*updated, kNotifyResume);
  co_return Ok();
}

asio::awaitable<Status> Engine::Retry(std::string id) {
  auto job = host_.jobs().Get(id);
  if (!job) co_return JobUnknown();
  if (!IsOneOf(job->state, {kJobFailed, kJobRetrying, kJobPausedVumo})) co_return StateInvalid();
  if (job->direction == kDirectionOut && job->error == "source_changed") {
    co_return co_await restartWithNewVersion(std::move(*job));
  }
  co_return co_await Resume(std::move(id));
}

asio::awaitable<Status> Engine::restartWithNewVersion(Job old) {
  auto info = RegularFileInfo(old.source_path);
  if (!info) co_return info.error();
  Job fresh = newOutgoingJob(old.vumo_id, old.source_path, old.name, *info, old.group_id, old.group_name);
  fresh.spooled = old.spooled;
  fresh.share_id = old.share_id;
  fresh.share_dir = old.share_dir;
  // A file fetched from a share stays one: it is still opened only through
  // the share, and only while the share admits the device.
  fresh.source_share = old.source_share;
  fresh.source_rel = old.source_rel;
  host_.jobs().Add({std::move(fresh)});
  // The receiver drops the old transfer.
  co_await notifyVumo(old, kNotifyCancel);
  Status result = Ok();
  auto now = host_.jobs().Get(old.id);
  if (now && !now->notify_vumo.empty()) {
    // The notice has not gone out: the old job stays, so that it does.
    auto updated = host_.jobs().Update(old.id, true, [](Job& j) {
      j.state = std::string(kJobCanceled);
      j.error = "replaced_by_new_version";
    });
    if (!updated) result = updated.error();
  } else {
    result = host_.jobs().Remove(old.id);
  }
  Kick();
  co_return result;
}

asio::awaitable<Status> Engine::Cancel(std::string id) {
  auto job = host_.jobs().Get(id);
  if (!job) co_return JobUnknown();
  if (job->state == kJobDone || job->state == kJobCanceled) co_return StateInvalid();
  co_await host_.stopRun(id, CanceledByUser());
  const std::int64_t now = nowMs();
  auto updated = host_.jobs().Update(id, true, [now](Job& j) {
    j.state = std::string(kJobCanceled);
    j.rate = 0;
    j.error.clear();
    j.finished_at = now;
  });
  if (!updated) co_return updated.error();
  Job canceled = *updated;
  (void)co_await offload([&] {
    discardLocalData(canceled);
    return Ok();
  });
  if (links_.jobCanceledByUser) links_.jobCanceledByUser(canceled);
  co_await notifyVumo(canceled, kNotifyCancel);
  co_return Ok();
}

asio::awaitable<Status> Engine::Remove(std::string id) {
  auto job = host_.jobs().Get(id);
  if (!job) co_return JobUnknown();
  if (!job->Finished()) co_return StateInvalid();
  Status st = co_await offload([&] {
    // A failed job kept its part file or spool copy for a retry.
    if (job->state == kJobFailed) discardLocalData(*job);
    return host_.jobs().Remove(id);
  });
  co_return st;
}

asio::awaitable<Status> Engine::ClearFinished() {
  Status st = co_await offload([&] {
    std::vector<Job> failed = host_.jobs().Select([](const Job& j) { return j.state == kJobFailed; });
    for (const Job& j : failed) discardLocalData(j);
    return host_.jobs().RemoveWhere([](const Job& j) { return j.Finished(); });
  });
  co_return st;
}

asio::awaitable<void> Engine::handleRemoteCancel(std::string from, std::string id) {
  auto job = host_.jobs().Get(id);
  // Only the job's own device may cancel it.
  if (!job || job->vumo_id != from) co_return;
  if (job->state == kJobDone || job->state == kJobCanceled) co_return;
  co_await host_.stopRun(id, CanceledByUser());
  const std::int64_t now = nowMs();
  auto updated = host_.jobs().Update(id, true, [now](Job& j) {
    j.state = std::string(kJobCanceled);
    j.error = "canceled_by_vumo";
    j.rate = 0;
    j.notify_vumo.clear();  // nothing is owed to a device that canceled
    j.finished_at = now;
  });
  if (!updated) co_return;
  Job canceled = *updated;
  (void)co_await offload([&] {
    discardLocalData(canceled);
    return Ok();
  });
}

void Engine::handleRemoteResume(std::string_view from, std::string_view id) {
  auto job = host_.jobs().Get(id);
  if (!job || job->vumo_id != from || job->direction != kDirectionOut) return;
  // A job the local user paused stays paused.
  if (!IsOneOf(job->state, {kJobFailed, kJobWaiting, kJobRetrying, kJobPausedVumo})) return;
  (void)host_.jobs().Update(id, true, [](Job& j) {
    j.state = std::string(kJobQueued);
    j.error.clear();
    j.attempts = 0;
    j.next_attempt_at = 0;
  });
  Kick();
}

void Engine::discardLocalData(const Job& job) {
  if (job.direction == kDirectionIn) {
    if (job.part_path.empty()) return;
    if (links_.removePart) {
      links_.removePart(job);
    } else if (links_.transfers) {
      links_.transfers->removePart(job);
    } else if (job.share_id.empty()) {
      ::unlink(job.part_path.c_str());
    }
    return;
  }
  // Only the program's own copy in the spool is ever deleted, never a file
  // the user picked.
  if (job.spooled && !job.source_path.empty() && InsideDir(host_.spool(), job.source_path)) {
    ::unlink(job.source_path.c_str());
  }
}

asio::awaitable<void> Engine::notifyVumo(Job job, std::string_view kind) {
  const std::string word(kind);
  auto updated = host_.jobs().Update(job.id, true, [&word](Job& j) { j.notify_vumo = word; });
  if (!updated) co_return;
  if (online(updated->vumo_id)) co_await sendNotification(*updated);
}

asio::awaitable<void> Engine::sendNotification(Job job) {
  const std::string owed = job.notify_vumo;
  protocol::Envelope env;
  if (owed == kNotifyCancel) {
    env = protocol::NewEnvelope(std::string(protocol::envtype::kCancel), job.vumo_id,
                                protocol::Cancel{job.id, "canceled"});
  } else if (owed == kNotifyResume) {
    env =
        protocol::NewEnvelope(std::string(protocol::envtype::kResume), job.vumo_id, protocol::Resume{job.id});
  } else {
    co_return;
  }
  if (!links_.send) co_return;  // no relay: the notice stays owed
  Status sent = co_await links_.send(std::move(env));
  if (!sent.ok()) co_return;
  (void)host_.jobs().Update(job.id, true, [&owed](Job& j) {
    if (j.notify_vumo == owed) j.notify_vumo.clear();
  });
}

}  // namespace vumo::app
