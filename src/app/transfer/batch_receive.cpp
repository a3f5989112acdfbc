#include "app/transfer/batch_receive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <set>

#include "app/common/freespace.hpp"
#include "app/common/tables.hpp"
#include "app/transfer/pipe_close.hpp"
#include "app/transfer/pipe_frames.hpp"
#include "app/transfer/protocol.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/writer.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "seal/ack.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;
using runtime::Context;

namespace {

std::int64_t NowMs(App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().WallNow().time_since_epoch())
      .count();
}

receiveFailure Failed(std::string code) { return {std::string(kJobFailed), std::move(code)}; }

// Completions sync each file to disk. They run on threads of their own, as
// many as a batch may run at once, so that their syncs overlap (the file
// system commits concurrent syncs together) and the short disk work of the
// reading and of the program's other transfers never queues behind them.
// None where the program does its blocking work inline.
runtime::WorkerPool* completionPool(App& app) {
  if (!app.workers()) return nullptr;
  static runtime::WorkerPool pool(kBatchCompletions);
  return &pool;
}

asio::awaitable<void> answer(App& app, const std::string& to, const protocol::BatchAccept& body,
                             Status* sent = nullptr) {
  protocol::Envelope env = protocol::NewEnvelope(std::string(kBatchAcceptType), to, body);
  Context ctx = Context::Root(app.clock());
  Status st = co_await app.relay().Send(ctx, std::move(env));
  if (!st.ok()) app.log().Info("failed to answer batch", {{"batch", body.batch_id}, {"error", st.error()}});
  if (sent) *sent = st;
}

// The refusal of a whole batch.
asio::awaitable<void> refuseAll(App& app, const std::string& to, const std::string& batch_id,
                                std::string_view reason, std::string_view code = {}) {
  protocol::BatchAccept body;
  body.batch_id = batch_id;
  body.reason = std::string(reason);
  body.code = std::string(code);
  co_await answer(app, to, body);
}

// The open output of the item being read.
struct batchFile {
  UniqueFd file;
  std::unique_ptr<BufferedWriter> writer;
  std::int64_t written = 0;

  // The writer goes back to the pool, pointed at nothing.
  void release() { WriterPool::Shared().Give(std::move(writer)); }
  void close() {
    file.reset();
    release();
  }
};

// Blocks on the disk.
void dropBatchFile(App& app, std::unique_ptr<batchFile>& f, const Job& job) {
  if (f) f->close();
  f.reset();
  removeJobPart(app, job);
}

// The item's part file, created empty (an item never resumes; a fresh job
// creates it exclusively, an earlier one of the id empties its own), and the
// job marked running. Blocks on the disk.
Result<std::unique_ptr<batchFile>> openBatchFile(App& app, const batchIn& item) {
  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (item.fresh ? O_EXCL : 0);
  Result<UniqueFd> fd = createJobPart(app, item.job, flags);
  if (!fd) return fd.error();
  if (!item.ctx.Cancelled()) {
    const std::int64_t now = NowMs(app);
    (void)app.jobs().Update(item.job.id, true, [&](Job& j) {
      j.state = std::string(kJobRunning);
      j.transferred = 0;
      j.error.clear();
      j.checkpoints.clear();
      if (j.started_at == 0) j.started_at = now;
    });
  }
  auto out = std::make_unique<batchFile>();
  out->writer = WriterPool::Shared().Take(fd->get(), 0);
  out->file = std::move(*fd);
  return out;
}

// What the items of one batch share while the pipe is read.
struct BatchPipe {
  BatchPipe(App& a, runtime::WsConnPtr p, seal::TransferKeys k, std::string r, bool s)
      : app(a),
        pipe(p),
        closer(std::make_shared<PipeCloser>(p)),
        keys(std::move(k)),
        ref(std::move(r)),
        sealed(s),
        reader(keys, 0),
        completions(kBatchCompletions),
        acks(kBatchMaxItems) {}

  App& app;
  runtime::WsConnPtr pipe;
  std::shared_ptr<PipeCloser> closer;
  seal::TransferKeys keys;
  std::string ref;  // the batch id
  bool sealed;
  // One message buffer and one counter for every item in turn.
  FrameReader reader;
  // A place for each running completion, and one for each item whose
  // acknowledgement is still to go (a completion gives its place back when
  // its disk work is done, while its acknowledgement waits for the job's
  // "done" to be saved).
  runtime::AsyncSemaphore completions;
  runtime::AsyncSemaphore acks;
  // The sizes of the items skipped, before any frame of theirs, since the
  // last frame was read (see receiveBatchItem).
  std::vector<std::int64_t> skipped_unread;
};

