#include "app/transfer/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/common/freespace.hpp"
#include "app/common/hasher.hpp"
#include "app/common/names.hpp"
#include "app/common/partname.hpp"
#include "app/common/paths.hpp"
#include "app/common/tables.hpp"
#include "app/incoming/folders.hpp"
#include "app/incoming/publish.hpp"
#include "app/incoming/twins.hpp"
#include "app/shares/writes.hpp"
#include "app/transfer/channel.hpp"
#include "app/transfer/checkpoint.hpp"
#include "app/transfer/checkpoint_sync.hpp"
#include "app/transfer/partfile.hpp"
#include "app/transfer/pipe_close.hpp"
#include "app/transfer/protocol.hpp"
#include "app/transfer/send.hpp"
#include "app/transfer/writer.hpp"
#include "base/fsutil.hpp"
#include "crypto/encoding.hpp"
#include "crypto/resumable_hash.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/ack.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;
using runtime::Context;

namespace {

// Buffers of the write stage, and how many sealed frames may wait to be
// opened and opened ones to be written. The buffers hold more than a mux
// stream's 4 MiB window, so that a disk that stalls for a moment (a
// checkpoint's sync, write-back throttling) does not hold back the reading
// of the pipe: the sender's credit keeps coming back meanwhile, and the
// link does not stand still for a round trip each time the disk catches up.
constexpr std::size_t kStagePool = 24;
constexpr std::size_t kStageQueue = 20;
constexpr std::size_t kOpenedQueue = 3;

std::int64_t NowMs(App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().WallNow().time_since_epoch())
      .count();
}

receiveFailure Failed(std::string code) { return {std::string(kJobFailed), std::move(code)}; }

// Sends "reject"; a failed send is only logged.
// (Views, so that callers pass no temporary inside their co_await.)
asio::awaitable<void> reject(App& app, const std::string& to, const std::string& id, std::string_view reason,
                             std::string_view code = {}, std::string_view ack = {}) {
  protocol::Reject body{id, std::string(reason), std::string(code), std::string(ack)};
  protocol::Envelope env = protocol::NewEnvelope(std::string(kRejectType), to, body);
  Context ctx = Context::Root(app.clock());
  Status st = co_await app.relay().Send(ctx, std::move(env));
  if (!st.ok()) app.log().Info("failed to reject offer", {{"job", id}, {"error", st.error()}});
}

// Admissions of new jobs, one at a time, so that two never choose one part
// file.
std::mutex& admitMu() {
  static std::mutex mu;
  return mu;
}

// Names tried for a new job's part file before the admission gives up.
constexpr std::uint64_t kMaxPartNames = 2000;

// Whether nothing at all lies at the job's part path (looked at without
// following a link; in a share through its root).
bool partFree(App& app, const Job& job) {
  struct stat st {};
  if (job.share_id.empty()) return ::lstat(job.part_path.c_str(), &st) != 0 && errno == ENOENT;
  Result<shares::ShareRootRef> ref = shares::shareRoot(app.shares(), job);
  return ref && ref->root.Stat(ref->rel, false, st) == ENOENT;
}

// A sealed frame as read from the pipe, kFrameLead bytes into its buffer so
// that the plaintext after the kind byte starts on a 16-byte boundary: it is
// opened there, then hashed and copied into the writer from an aligned
// address.
constexpr std::size_t kFrameLead = 15;

struct stageChunk {
  seal::FrameBuffer buf;
  std::size_t len = 0;  // the sealed frame's length
  MutByteView frame() { return MutByteView(buf.data() + kFrameLead, len); }
};

// A frame opened in place: its plaintext, inside `buf`.
struct openedChunk {
  seal::FrameBuffer buf;
  ByteView data;
};

// The disk side of a receive, fed by the reading task through a queue of
// sealed frames so that reading goes on while earlier frames are opened,
// hashed and written on the worker pool. Opening is a step of its own, so
// that the next frame is opened while the one before it is hashed and
// written. A checkpoint is taken every 64 MiB:
// its sync runs beside further writing and the checkpoint is recorded when
// that sync has returned. A failure is published ("frame_invalid" for a
// frame that does not open, "disk_full" for ENOSPC, else "write_failed")
// and closes the pipe with that reason, which ends the pipe read.
struct writeStage {
  writeStage(App& a, Job j, int f, crypto::ResumableSha256 hash, seal::FrameOpener o,
             std::shared_ptr<activeRun> r, std::int64_t offset, std::shared_ptr<PipeCloser> c,
             asio::any_io_executor e)
      : app(a),
        job(std::move(j)),
        file(f),
        writer(f, offset),
        h(std::move(hash)),
        opener(std::move(o)),
        sync(a.jobs(), a.workers(), job.id, f),
        run(std::move(r)),
        chunks(kStageQueue),
        opened(kOpenedQueue),
        pool(kStagePool),
        closer(std::move(c)),
        ex(std::move(e)),
        written(offset) {
    for (std::size_t i = 0; i < kStagePool; ++i) {
      seal::FrameBuffer b;
      b.reserve(kFrameLead + kFrameBufferSize);
      pool.TryPush(std::move(b));
    }
  }

  App& app;
  const Job job;
  const int file;
  BufferedWriter writer;
  crypto::ResumableSha256 h;
  // Used by the stage's task until it ends, then by the reading task (the
  // trailer).
  seal::FrameOpener opener;
  checkpointSync sync;
  std::shared_ptr<activeRun> run;
  BoundedQueue<stageChunk> chunks;
  BoundedQueue<openedChunk> opened;
  BoundedQueue<seal::FrameBuffer> pool;
  runtime::Event done;
  std::shared_ptr<PipeCloser> closer;
  asio::any_io_executor ex;
  std::int64_t written;
  std::atomic<const char*> failed{nullptr};

  std::optional<std::string> failedReason() const {
    const char* f = failed.load();
    if (!f) return std::nullopt;
    return std::string(f);
  }
  // Publishes the first failure and closes the pipe with it. The close goes
  // out while the pipe is still whole, so the sender learns why; it also
  // ends the pending read. (Ending the read by its context would drop the
  // transport first.)
  void fail(const char* reason, std::uint16_t code) {
    const char* none = nullptr;
    if (!failed.compare_exchange_strong(none, reason)) return;
    closeSoon(ex, closer, code, reason);
  }
};

// The close code that goes with a failure of the stage.
std::uint16_t closeCodeOf(std::string_view reason) {
  return reason == kCloseFrameInvalid ? runtime::kClosePolicy : runtime::kCloseInternal;
}

// Flushes, syncs and records the position reached (with a checkpoint when
// it is a whole number of chunks), once the stage has ended: the sync in
// flight is waited for first (the stage's end did), and this one too.
asio::awaitable<void> saveProgress(writeStage& s) {
  writeStage* st = &s;
  auto flush = [st] { return st->writer.Flush(); };
  const int err = co_await runtime::OffLoad(s.app.workers(), std::move(flush));
  if (err != 0) co_return;
  std::optional<Bytes> state;
  if (s.written % static_cast<std::int64_t>(kChunkSize) == 0) state = marshalHash(s.h);
  co_await s.sync.start(s.written, std::move(state));
  co_await s.sync.wait();
}

// The stage's first step: opens each sealed frame, in order, onto the
// queue of opened ones. After a failure nothing more is opened (the frames
// before it are still written). Closes that queue when it stops.
asio::awaitable<void> openLoop(std::shared_ptr<writeStage> s) {
  Context bg = Context::Background();
  writeStage* stage = s.get();
  for (;;) {
    Result<std::optional<stageChunk>> got = co_await s->chunks.Pop(bg);
    if (!got || !*got) break;
    stageChunk& c = **got;
    if (!s->failed.load()) {
      const MutByteView frame = c.frame();
      auto open = [stage, frame] { return stage->opener.OpenInPlace(frame); };
      Result<seal::OpenedFrame> opened = co_await runtime::OffLoad(s->app.workers(), std::move(open));
      // The reading task keeps trailers for itself; a frame that opens as
      // one here claimed another kind.
      if (!opened || opened->kind != seal::kFrameChunk) {
        s->fail(kCloseFrameInvalid.data(), runtime::kClosePolicy);
      } else {
        // Only this task closes the queue, so the push cannot fail.
        openedChunk out;
        out.data = ByteView(opened->plain.data(), opened->plain.size());
        out.buf = std::move(c.buf);
        (void)co_await s->opened.Push(bg, std::move(out));
        continue;
      }
    }
    c.buf.clear();
    s->pool.TryPush(std::move(c.buf));
  }
  s->opened.Close();
}