// The end of one item, once its trailer is in.
struct itemEnd {
  batchIn item;
  std::unique_ptr<batchFile> file;
  std::string failure;
  Bytes trailer;
  crypto::Digest256 digest{};
};

asio::awaitable<void> sendItemAck(BatchPipe& bp, const Context& rctx, protocol::TransferAck ack) {
  co_await seal::SendAck(rctx, *bp.pipe, bp.keys, bp.ref, bp.sealed, std::move(ack));
}

// Verifies, publishes and acknowledges one item (on a task of its own).
asio::awaitable<void> closeBatchItem(std::shared_ptr<BatchPipe> bp, Context rctx, std::shared_ptr<itemEnd> e,
                                     runtime::SemaphoreGuard place, runtime::SemaphoreGuard ack_place) {
  App& app = bp->app;
  const std::string id = e->item.job.id;
  protocol::TransferAck ack;
  ack.transfer_id = id;
  if (std::optional<Error> cause = e->item.ctx.Cause()) {
    // Paused or canceled here, superseded or the program ending: the data
    // is dropped, and the job is left to whoever stopped it.
    auto drop = [&app, e] {
      dropBatchFile(app, e->file, e->item.job);
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(drop));
    ack.ok = false;
    ack.error = std::string(closeReasonFor(*cause));
    co_await sendItemAck(*bp, rctx, std::move(ack));
    co_return;
  }
  if (!e->failure.empty() || !e->file) {
    const std::string reason = e->failure.empty() ? std::string(kCloseWriteFailed) : e->failure;
    auto drop = [&app, e, reason] {
      dropBatchFile(app, e->file, e->item.job);
      finishIncoming(app, e->item.ctx, Failed(reason), e->item.job.id);
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(drop));
    ack.ok = false;
    ack.error = reason;
    co_await sendItemAck(*bp, rctx, std::move(ack));
    co_return;
  }
  auto complete = [&app, e] {
    batchFile& f = *e->file;
    Completion c;
    if (f.writer->Flush() != 0) {
      f.close();
      c.ack.error = std::string(kCloseWriteFailed);
      c.failure = Failed(std::string(kCloseWriteFailed));
    } else {
      f.release();
      c = completeFile(app, f.file.release(), e->digest, f.written, e->trailer, e->item.job.id);
    }
    if (c.failure) finishIncoming(app, e->item.ctx, *c.failure, e->item.job.id);
    return c;
  };
  Completion c = co_await runtime::OffLoad(completionPool(app), std::move(complete));
  place.Release();
  co_await awaitDoneSaved(app, c, id);
  c.ack.transfer_id = id;
  co_await sendItemAck(*bp, rctx, std::move(c.ack));
  ack_place.Release();
}

// Waits until every completion handed over has ended and sent its
// acknowledgement.
asio::awaitable<void> awaitCompletions(BatchPipe& bp) {
  Context bg = Context::Background();
  for (std::size_t i = 0; i < kBatchCompletions; ++i) (void)co_await bp.completions.Acquire(bg);
  for (std::size_t i = 0; i < kBatchCompletions; ++i) bp.completions.Release();
  for (std::size_t i = 0; i < kBatchMaxItems; ++i) (void)co_await bp.acks.Acquire(bg);
  for (std::size_t i = 0; i < kBatchMaxItems; ++i) bp.acks.Release();
}

// Where a skipped item ends, by the sender's reason.
receiveFailure skipOutcome(std::string_view reason) {
  if (reason == kClosePaused) return {std::string(kJobPausedVumo), "paused"};
  if (reason == kCloseCanceled) return {std::string(kJobCanceled), "canceled_by_vumo"};
  return {std::string(kJobWaiting), "vumo_source_error"};
}