// The second step: hashes and writes each opened frame, with the
// checkpoints. Once a write has failed nothing more is written.
asio::awaitable<void> stageLoop(std::shared_ptr<writeStage> s) {
  Context bg = Context::Background();
  crypto::ResumableSha256& h = s->h;
  chunkHasher hasher(*s->app.workers(), [&h](ByteView b) { h.Update(b); });
  writeStage* stage = s.get();
  bool write_failed = false;
  for (;;) {
    Result<std::optional<openedChunk>> got = co_await s->opened.Pop(bg);
    if (!got || !*got) break;
    openedChunk& c = **got;
    if (!write_failed) {
      const ByteView data = c.data;
      hasher.start(data);
      const bool checkpoint = (s->written + static_cast<std::int64_t>(data.size())) % kCheckpointEvery == 0;
      auto write = [stage, data, checkpoint] {
        int e = stage->writer.Write(data);
        if (e == 0 && checkpoint) e = stage->writer.Flush();
        return e;
      };
      const int err = co_await runtime::OffLoad(s->app.workers(), std::move(write));
      co_await hasher.waitAsync();
      if (err != 0) {
        write_failed = true;
        s->fail(err == ENOSPC ? "disk_full" : "write_failed", runtime::kCloseInternal);
      } else {
        s->written += static_cast<std::int64_t>(data.size());
        s->run->progress.store(s->written);
        // The checkpoint's sync runs while the next chunks are written;
        // it is recorded once that sync returns.
        if (checkpoint) co_await s->sync.start(s->written, marshalHash(s->h));
      }
    }
    c.buf.clear();
    s->pool.TryPush(std::move(c.buf));
  }
  hasher.close();
  co_await s->sync.wait();
  // The opening step closed the queue as its last act: the stage has ended.
  s->done.Set();
}

// Ends the stage: no more chunks; waits until it has written what it holds
// and its last checkpoint's sync has returned.
asio::awaitable<void> stopStage(writeStage& s) {
  s.chunks.Close();
  Context bg = Context::Background();
  (void)co_await s.done.Wait(bg);
}

// The open part file and where the transfer resumes.
struct OpenedPart {
  UniqueFd fd;
  std::int64_t offset = 0;
};

// A fresh job creates its part file (O_EXCL: nothing may be there); a job
// admitted again reopens the one it made.
Result<OpenedPart> openPart(App& app, const Job& job, bool fresh) {
  Result<UniqueFd> created = createJobPart(app, job, O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : 0));
  if (!created) return created.error();
  UniqueFd fd = std::move(*created);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("write_failed", std::strerror(errno));
  std::int64_t len = std::min<std::int64_t>(st.st_size, job.size);
  len -= len % static_cast<std::int64_t>(kChunkSize);
  if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) return Error("write_failed", std::strerror(errno));
  return OpenedPart{std::move(fd), len};
}

struct ReceiveArgs {
  seal::TransferKeys keys;
  std::string ref;
  bool sealed = false;
  bool fresh = false;  // the job was made by this offer
};

// Everything after admission: part file, free space, accept, pipe, frames,
// trailer, publication and acknowledgement.
asio::awaitable<receiveFailure> receive(App& app, Context ctx, const ReceiveArgs& args,
                                        std::shared_ptr<activeRun> run, Job job) {
  const std::string& id = job.id;
  const bool fresh = args.fresh;
  auto open = [&app, &job, fresh] { return openPart(app, job, fresh); };
  Result<OpenedPart> part = co_await runtime::OffLoad(app.workers(), std::move(open));
  if (!part) {
    co_await reject(app, job.vumo_id, id, "write_failed");
    co_return Failed("write_failed");
  }
  const int fd = part->fd.get();
  const std::int64_t offset = part->offset;

  std::optional<std::uint64_t> space = FreeSpace(DirOf(job.part_path));
  if (space && static_cast<std::int64_t>(std::min<std::uint64_t>(*space, INT64_MAX)) <
                   job.size - offset + kFreeSpaceMargin) {
    co_await reject(app, job.vumo_id, id, "disk_full");
    co_return Failed("disk_full");
  }

  const std::vector<HashCheckpoint> checkpoints = job.checkpoints;
  auto restore = [&checkpoints, offset, fd] { return restoreHash(checkpoints, offset, fd); };
  Result<crypto::ResumableSha256> hash = co_await runtime::OffLoad(app.workers(), std::move(restore));
  if (!hash) {
    co_await reject(app, job.vumo_id, id, "write_failed");
    co_return Failed("write_failed");
  }

  (void)app.jobs().Update(id, true, [&](Job& j) {
    j.state = std::string(kJobConnecting);
    j.transferred = offset;
    j.error.clear();
  });

  protocol::Accept accept{id, offset};
  protocol::Envelope env = protocol::NewEnvelope(std::string(kAcceptType), job.vumo_id, accept);
  Status sent = co_await app.relay().Send(ctx, std::move(env));
  if (!sent.ok()) co_return receiveFailure{std::string(kJobWaiting), sent.error().code()};
  app.log().Debug("offer accepted", {{"job", id}, {"offset", offset}});

  Result<OpenedPipe> opened = co_await app.pipes().openPipePath(ctx, id, job.vumo_id, "recv", false);
  if (!opened) co_return receiveFailure{std::string(kJobWaiting), opened.error().code()};
  runtime::WsConnPtr pipe = opened->conn;
  // Keeps the path "relay" shown while the transfer lasts; never switches.
  Context watch = ctx.Child();
  struct EndWatch {
    Context c;
    ~EndWatch() { c.Cancel(); }
  } end_watch{watch};
  if (opened->path == "relay")
    app.spawn("relay pipe watch", app.direct().watchRelayPipe(watch, job.vumo_id, 0, {}, {}));
  auto ex = co_await asio::this_coro::executor;
  auto closer = std::make_shared<PipeCloser>(pipe);
  runtime::CancelRegistration on_stop = ctx.OnCancel([closer, ex](const Error& cause) {
    closeSoon(ex, closer, runtime::kCloseGoingAway, closeReasonFor(cause));
  });
  Context rctx = Context::Root(ctx.clock());

  run->progress.store(offset);
  run->start.store(offset);
  const std::int64_t now = NowMs(app);
  (void)app.jobs().Update(id, true, [&](Job& j) {
    j.state = std::string(kJobRunning);
    if (j.started_at == 0) j.started_at = now;
  });

  auto stage = std::make_shared<writeStage>(
      app, job, fd, std::move(*hash), args.keys.DataOpener(firstCounter(offset)), run, offset, closer, ex);
  runtime::Spawn(ex, "open frames", openLoop(stage));
  runtime::Spawn(ex, "write stage", stageLoop(stage));

  // Each message is read straight into a free buffer of the stage's pool
  // and queued sealed: the stage opens, hashes and writes it while this task
  // reads on. Only the pool and the queue hold the reading back. Kind byte
  // and length are looked at here, unopened (the kind is authenticated when
  // the frame is opened): a trailer ends the stage before it is opened.
  std::int64_t position = offset;
  std::optional<receiveFailure> result;
  // After the stage has ended: the pipe closed with the stage's failure
  // (a frame that did not open also saves the progress first).
  auto stageFailed = [&](std::string_view reason) -> asio::awaitable<receiveFailure> {
    if (reason == kCloseFrameInvalid) co_await saveProgress(*stage);
    co_await closeOnce(closer, closeCodeOf(reason), reason);
    co_return Failed(std::string(reason));
  };
  for (;;) {
    Result<std::optional<seal::FrameBuffer>> free = co_await stage->pool.Pop(rctx);
    if (!free || !*free) {
      co_await stopStage(*stage);
      result = Failed(stage->failedReason().value_or("write_failed"));
      co_await closeOnce(closer, closeCodeOf(result->code), result->code);
      break;
    }
    seal::FrameBuffer buf = std::move(**free);
    buf.resize(kFrameLead + kFrameBufferSize);
    Result<runtime::WsMessage> msg =
        co_await runtime::ReadMessage(rctx, *pipe, MutByteView(buf.data() + kFrameLead, kFrameBufferSize));
    if (auto reason = stage->failedReason()) {
      co_await stopStage(*stage);
      result = co_await stageFailed(*reason);
      break;
    }
    if (!msg) {
      co_await stopStage(*stage);
      // A frame queued before the read ended may still have failed.
      if (auto reason = stage->failedReason()) {
        result = co_await stageFailed(*reason);
        break;
      }
      co_await saveProgress(*stage);
      if (msg.error().is("message_too_large")) {
        co_await closeOnce(closer, runtime::kClosePolicy, kCloseFrameInvalid);
        result = Failed(std::string(kCloseFrameInvalid));
      } else if (ctx.Cancelled()) {
        result = receiveFailure{"", ctx.Cause()->code()};
      } else {
        result = interruption(pipe->PeerClose());
      }
      break;
    }
    if (msg->type == runtime::WsType::kText) {
      buf.clear();
      stage->pool.TryPush(std::move(buf));
      continue;
    }
    const std::size_t len = msg->data.size();
    if (len > 0 && msg->data[0] == seal::kFrameTrailer) {
      co_await stopStage(*stage);
      if (auto reason = stage->failedReason()) {
        result = co_await stageFailed(*reason);
        break;
      }
      Result<seal::OpenedFrame> opened_frame = stage->opener.OpenInPlace(msg->data);
      if (!opened_frame || !opened_frame->trailer()) {
        result = co_await stageFailed(kCloseFrameInvalid);
        break;
      }
      // The trailer's bytes, copied before the buffer is dropped.
      Bytes trailer(opened_frame->plain.begin(), opened_frame->plain.end());
      const crypto::Digest256 digest = stage->h.Sum();
      const std::int64_t written = stage->written;
      UniqueFd owned = std::move(part->fd);
      writeStage* st = stage.get();
      auto complete = [&app, &owned, &digest, written, &trailer, &id, st] {
        if (st->writer.Flush() != 0) {
          owned.reset();
          Completion c;
          c.ack.error = "write_failed";
          c.failure = Failed("write_failed");
          return c;
        }
        return completeFile(app, owned.release(), digest, written, trailer, id);
      };
      Completion c = co_await runtime::OffLoad(app.workers(), std::move(complete));
      co_await awaitDoneSaved(app, c, id);
      Context ack_ctx = Context::Root(ctx.clock());
      co_await seal::SendAck(ack_ctx, *pipe, args.keys, args.ref, args.sealed, c.ack);
      if (c.failure) {
        result = c.failure;
        break;
      }
      // The sender closes once it has checked the acknowledgement.
      Context wait = rctx.WithTimeout(kCloseWait);
      (void)co_await runtime::ReadMessage(wait, *pipe, MutByteView(buf.data(), buf.size()));
      result = receiveFinished();
      break;
    }
    // What the frame will add once opened (one too short to open adds
    // nothing and fails in the stage).
    if (len > seal::kFrameOverhead) position += static_cast<std::int64_t>(len - seal::kFrameOverhead);
    if (position > job.size) {
      co_await stopStage(*stage);
      co_await closeOnce(closer, runtime::kClosePolicy, kCloseFrameInvalid);
      result = Failed(std::string(kCloseFrameInvalid));
      break;
    }
    stageChunk chunk{std::move(buf), len};
    Status queued = co_await stage->chunks.Push(rctx, std::move(chunk));
    if (!queued.ok()) {
      // The stage failed meanwhile: the next turn reports its reason.
      continue;
    }
  }
  on_stop.Reset();
  co_await dropPipe(closer);
  rctx.Cancel();
  co_return *result;
}

}  // namespace