// Reads one item from the pipe: its data frames and its trailer, or a skip
// notice. None when the item has been handed to a completion (or skipped);
// else the outcome of the item, after which the batch ends.
//
// A skip notice is plain text that anyone on the way can write or remove;
// the frames are sealed with nothing but their place in the pipe's count. A
// notice naming an item before its first frame therefore leaves the frames
// that follow belonging either to the next item (the sender skipped) or to
// the named one (the notice was forged). When the next item has the size of
// an item skipped so, the two cannot be told apart (each would pass the
// trailer's check), and its bytes might be published under the wrong name:
// the batch ends there with "frame_invalid" instead, and the sender sends
// the rest again. Items of other sizes cannot pass for one another: a frame
// beyond the item's size or a trailer of another size refuses them.
asio::awaitable<std::optional<receiveFailure>> receiveBatchItem(std::shared_ptr<BatchPipe> bp, Context rctx,
                                                                batchIn item, crypto::Sha256& hash) {
  App& app = bp->app;
  std::unique_ptr<batchFile> file;
  std::string failure;
  bool framed = false;  // a frame of this item has been read
  if (!item.ctx.Cancelled()) {
    auto open = [&app, &item] { return openBatchFile(app, item); };
    Result<std::unique_ptr<batchFile>> opened = co_await runtime::OffLoad(app.workers(), std::move(open));
    if (opened) {
      file = std::move(*opened);
    } else {
      // The item's data is read and dropped; its trailer is answered with
      // the failure.
      failure = std::string(kCloseWriteFailed);
    }
  }
  (void)hash.Final();
  auto close_file = [&file] {
    if (file) file->close();
  };
  for (;;) {
    Result<PipeMessage> msg = co_await bp->reader.read(rctx, *bp->pipe);
    if (!msg) {
      close_file();
      if (msg.error().is(kCloseFrameInvalid)) {
        co_await closeOnce(bp->closer, runtime::kClosePolicy, kCloseFrameInvalid);
        co_return Failed(std::string(kCloseFrameInvalid));
      }
      co_return interruption(bp->pipe->PeerClose());
    }
    if (msg->kind == PipeMessage::kText) {
      auto skip = json::Decode<protocol::BatchSkip>(AsChars(msg->data));
      if (!skip || skip->skip != item.job.id) {
        close_file();
        co_await closeOnce(bp->closer, runtime::kClosePolicy, kCloseFrameInvalid);
        co_return Failed(std::string(kCloseFrameInvalid));
      }
      if (!framed) bp->skipped_unread.push_back(item.job.size);
      const receiveFailure outcome = skipOutcome(skip->reason);
      auto drop = [&app, &file, &item, outcome] {
        dropBatchFile(app, file, item.job);
        finishIncoming(app, item.ctx, outcome, item.job.id);
        return true;
      };
      (void)co_await runtime::OffLoad(app.workers(), std::move(drop));
      co_return std::nullopt;
    }
    if (!framed) {
      framed = true;
      const std::vector<std::int64_t>& skipped = bp->skipped_unread;
      if (std::find(skipped.begin(), skipped.end(), item.job.size) != skipped.end()) {
        app.log().Warn("batch item after a skip cannot be told from the skipped one",
                       {{"batch", bp->ref}, {"job", item.job.id}});
        close_file();
        co_await closeOnce(bp->closer, runtime::kClosePolicy, kCloseFrameInvalid);
        co_return Failed(std::string(kCloseFrameInvalid));
      }
      bp->skipped_unread.clear();
    }
    if (msg->kind == PipeMessage::kTrailer) {
      auto end = std::make_shared<itemEnd>();
      end->trailer.assign(msg->data.begin(), msg->data.end());
      end->digest = hash.Final();
      end->failure = failure;
      end->file = std::move(file);
      end->item = std::move(item);
      Context bg = Context::Background();
      (void)co_await bp->completions.Acquire(bg);
      runtime::SemaphoreGuard place(bp->completions);
      (void)co_await bp->acks.Acquire(bg);
      runtime::SemaphoreGuard ack_place(bp->acks);
      auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, "complete batch item",
                     closeBatchItem(bp, rctx, std::move(end), std::move(place), std::move(ack_place)));
      co_return std::nullopt;
    }
    // A data frame.
    if (!file || !failure.empty() || item.ctx.Cancelled()) continue;
    const ByteView data(msg->data.data(), msg->data.size());
    if (file->written + static_cast<std::int64_t>(data.size()) > item.job.size) {
      close_file();
      co_await closeOnce(bp->closer, runtime::kClosePolicy, kCloseFrameInvalid);
      co_return Failed(std::string(kCloseFrameInvalid));
    }
    int err = 0;
    BufferedWriter* w = file->writer.get();
    if (w->WouldFlush(data.size())) {
      auto write = [w, data] { return w->Write(data); };
      err = co_await runtime::OffLoad(app.workers(), std::move(write));
    } else {
      err = w->Write(data);
    }
    if (err == ENOSPC) {
      close_file();
      co_await closeOnce(bp->closer, runtime::kCloseInternal, kCloseDiskFull);
      co_return Failed(std::string(kCloseDiskFull));
    }
    if (err != 0) {
      failure = std::string(kCloseWriteFailed);
      continue;
    }
    hash.Update(data);
    file->written += static_cast<std::int64_t>(data.size());
    item.run->progress.store(file->written);
  }
}

void recordAll(App& app, const std::vector<batchIn>& items, std::size_t from, const receiveFailure& r) {
  for (std::size_t i = from; i < items.size(); ++i) finishIncoming(app, items[i].ctx, r, items[i].job.id);
}