Result<UniqueFd> createJobPart(App& app, const Job& job, int flags) {
  if (job.share_id.empty()) return createPart(flags, job);
  auto f = shares::createSharePart(app.shares(), flags, job);
  if (!f) return f.error();
  return UniqueFd(f->release());
}

void removeJobPart(App& app, const Job& job) {
  if (!job.share_id.empty()) {
    shares::removeSharePart(app.shares(), job);
  } else {
    removePart(job);
  }
}

std::string alreadyDoneProof(const seal::TransferKeys& keys, const std::string& ref, const Job& job,
                             const std::string& transfer_id) {
  protocol::TransferAck done;
  done.transfer_id = transfer_id;
  done.ok = true;
  done.sha256 = job.sha256;
  done.saved_as = BaseOf(job.saved_as);
  auto text = seal::AckSeal{keys, ref, true}.Encode(done);
  return text ? *text : std::string();
}

receiveFailure interruption(const std::optional<runtime::WsClose>& peer_close) {
  const std::string reason = peer_close ? peer_close->reason : std::string();
  if (reason == kCloseCanceled) return {std::string(kJobCanceled), "canceled_by_vumo"};
  if (reason == kCloseSourceError) return {std::string(kJobWaiting), "vumo_source_error"};
  if (reason == kClosePaused) return {std::string(kJobPausedVumo), "paused"};
  return {std::string(kJobWaiting), "connection_lost"};
}