// The pipe phase: every item in turn, completions beside the reading.
asio::awaitable<void> receiveBatch(App& app, std::string batch_id, std::string from, seal::TransferKeys keys,
                                   bool sealed, std::vector<batchIn> items) {
  Context base = app.baseContext().value_or(Context::Root(app.clock()));
  Context pctx = base.Child();
  const std::string role = "recv";
  Result<OpenedPipe> opened = co_await app.pipes().openPipePath(pctx, batch_id, from, role, false);
  if (!opened) {
    // The sender's half, if it has one, learns nothing from here; the items
    // wait for its next try.
    app.log().Info(
        "batch pipe refused",
        {{"batch", batch_id}, {"vumo", from}, {"error", opened.error().code()}, {"files", items.size()}});
    const receiveFailure r{std::string(kJobWaiting), opened.error().code()};
    auto record = [&app, &items, r] {
      recordAll(app, items, 0, r);
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(record));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto bp = std::make_shared<BatchPipe>(app, opened->conn, std::move(keys), batch_id, sealed);
  std::shared_ptr<PipeCloser> closer = bp->closer;
  runtime::CancelRegistration on_end = base.OnCancel(
      [closer, ex](const Error&) { closeSoon(ex, closer, runtime::kCloseGoingAway, kCloseShutdown); });
  // Not derived from the program's context: its end reaches the reading
  // through the close above, so the sender learns why.
  Context rctx = Context::Root(app.clock());

  crypto::Sha256 hash;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<receiveFailure> r = co_await receiveBatchItem(bp, rctx, items[i], hash);
    if (!r) continue;
    const receiveFailure failed = *r;
    app.log().Info("batch ended early", {{"batch", batch_id},
                                         {"job", items[i].job.id},
                                         {"error", failed.code},
                                         {"waiting", items.size() - i - 1}});
    auto record = [&app, &items, i, failed] {
      finishIncoming(app, items[i].ctx, failed, items[i].job.id);
      recordAll(app, items, i + 1, {std::string(kJobWaiting), "connection_lost"});
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(record));
    co_await awaitCompletions(*bp);
    on_end.Reset();
    co_await dropPipe(closer);
    rctx.Cancel();
    co_return;
  }
  co_await awaitCompletions(*bp);
  // The sender closes once every acknowledgement has come.
  Context wait = rctx.WithTimeout(kCloseWait);
  Bytes buf;
  (void)co_await bp->pipe->ReadWhole(wait, buf);
  on_end.Reset();
  co_await dropPipe(closer);
  rctx.Cancel();
}

}  // namespace

bool validBatchItems(const std::vector<protocol::BatchItem>& items) {
  if (items.empty() || items.size() > kBatchMaxItems) return false;
  std::set<std::string_view> ids;
  for (const protocol::BatchItem& it : items) {
    if (!IsValidId(it.transfer_id) || !ids.insert(it.transfer_id).second) return false;
    if (static_cast<std::uint64_t>(it.meta.size) > static_cast<std::uint64_t>(kBatchItemMaxBytes))
      return false;
  }
  return true;
}

std::string volumeDir(App& app, const Job& job) {
  if (!job.share_id.empty()) {
    if (std::optional<Share> share = app.shares().Get(job.share_id)) return share->path;
  }
  return app.settings().Get().download_dir;
}

std::vector<batchIn> checkBatchSpace(App& app, std::vector<batchIn> items,
                                     std::map<std::string, std::string>& rejected,
                                     const FreeSpaceFn& free_space) {
  std::map<std::string, std::int64_t> need;
  std::vector<std::string> dirs;
  dirs.reserve(items.size());
  for (const batchIn& it : items) {
    dirs.push_back(volumeDir(app, it.job));
    need[dirs.back()] += it.job.size;
  }
  std::set<std::string> full;
  for (const auto& [dir, bytes] : need) {
    std::optional<std::uint64_t> space = free_space(dir);
    if (space && *space < static_cast<std::uint64_t>(bytes) + static_cast<std::uint64_t>(kFreeSpaceMargin)) {
      full.insert(dir);
    }
  }
  std::vector<batchIn> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    batchIn& it = items[i];
    if (!full.count(dirs[i])) {
      kept.push_back(std::move(it));
      continue;
    }
    rejected[it.job.id] = std::string(kCloseDiskFull);
    finishIncoming(app, it.ctx, Failed(std::string(kCloseDiskFull)), it.job.id);
    app.endRun(it.job.id, it.run);
  }
  return kept;
}

asio::awaitable<BatchAdmission> prepareBatch(App& app, std::string from, std::string batch_id,
                                             std::vector<protocol::BatchItem> items, bool receive_off,
                                             seal::TransferKeys keys) {
  BatchAdmission out;
  // The items are distinct (no id twice): each is superseded first, then
  // all are admitted, registered and checked for space in one trip to the
  // worker pool instead of one per item.
  std::vector<const protocol::BatchItem*> admit;
  const Error superseded("superseded");
  for (const protocol::BatchItem& it : items) {
    if (receive_off && !it.meta.dest) {
      out.rejected[it.transfer_id] = "receive_off";
      continue;
    }
    co_await app.stopRun(it.transfer_id, superseded);
    admit.push_back(&it);
  }
  auto prepare = [&app, &from, &batch_id, &keys, &admit, &out] {
    std::vector<batchIn> kept;
    bool new_folder = false;
    for (const protocol::BatchItem* it : admit) {
      const std::string& id = it->transfer_id;
      Admission admitted = prepareIncoming(app, from, id, it->meta);
      new_folder = new_folder || admitted.new_folder;
      if (!admitted.code.empty()) {
        out.rejected[id] = admitted.code;
        if (admitted.code == "already_done") {
          std::string proof = alreadyDoneProof(keys, batch_id, admitted.job, id);
          if (!proof.empty()) out.proofs[id] = std::move(proof);
        }
        continue;
      }
      if (admitted.job.size != it->meta.size) {
        out.rejected[id] = "meta_invalid";
        continue;
      }
      std::optional<RunStart> started = app.beginRunInSlot(id, batch_id);
      if (!started) {
        out.rejected[id] = "superseded";
        continue;
      }
      kept.push_back({admitted.job, started->ctx, started->run, admitted.fresh});
    }
    if (new_folder) saveBeforeFolders(app);
    return checkBatchSpace(app, std::move(kept), out.rejected);
  };
  out.kept = co_await runtime::OffLoad(app.workers(), std::move(prepare));
  co_return out;
}

asio::awaitable<void> receiveBatchOffer(App& app, protocol::Envelope env) {
  std::optional<protocol::BatchOffer> offer = DecodeBatchOffer(env.body);
  if (!offer) co_return;
  const std::string from = env.from;
  const std::string batch_id = offer->batch_id;
  std::optional<Vumo> vumo = app.vumos().Get(from);
  if (!vumo) {
    co_await refuseAll(app, from, batch_id, "not_paired");
    co_return;
  }
  Result<seal::TransferKeys> keys = ReceiverKeys(app.identity(), vumo->card.kx_pub, offer->salt, from);
  Result<std::vector<protocol::BatchItem>> items =
      keys ? OpenBatchItems(*keys, *offer) : Result<std::vector<protocol::BatchItem>>(keys.error());
  if (!items || !validBatchItems(*items)) {
    co_await refuseAll(app, from, batch_id, "meta_invalid");
    co_return;
  }
  bool any_dest = false;
  bool sealed = false;
  for (const protocol::BatchItem& it : *items) {
    any_dest = any_dest || it.meta.dest.has_value();
    sealed = sealed || it.meta.seal_ack;
  }
  if (vumo->refused && !any_dest) {
    app.log().Info("batch refused, receiving turned off for vumo", {{"batch", batch_id}, {"vumo", from}});
    co_await refuseAll(app, from, batch_id, "meta_invalid", "receive_off");
    co_return;
  }

  BatchAdmission admitted =
      co_await prepareBatch(app, from, batch_id, std::move(*items), vumo->refused, *keys);
  struct EndRuns {
    App& app;
    const std::vector<batchIn>& items;
    ~EndRuns() {
      for (const batchIn& it : items) app.endRun(it.job.id, it.run);
    }
  } end_runs{app, admitted.kept};

  protocol::BatchAccept body;
  body.batch_id = batch_id;
  for (const batchIn& it : admitted.kept) body.accepted.push_back(it.job.id);
  body.rejected = admitted.rejected;
  body.acks = admitted.proofs;
  Status sent = Ok();
  co_await answer(app, from, body, &sent);
  if (!sent.ok()) {
    const receiveFailure r{std::string(kJobWaiting), sent.error().code()};
    auto record = [&app, &admitted, r] {
      recordAll(app, admitted.kept, 0, r);
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(record));
    co_return;
  }
  app.log().Debug("batch accepted", {{"batch", batch_id}, {"files", admitted.kept.size()}});
  if (admitted.kept.empty()) co_return;
  co_await receiveBatch(app, batch_id, from, *keys, sealed, admitted.kept);
}

}  // namespace vumo::app::transfer