void finishIncoming(App& app, const Context& ctx, const receiveFailure& r, const std::string& job_id) {
  if (std::optional<Error> cause = ctx.Cause()) {
    if (cause->is("paused_by_user") || cause->is("canceled_by_user") || cause->is("superseded") ||
        cause->is("shutdown")) {
      return;
    }
  }
  if (r.finished()) return;
  receiveFailure f = r;
  if (f.state.empty()) f = {std::string(kJobWaiting), r.code.empty() ? "connection_lost" : r.code};
  const std::int64_t now = NowMs(app);
  auto updated = app.jobs().Update(job_id, true, [&](Job& j) {
    j.state = f.state;
    j.error = f.code;
    j.rate = 0;
    if (f.state == kJobFailed || f.state == kJobCanceled) j.finished_at = now;
  });
  if (!updated) return;
  if (f.state == kJobCanceled) removeJobPart(app, *updated);
  if (f.state == kJobFailed) app.bus().Notify("failed", updated->name, updated->id);
}

Completion completeFile(App& app, int fd_raw, const crypto::Digest256& digest, std::int64_t written,
                        ByteView trailer_plain, const std::string& job_id) {
  UniqueFd fd(fd_raw);
  Completion out;
  auto fail = [&](std::string code) {
    out.ack.ok = false;
    out.ack.error = code;
    out.failure = Failed(std::move(code));
    return out;
  };
  std::optional<Job> job = app.jobs().Get(job_id);
  if (!job) return fail("write_failed");
  Result<seal::Trailer> trailer = seal::ParseTrailer(trailer_plain);
  if (!trailer) return fail(std::string(kCloseFrameInvalid));
  if (static_cast<std::int64_t>(trailer->size) != job->size || written != job->size) {
    return fail(std::string(kCloseFrameInvalid));
  }
  if (trailer->sha256 != digest) {
    fd.reset();
    removeJobPart(app, *job);
    (void)app.jobs().Update(job_id, true, [](Job& j) { j.checkpoints.clear(); });
    return fail("hash_mismatch");
  }
  if (job->mtime > 0 && job->share_id.empty()) {
    // Set on the open file before its sync, so that the sync writes the
    // file's times with it and publishing needs no look-up of the name.
    // (A share's file gets its times through the share's root.)
    struct timespec times[2];
    times[0].tv_sec = job->mtime / 1000;
    times[0].tv_nsec = (job->mtime % 1000) * 1000000;
    times[1] = times[0];
    (void)::futimens(fd.get(), times);
  }
  if (::fsync(fd.get()) != 0) return fail("write_failed");
  if (::close(fd.release()) != 0) return fail("write_failed");
  Result<std::string> published = incoming::publishPart(app, *job);
  if (!published) return fail("write_failed");
  const std::string hex = crypto::HexEncode(ByteView(digest.data(), digest.size()));
  const std::int64_t now = NowMs(app);
  (void)app.jobs().Update(job_id, true, [&](Job& j) {
    j.state = std::string(kJobDone);
    j.transferred = j.size;
    j.rate = 0;
    j.error.clear();
    j.sha256 = hex;
    j.saved_as = *published;
    j.checkpoints.clear();
    j.finished_at = now;
  });
  out.done = app.jobs().Changes();
  app.log().Info("file received", {{"job", job_id}, {"vumo", job->vumo_id}, {"size", job->size}});
  app.bus().Notify("received", job->name, job_id);
  out.ack.ok = true;
  out.ack.sha256 = hex;
  out.ack.saved_as = BaseOf(*published);
  return out;
}

asio::awaitable<void> awaitDoneSaved(App& app, const Completion& c, const std::string& job_id) {
  if (c.failure || c.done == 0) co_return;
  Context wait = Context::Root(app.clock()).WithTimeout(kDoneSavedWait, Error("save_timeout"));
  Status saved = co_await app.jobs().Saved(wait, c.done, app.workers());
  if (!saved.ok())
    app.log().Warn("job not saved before its acknowledgement", {{"job", job_id}, {"error", saved.error()}});
}

Admission prepareIncoming(App& app, const std::string& from, const std::string& id,
                          const protocol::TransferMeta& meta) {
  Result<std::optional<shares::shareTarget>> target = shares::authorizeDest(app.shares(), from, meta.dest);
  if (!target) return {{}, target.error().code()};
  const std::string share_id = *target ? (*target)->share.id : std::string();
  const std::string share_dir = *target ? (*target)->dir : std::string();
  if (std::optional<Job> existing = app.jobs().Get(id)) {
    if (existing->direction != kDirectionIn || existing->vumo_id != from || existing->share_id != share_id ||
        existing->share_dir != share_dir) {
      return {*existing, "meta_invalid"};
    }
    if (existing->state == kJobPaused) return {*existing, "paused"};
    if (existing->state == kJobCanceled) return {*existing, "canceled"};
    if (existing->state == kJobDone) return {*existing, "already_done"};
    return {*existing, ""};
  }
  Result<std::string> name = SanitizeRelativePath(meta.name);
  if (!name) return {{}, "name_invalid"};
  // Published under such a name, the file would pass for an abandoned part
  // file and be swept away.
  if (IsPartFileName(BaseOf(*name))) return {{}, "name_invalid"};
  Job job;
  job.id = id;
  job.direction = std::string(kDirectionIn);
  job.vumo_id = from;
  job.name = *name;
  job.size = meta.size;
  job.mtime = meta.mod_time;
  job.group_id = meta.group_id;
  job.group_name = meta.group_name;
  job.state = std::string(kJobConnecting);
  std::string final_path;  // in the download folder
  if (!*target) {
    const std::string download = app.settings().Get().download_dir;
    Result<incoming::IncomingTarget> where =
        incoming::incomingTarget(app, download, from, *name, meta.group_id);
    if (!where) return {{}, "name_invalid"};
    if (download.empty() || !InsideDir(download, where->path)) return {{}, "name_invalid"};
    final_path = where->path;
    job.group_dir = where->group_dir;
  }
  // The part file is this job's alone: not another live job's, and not a
  // file already there (another transfer's, or one left behind), which it
  // would otherwise resume from. Such a name is passed over for the next
  // numbered one ("photo (1).jpg"); the part file itself is then created
  // exclusively by the job's first open (Admission::fresh). The choice and
  // the job's entry in the store are one step for all admissions.
  std::lock_guard lk(admitMu());
  for (std::uint64_t n = 0;; ++n) {
    if (n == kMaxPartNames) return {{}, "write_failed"};
    if (*target) {
      shares::shareJob(job, **target, n == 0 ? *name : incoming::numberedPath(*name, n), id);
    } else {
      job.part_path = PartPath(n == 0 ? final_path : incoming::numberedPath(final_path, n), id);
    }
    if (!app.jobs().HoldsPart(job.part_path) && partFree(app, job)) break;
  }
  app.jobs().Add({job});
  std::optional<Job> stored = app.jobs().Get(id);
  struct stat st {};
  const bool new_folder =
      !job.group_dir.empty() && ::lstat(job.group_dir.c_str(), &st) != 0 && errno == ENOENT;
  return {stored ? *stored : job, "", new_folder, true};
}

void saveBeforeFolders(App& app) {
  Status st = app.jobs().Flush();
  if (!st.ok()) app.log().Warn("group folder not saved before use", {{"error", st.error()}});
}

asio::awaitable<void> receiveOffer(App& app, protocol::Envelope env) {
  std::optional<protocol::Offer> offer = DecodeOffer(env.body);
  if (!offer) co_return;
  const std::string from = env.from;
  const std::string id = offer->transfer_id;
  std::optional<Vumo> vumo = app.vumos().Get(from);
  if (!vumo) {
    co_await reject(app, from, id, "not_paired");
    co_return;
  }
  Result<seal::TransferKeys> keys = ReceiverKeys(app.identity(), vumo->card.kx_pub, offer->salt, from);
  if (!keys) {
    co_await reject(app, from, id, "meta_invalid");
    co_return;
  }
  Result<protocol::TransferMeta> meta = OpenOfferMeta(*keys, *offer);
  if (!meta) {
    co_await reject(app, from, id, "meta_invalid");
    co_return;
  }
  if (vumo->refused && !meta->dest) {
    app.log().Info("offer refused, receiving turned off for vumo", {{"job", id}, {"vumo", from}});
    protocol::Reject body{id, "meta_invalid", "receive_off", {}};
    protocol::Envelope refusal = protocol::NewEnvelope(std::string(kRejectType), from, body);
    Context ctx = Context::Root(app.clock());
    Status st = co_await app.relay().Send(ctx, std::move(refusal));
    if (!st.ok()) app.log().Info("failed to refuse offer", {{"job", id}, {"error", st.error()}});
    co_return;
  }
  const Error superseded("superseded");
  co_await app.stopRun(id, superseded);

  const protocol::TransferMeta m = *meta;
  auto admit = [&app, &from, &id, &m] {
    Admission a = prepareIncoming(app, from, id, m);
    if (a.new_folder) saveBeforeFolders(app);
    return a;
  };
  Admission admitted = co_await runtime::OffLoad(app.workers(), std::move(admit));
  if (!admitted.code.empty()) {
    std::string ack;
    if (admitted.code == "already_done") ack = alreadyDoneProof(*keys, id, admitted.job, {});
    co_await reject(app, from, id, admitted.code, {}, ack);
    co_return;
  }
  if (admitted.job.size != m.size) {
    co_await reject(app, from, id, "meta_invalid");
    co_return;
  }
  std::optional<RunStart> started = app.beginRunInSlot(id, id);
  if (!started) {
    co_await reject(app, from, id, "superseded");
    co_return;
  }
  ReceiveArgs args{*keys, id, m.seal_ack, admitted.fresh};
  receiveFailure r = co_await receive(app, started->ctx, args, started->run, admitted.job);
  auto finish = [&app, ctx = started->ctx, &r, &id] {
    finishIncoming(app, ctx, r, id);
    return true;
  };
  (void)co_await runtime::OffLoad(app.workers(), std::move(finish));
  app.endRun(id, started->run);
}

}  // namespace vumo::app::transfer
