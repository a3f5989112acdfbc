/*
 * Sends one file to a paired device and records on its job how the attempt ended. An attempt opens
 * and checks the source, offers the file, waits for the offset to resume from, rebuilds the hash
 * up to there and opens a pipe. Three tasks joined by bounded queues then read, seal and write the
 * chunks, while a fourth waits for the acknowledgement and a fifth watches for a stall. The
 * attempt's outcome, a failure with a kind or none, decides whether the job is done, failed,
 * waiting or tried again later. The source's descriptor stays open until the reading tasks have
 * stopped, so each way out of the exchange waits for them first.
 */
#include "app/transfer/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "app/common/hasher.hpp"
#include "app/shares/source.hpp"
#include "app/shares/writes.hpp"
#include "app/transfer/answers.hpp"
#include "app/transfer/channel.hpp"
#include "app/transfer/checkpoint.hpp"
#include "app/transfer/pipe_close.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "protocol/envelope.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"
#include "runtime/ws_conn.hpp"
#include "seal/ack.hpp"
#include "seal/frames.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;
using runtime::Context;

namespace {

// Sizes and counts of the sending pipeline.
constexpr std::size_t kReadBuffers = 6;
// With 4 chunks queued, one being read and one being sealed, all 6 read buffers are in use, so the
// reader then waits for a free one.
constexpr std::size_t kChunkQueue = 4;
// At 262,144 file bytes a chunk, 8 queued frames hold at most 2 MiB of the file ahead of the
// writer; a slow pipe then holds back sealing and, through it, reading.
constexpr std::size_t kFrameQueue = 8;
// Room for each frame buffer that can be about at once: 8 queued, one being sealed and one being
// written.
constexpr std::size_t kRecycleQueue = 10;
// How long a broken exchange still waits for a refusal that may explain the break.
constexpr runtime::Duration kAckGrace = std::chrono::seconds(2);
constexpr runtime::Duration kSentQuiet = std::chrono::seconds(5);

std::atomic<std::int64_t> g_stall_ms{30000};

std::int64_t NowMs(App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().WallNow().time_since_epoch())
      .count();
}

transferFailure Failure(std::string code, int kind) { return transferFailure{std::move(code), kind}; }

// The failure of a context that ended: its cause.
transferFailure EndedBy(const Context& ctx) {
  std::optional<Error> cause = ctx.Cause();
  return {cause ? cause->code() : std::string("canceled"), kTransient};
}

// Whole milliseconds, cut and not rounded: 12 s and 345,678,901 ns give 12,345. The job's recorded
// time is compared for equality with this value, so both must be cut to the same unit.
std::int64_t MtimeMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct readChunk {
  // The buffer keeps the full chunk size even for a short last chunk; only the first len bytes are
  // file data.
  seal::FrameBuffer buf;
  std::size_t len = 0;
  std::optional<transferFailure> err;
};

struct outFrame {
  seal::FrameBuffer data;
  std::size_t plain = 0;  // file bytes in the frame; 0 for the trailer
};

// What the pipeline's tasks share; held by each of them.
struct Pipeline {
  // The sealer's counter and the hash must both stand at the same offset: the counter numbers the
  // frames from there, and the hash already covers the bytes before it, which are not sent again.
  Pipeline(App& a, const seal::TransferKeys& keys, Job j, std::int64_t off, crypto::ResumableSha256 h)
      : app(a),
        job(std::move(j)),
        offset(off),
        sealer(keys.DataSealer(firstCounter(off))),
        hash(std::move(h)),
        pool(kReadBuffers),
        chunks(kChunkQueue),
        frames(kFrameQueue),
        recycle(kRecycleQueue) {}

  App& app;
  // A copy from the start of the exchange. Changes such as new checkpoints go to the job store and
  // do not show here.
  const Job job;
  const std::int64_t offset;
  // Borrowed from sendOnce, which closes it; no task may read from it after stream has returned.
  int fd = -1;
  seal::FrameSealer sealer;
  // Updated by the producer's hasher; other tasks may read it only once `produced` is set.
  crypto::ResumableSha256 hash;
  // Free read buffers. They go from here to the reader, on with the chunk queue to the producer,
  // and back once the chunk is both hashed and sealed.
  BoundedQueue<seal::FrameBuffer> pool;
  BoundedQueue<readChunk> chunks;
  BoundedQueue<outFrame> frames;
  // Sent frame buffers on their way back from the writer to the producer, which makes a new one
  // when this is empty.
  BoundedQueue<seal::FrameBuffer> recycle;
  // The producer's result, set before `produced` is.
  std::optional<transferFailure> produce_error;
  runtime::Event produced;
  runtime::Event reader_done;
};

// Reads the source from `from` to `to` into free buffers of the pool, in
// chunks of 262,144 bytes, onto the chunk queue; a short read or a read
// error is passed on as "source_changed" and ends the reading. Closes the
// chunk queue when it stops.
asio::awaitable<void> readChunks(Context ctx, std::shared_ptr<Pipeline> p, std::int64_t from,
                                 std::int64_t to) {
  while (from < to) {
    Result<std::optional<seal::FrameBuffer>> free = co_await p->pool.Pop(ctx);
    if (!free || !*free) break;
    readChunk c;
    c.buf = std::move(**free);
    // The last chunk takes what is left: 600,000 bytes from offset 0 are read as 262,144, 262,144
    // and 75,712.
    c.len = static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, to - from));
    c.buf.resize(kChunkSize);
    const int fd = p->fd;
    // The lambda points into this coroutine's own chunk, which holds because the read is awaited
    // before the chunk is moved on.
    auto read = [fd, &c, from] { return ReadFull(fd, MutByteView(c.buf.data(), c.len), from); };
    bool ok = co_await runtime::OffLoad(p->app.workers(), std::move(read));
    if (!ok) c.err = Failure("source_changed", kPermanent);
    const bool failed = c.err.has_value();
    const auto len = static_cast<std::int64_t>(c.len);
    // A failed chunk is pushed too, so that the producer meets the error in its place, after the
    // good chunks read before it.
    Status pushed = co_await p->chunks.Push(ctx, std::move(c));
    if (!pushed.ok() || failed) break;
    from += len;
  }
  p->chunks.Close();
  p->reader_done.Set();
}

// Seals each chunk (hashing it at the same time) onto the frame queue, with
// a checkpoint of the running hash every 64 MiB, then the trailer. Closes the
// frame queue when it stops, whatever the outcome.
asio::awaitable<std::optional<transferFailure>> produce(Context ctx, std::shared_ptr<Pipeline> p) {
  for (std::size_t i = 0; i < kReadBuffers; ++i) {
    seal::FrameBuffer b;
    b.reserve(kChunkSize);
    p->pool.TryPush(std::move(b));
  }
  Context read_ctx = ctx.Child();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, "read chunks", readChunks(read_ctx, p, p->offset, p->job.size));
  struct Stop {
    // Ends the reader's context on the ways out that do not reach the explicit cancel below, such
    // as an exception.
    Context c;
    ~Stop() { c.Cancel(); }
  } stop{read_ctx};

  runtime::WorkerPool* workers = p->app.workers();
  crypto::ResumableSha256& hash = p->hash;
  chunkHasher hasher(*workers, [&hash](ByteView b) { hash.Update(b); });
  std::int64_t position = p->offset;
  std::optional<transferFailure> result;
  for (;;) {
    Result<std::optional<readChunk>> got = co_await p->chunks.Pop(ctx);
    if (!got) {
      result = EndedBy(ctx);
      break;
    }
    // The queue is closed and empty, which happens both at the end of the file and when the reader
    // was stopped. Only the context tells them apart; without this check a cancelled run could go
    // on to seal a trailer for a file not fully read. With the offset already at the file's size
    // no chunk comes, and the trailer is the only frame.
    if (!*got) {
      if (ctx.Cancelled()) {
        result = EndedBy(ctx);
        break;
      }
      auto trailer = p->sealer.SealTrailer(static_cast<std::uint64_t>(p->job.size), hash.Sum());
      outFrame f;
      if (auto r = p->recycle.TryPop()) f.data = std::move(*r);
      f.data.assign(trailer.begin(), trailer.end());
      Status st = co_await p->frames.Push(ctx, std::move(f));
      if (!st.ok()) result = EndedBy(ctx);
      break;
    }
    readChunk& c = **got;
    if (c.err) {
      result = c.err;
      break;
    }
    const ByteView data(c.buf.data(), c.len);
    // Hashing runs on one worker while sealing runs on another, both reading the same buffer.
    hasher.start(data);
    outFrame f;
    if (auto r = p->recycle.TryPop()) {
      f.data = std::move(*r);
    } else {
      f.data.reserve(kFrameBufferSize);
    }
    f.plain = c.len;
    seal::FrameSealer& sealer = p->sealer;
    auto seal_it = [&sealer, data, &f]() -> Status {
      Result<ByteView> frame = sealer.SealChunk(data, f.data);
      if (!frame) return frame.error();
      // The writer sends the whole buffer, so it is cut to the length of the sealed frame.
      f.data.resize(frame->size());
      return Ok();
    };
    Status sealed = co_await runtime::OffLoad(workers, std::move(seal_it));
    // Awaited before the seal's result is looked at: the buffer may go back to the pool, and the
    // hash may be read, only when the hasher is finished with this chunk.
    co_await hasher.waitAsync();
    p->pool.TryPush(std::move(c.buf));
    if (!sealed.ok()) {
      result = Failure(sealed.error().code(), kTransient);
      break;
    }
    // Waits while the frame queue is full, which is how the pipe's speed reaches the producer.
    Status st = co_await p->frames.Push(ctx, std::move(f));
    if (!st.ok()) {
      result = EndedBy(ctx);
      break;
    }
    position += static_cast<std::int64_t>(c.len);
    // 64 MiB are 256 full chunks, so from an offset on a chunk boundary the position lands exactly
    // on each multiple. The hash has been waited for and covers just the bytes before the
    // position.
    if (position % kCheckpointEvery == 0) {
      std::optional<Bytes> state = marshalHash(hash);
      if (state) {
        (void)p->app.jobs().Update(p->job.id, false, [&](Job& j) {
          j.checkpoints = recordCheckpoint(std::move(j.checkpoints), position, state);
        });
      }
    }
  }
  hasher.close();
  stop.c.Cancel();
  // The reader may be waiting for a free buffer or on its last read.
  p->pool.Close();
  Context bg = Context::Background();
  (void)co_await p->reader_done.Wait(bg);
  co_return result;
}

asio::awaitable<void> runProducer(Context ctx, std::shared_ptr<Pipeline> p) {
  std::optional<transferFailure> r = co_await produce(ctx, p);
  // The result is stored before the queue is closed and the event set, so a writer that sees
  // either one finds it in place.
  p->produce_error = std::move(r);
  p->frames.Close();
  p->produced.Set();
}

// Cancels the write context once the progress counter has not moved for
// the stall time-out.
asio::awaitable<void> watchStall(Context wctx, std::shared_ptr<activeRun> run) {
  // Read once, so a change of the time-out applies to later exchanges only.
  const runtime::Duration limit = stallTimeout();
  // Four looks per limit, at least 10 ms apart. With the 30 s default the counter is looked at
  // every 7.5 s, so a stall is noticed between 30 s and about 37.5 s after the last progress.
  const runtime::Duration tick = std::max<runtime::Duration>(limit / 4, std::chrono::milliseconds(10));
  runtime::Clock& clock = wctx.clock();
  std::int64_t last = run->progress.load();
  runtime::SteadyTime quiet_since = clock.Now();
  for (;;) {
    Status st = co_await runtime::Sleep(wctx, tick);
    if (!st.ok()) co_return;
    const std::int64_t now_progress = run->progress.load();
    if (now_progress != last) {
      last = now_progress;
      quiet_since = clock.Now();
    } else if (clock.Now() - quiet_since >= limit) {
      // Ending the write context ends a write or pop in flight with this cause, and the
      // acknowledgement reader along with it. The watch runs as long as that context, so the wait
      // for the acknowledgement counts as quiet time too.
      wctx.Cancel(Error("connection_lost"));
      co_return;
    }
  }
}

using AckBox = runtime::Mailbox<Outcome<protocol::TransferAck>, 1>;

// Started before the first frame goes out, so a refusal sent in the middle of the file is read and
// kept in the box until the writer loop has ended. The box is shared because this task may outlive
// stream.
asio::awaitable<void> ackReader(Context wctx, runtime::WsConnPtr pipe, seal::AckDecodeFn decode,
                                std::shared_ptr<AckBox> box) {
  Bytes buf;
  Outcome<protocol::TransferAck> r = co_await readAck(wctx, *pipe, decode, buf);
  (void)box->TryPush(std::move(r));
}

// The exchange on the open pipe: frames out, the acknowledgement back.
asio::awaitable<std::optional<transferFailure>> stream(App& app, Context ctx, std::shared_ptr<activeRun> run,
                                                       const Job& job, const seal::TransferKeys& keys,
                                                       std::int64_t offset, crypto::ResumableSha256 hash,
                                                       int fd, runtime::WsConnPtr pipe, Context wctx) {
  auto ex = co_await asio::this_coro::executor;
  // Both counters begin at the resume offset, so bytes from earlier attempts do not count as
  // progress of this one.
  run->progress.store(offset);
  run->start.store(offset);
  runtime::Spawn(ex, "stall watch", watchStall(wctx, run));

  const std::int64_t now = NowMs(app);
  (void)app.jobs().Update(job.id, true, [&](Job& j) {
    j.state = std::string(kJobRunning);
    j.transferred = offset;
    j.error.clear();
    // Kept from the first attempt, so a resumed job does not start its time anew.
    if (j.started_at == 0) j.started_at = now;
  });

  auto box = std::make_shared<AckBox>();
  runtime::Spawn(ex, "ack reader",
                 ackReader(wctx, pipe, seal::AckDecoder(keys, job.id, job.vumo_id, app.logger()), box));

  auto p = std::make_shared<Pipeline>(app, keys, job, offset, std::move(hash));
  p->fd = fd;
  // A context of its own, so the producer can be stopped while the run goes on to wait for the
  // acknowledgement.
  Context produce_ctx = ctx.Child();
  runtime::Spawn(ex, "produce frames", runProducer(produce_ctx, p));
  // Whatever happens below, the producer is stopped and awaited before the
  // source is closed.
  struct Await {
    Context c;
    ~Await() { c.Cancel(); }
  } stop_producer{produce_ctx};
  Context bg = Context::Background();

  // Writer loop.
  std::optional<transferFailure> write_failure;
  bool wrote_all = false;
  for (;;) {
    Result<std::optional<outFrame>> got = co_await p->frames.Pop(wctx);
    if (!got || !*got) {
      // A closed queue without an error means that each frame handed over was written. The
      // producer may still have failed, which is checked below through produce_error.
      wrote_all = got.ok();
      if (!got.ok()) write_failure = EndedBy(wctx);
      break;
    }
    outFrame& f = **got;
    Status st = co_await pipe->WriteBinary(wctx, ByteView(f.data.data(), f.data.size()));
    if (!st.ok()) {
      write_failure = Failure("connection_lost", kTransient);
      break;
    }
    p->recycle.TryPush(std::move(f.data));
    // Counted once the write has returned, and in file bytes, not frame bytes; the trailer adds 0.
    // The stall watch lives off this counter.
    run->progress.fetch_add(static_cast<std::int64_t>(f.plain));
    app.sentBytes.fetch_add(static_cast<std::int64_t>(f.plain));
  }
  // On a failed write the producer may be waiting to push into a full queue; cancelling and
  // closing free it. After the wait below nothing else touches the hash or the descriptor.
  produce_ctx.Cancel();
  p->frames.Close();
  (void)co_await p->produced.Wait(bg);

  if (!wrote_all) {
    // The order of these checks picks the cause to report: a stop of the run first, then a move to
    // the direct link, then a refusal from the receiver, and only then the bare write error, which
    // is often just the result of one of the others.
    if (ctx.Cancelled()) co_return EndedBy(ctx);
    if (run->switching.load()) co_return Failure("switch_direct", kTransient);
    Context grace = bg.WithTimeout(kAckGrace);
    Result<Outcome<protocol::TransferAck>> ack = co_await box->Pop(grace);
    if (ack) {
      if (!ack->ok()) co_return ack->failure();
      if (!(*ack)->ok) co_return failureFromReason((*ack)->error);
    }
    co_return write_failure ? *write_failure : Failure("connection_lost", kTransient);
  }
  if (p->produce_error) {
    // The pipe is closed with the source's reason, so the receiver can tell a failed source from a
    // lost connection.
    if (ctx.Cancelled()) co_return EndedBy(ctx);
    (void)co_await pipe->Close(bg, runtime::kCloseGoingAway, kCloseSourceError);
    co_return p->produce_error;
  }

  Context wait = ctx.WithTimeout(kAckWait, Error("vumo_no_ack"));
  Result<Outcome<protocol::TransferAck>> ack = co_await box->Pop(wait);
  if (!ack) {
    if (ctx.Cancelled()) co_return EndedBy(ctx);
    co_return Failure("vumo_no_ack", kTransient);
  }
  if (!ack->ok()) {
    if (run->switching.load()) co_return Failure("switch_direct", kTransient);
    co_return ack->failure();
  }
  const protocol::TransferAck& a = **ack;
  if (!a.ok) co_return failureFromReason(a.error);
  (void)app.jobs().Update(job.id, true, [&](Job& j) {
    j.sha256 = a.sha256;
    j.saved_as = a.saved_as;
  });
  // The digest of the whole file: the restored part before the offset and the chunks sent now.
  // Reading it here is sound because the producer has ended.
  const crypto::Digest256 digest = p->hash.Sum();
  const std::string own = crypto::HexEncode(ByteView(digest.data(), digest.size()));
  if (a.sha256 != own) co_return Failure("hash_mismatch", kPermanent);
  (void)co_await pipe->Close(bg, runtime::kCloseNormal, "");
  co_return std::nullopt;
}

// The "files sent" summaries, per device and group: one task per burst
// waits until no file has joined it for kSentQuiet (a task and a timer per
// file would be thousands of each during a large send).
struct sentBatch {
  int files = 0;
  std::int64_t bytes = 0;
  std::string name;
  // The times of the first and the latest file; the first gives the duration, the latest the quiet
  // period.
  runtime::SteadyTime start{};
  runtime::SteadyTime last{};
  bool flushing = false;  // its task is spawned
};

struct SentLog {
  std::mutex mu;
  std::map<std::string, sentBatch> batches;
};

// Allocated once and not deleted, so a task still running at program exit does not meet a
// destroyed map or mutex.
SentLog& sentLog() {
  static SentLog* log = new SentLog();
  return *log;
}

// Sleeps until the quiet period of the latest file would end, then looks again. Files at 0 s and 3
// s: the first sleep ends at 5 s with 3 s left, the second at 8 s, and the summary is written.
asio::awaitable<void> flushSent(App& app, std::string key, std::string vumo) {
  // At shutdown the summary is written at once.
  Context ctx = app.baseContext().value_or(Context::Root(app.clock()));
  sentBatch b;
  for (;;) {
    runtime::Duration left{};
    {
      SentLog& s = sentLog();
      std::lock_guard lk(s.mu);
      auto it = s.batches.find(key);
      if (it == s.batches.end()) co_return;
      left = it->second.last + kSentQuiet - app.clock().Now();
      if (left <= runtime::Duration::zero() || ctx.Cancelled()) {
        // Copied and erased under one lock, so a file that comes later starts a new batch with a
        // task of its own and none is counted twice.
        b = it->second;
        s.batches.erase(it);
        break;
      }
    }
    (void)co_await runtime::Sleep(ctx, left);
  }
  // The added half second rounds to the nearest second: 7.6 s is logged as 8s. The quiet wait at
  // the end is part of the figure.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(app.clock().Now() - b.start +
                                                               std::chrono::milliseconds(500));
  app.log().Info("files sent", {{"vumo", vumo},
                                {"files", b.files},
                                {"bytes", b.bytes},
                                {"path", b.name},
                                {"duration", std::to_string(secs.count()) + "s"}});
}

}  // namespace

runtime::Duration stallTimeout() { return std::chrono::milliseconds(g_stall_ms.load()); }
void setStallTimeout(runtime::Duration d) {
  g_stall_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The wait after a number of earlier failed attempts: 0 gives 2 s, 3 gives 20 s, and 5 or more
// stay at 60 s.
runtime::Duration backoffFor(int attempts) {
  static constexpr int kSeconds[] = {2, 5, 10, 20, 30, 60};
  return std::chrono::seconds(kSeconds[std::clamp(attempts, 0, 5)]);
}

std::function<void()> switchPipe(std::shared_ptr<activeRun> run, runtime::WsConnPtr relay_pipe,
                                 std::function<void()> cancel, asio::any_io_executor ex) {
  return [run = std::move(run), relay_pipe = std::move(relay_pipe), cancel = std::move(cancel), ex] {
    // Set before the pipe is closed, so that when stream sees the pipe end it reports
    // "switch_direct", which is retried at once, and not a lost connection.
    run->switching.store(true);
    auto close = [](runtime::WsConnPtr ws) -> asio::awaitable<void> {
      (void)co_await ws->Close(Context::Background(), runtime::kCloseGoingAway, "shutdown");
    };
    runtime::Spawn(ex, "close relay pipe", close(relay_pipe));
    cancel();
  };
}

// Stops that began on this device. runOutgoing records no failure for them, so a code added here
// leaves the job's state as it stands.
bool stoppedLocally(const Error& cause) {
  return cause.is("paused_by_user") || cause.is("canceled_by_user") || cause.is("shutdown") ||
         cause.is(runtime::Canceled().code());
}

Outcome<UniqueFd> openSource(App& app, const Job& job) {
  if (!job.source_share.empty()) {
    // Fetched from a share: the share's own checks, through its folder.
    Result<UniqueFd> shared = shares::openShareSource(app.shares(), job);
    if (!shared) return Failure(shared.error().code(), kPermanent);
    return std::move(*shared);
  }
  UniqueFd fd(::open(job.source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return Failure("source_missing", kPermanent);
    return Failure("source_unreadable", kPermanent);
  }
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file checked is the file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failure("source_unreadable", kPermanent);
  if (st.st_size != job.size || MtimeMs(st) != job.mtime) return Failure("source_changed", kPermanent);
  return fd;
}

// Settles a refusal that says the receiver already has the file. The claim counts only with a
// sealed acknowledgement for this very item whose digest equals one computed now from the local
// source. It returns a failure in every case; the kind kAlreadyDone is the good one, which
// finishOutgoing records as done.
asio::awaitable<std::optional<transferFailure>> verifyAlreadyDone(App& app, seal::AckDecodeFn decode, Job job,
                                                                  std::string proof, int fd,
                                                                  std::string transfer_id) {
  if (proof.empty()) {
    app.log().Warn("ack rejected", {{"vumo", job.vumo_id}, {"ref", job.id}, {"error", "ack_not_sealed"}});
    co_return Failure("ack_invalid", kTransient);
  }
  Result<protocol::TransferAck> ack = decode(proof);
  if (!ack) co_return pipeFailure(ack.error(), std::nullopt);
  if (ack->transfer_id != transfer_id) {
    // A proof made for another file of the same batch.
    app.log().Warn("ack rejected", {{"vumo", job.vumo_id}, {"ref", job.id}, {"error", "control_forged"}});
    co_return Failure("ack_invalid", kTransient);
  }
  if (!ack->ok) {
    // Only the acknowledgement the file got proves that it is there; a
    // refusal, even sealed, proves nothing.
    app.log().Warn("ack rejected", {{"vumo", job.vumo_id}, {"ref", job.id}, {"error", "control_forged"}});
    co_return Failure("ack_invalid", kTransient);
  }
  const std::int64_t size = job.size;
  auto digest = [fd, size]() -> std::optional<std::string> {
    crypto::Sha256 h;
    Bytes buf(1 << 20);
    // Hashes from byte 0 in blocks of 1 MiB, the last one shorter: 2,500,000 bytes take two full
    // blocks and one of 402,848. An empty file skips the loop and gives the digest of no bytes.
    for (std::int64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - at));
      if (!ReadFull(fd, MutByteView(buf.data(), n), at)) return std::nullopt;
      h.Update(ByteView(buf.data(), n));
      at += static_cast<std::int64_t>(n);
    }
    auto d = h.Final();
    return crypto::HexEncode(ByteView(d.data(), d.size()));
  };
  std::optional<std::string> own = co_await runtime::OffLoad(app.workers(), std::move(digest));
  if (!own) co_return Failure("source_unreadable", kPermanent);
  if (ack->sha256 != *own) co_return Failure("hash_mismatch", kPermanent);
  (void)app.jobs().Update(job.id, true, [&](Job& j) {
    j.sha256 = ack->sha256;
    j.saved_as = ack->saved_as;
  });
  co_return Failure("already_done", kAlreadyDone);
}

asio::awaitable<std::optional<transferFailure>> sendOnce(App& app, Context ctx,
                                                         std::shared_ptr<activeRun> run, Job job) {
  std::optional<Vumo> vumo = app.vumos().Get(job.vumo_id);
  if (!vumo) co_return Failure("vumo_unknown", kPermanent);
  // Hashing runs beside sealing on the worker pool, which the program
  // always has.
  if (!app.workers()) co_return Failure("workers_missing", kPermanent);

  auto open = [&app, &job] { return openSource(app, job); };
  Outcome<UniqueFd> src = co_await runtime::OffLoad(app.workers(), std::move(open));
  if (!src) co_return src.failure();
  // Only borrowed; `src` owns the descriptor and closes it when this coroutine returns.
  const int fd = src->get();

  // Made anew for each attempt, and passed on with the offer.
  const crypto::Key32 salt = seal::NewSalt();
  Result<seal::TransferKeys> keys = SenderKeys(app.identity(), vumo->card.kx_pub, salt, job.vumo_id);
  if (!keys) co_return Failure("vumo_key_invalid", kPermanent);

  // The offer and its answer.
  std::optional<shares::ShareWriteRefusal> refused =
      co_await shares::requireShareWrite(app, job.vumo_id, job);
  if (refused) co_return Failure(refused->code, refused->kind);
  protocol::TransferMeta meta;
  meta.name = job.name;
  meta.size = job.size;
  meta.mod_time = job.mtime;
  meta.group_id = job.group_id;
  meta.group_name = job.group_name;
  meta.seal_ack = true;
  if (!job.share_id.empty()) meta.dest = protocol::ShareDest{job.share_id, job.share_dir};
  // Registered before the offer goes out, so that an answer arriving at once finds its waiter. The
  // guard below takes it out again on each way out.
  std::shared_ptr<ReplyWaiter> waiter = app.registerWaiter(job.id, job.vumo_id);
  struct Unregister {
    App& a;
    std::string id;
    ~Unregister() { a.unregisterWaiter(id); }
  } unregister{app, job.id};
  protocol::Offer offer = SealOffer(*keys, job.id, ByteView(salt.data(), salt.size()), meta);
  protocol::Envelope env = protocol::NewEnvelope(std::string(kOfferType), job.vumo_id, offer);
  Status sent = co_await app.relay().Send(ctx, std::move(env));
  if (!sent.ok()) co_return Failure(sent.error().code(), kTransient);
  protocol::Reject rejected;
  Outcome<std::int64_t> answer = co_await awaitAnswer(ctx, *waiter, job.vumo_id, job.size, &rejected);
  if (!answer) {
    if (answer.failure().kind == kAlreadyDone) {
      seal::AckDecodeFn decode = seal::AckDecoder(*keys, job.id, job.vumo_id, app.logger());
      std::optional<transferFailure> done =
          co_await verifyAlreadyDone(app, std::move(decode), job, rejected.ack, fd, std::string());
      co_return done;
    }
    co_return answer.failure();
  }
  const std::int64_t offset = *answer;

  const std::vector<HashCheckpoint> checkpoints = job.checkpoints;
  // The trailer carries the digest of the whole file, so the hash must cover the bytes before the
  // offset although they are not sent. This is done before the pipe opens, so the stall watch is
  // not yet running.
  auto restore = [&checkpoints, offset, fd] { return restoreHash(checkpoints, offset, fd); };
  Result<crypto::ResumableSha256> hash = co_await runtime::OffLoad(app.workers(), std::move(restore));
  if (!hash) co_return Failure("source_unreadable", kPermanent);

  Result<OpenedPipe> opened = co_await app.pipes().openJobPipePath(ctx, job.vumo_id, "send", job);
  if (!opened) co_return Failure(opened.error().code(), kTransient);
  runtime::WsConnPtr pipe = opened->conn;

  // Through the relay, the transfer moves to the direct link once one comes
  // up; the watch ends with this attempt.
  Context watch = ctx.Child();
  struct EndWatch {
    Context c;
    ~EndWatch() { c.Cancel(); }
  } end_watch{watch};
  auto ex = co_await asio::this_coro::executor;
  // Only a relayed pipe is watched. For a direct_only job the watch gets an empty callback.
  if (opened->path == "relay") {
    std::function<void()> to_direct;
    if (!job.direct_only)
      to_direct = switchPipe(
          run, pipe, [watch] { watch.Cancel(); }, ex);
    app.spawn("relay pipe watch", app.direct().watchRelayPipe(
                                      watch, job.vumo_id, job.size, [run] { return run->progress.load(); },
                                      std::move(to_direct)));
  }

  // A stop of the run closes the pipe with its reason, which also ends a
  // write in flight; the pipe is dropped at once when the attempt returns.
  auto closer = std::make_shared<PipeCloser>(pipe);
  // Registered on the run's context while the writer uses a separate one, so a pause or cancel
  // first reaches the receiver as a close reason and only then, through the closed pipe, ends the
  // writer.
  runtime::CancelRegistration on_stop = ctx.OnCancel([closer, ex](const Error& cause) {
    closeSoon(ex, closer, runtime::kCloseGoingAway, closeReasonFor(cause));
  });
  // Not derived from the run's context: the run's stop reaches the writer
  // through the close above, so the receiver learns why.
  Context wctx = Context::Root(ctx.clock());

  std::optional<transferFailure> r =
      co_await stream(app, ctx, run, job, *keys, offset, std::move(*hash), fd, pipe, wctx);
  // From here a stop of the run no longer starts a close; dropPipe finishes one that has begun.
  on_stop.Reset();
  // A close that has begun goes out before the writer's context ends: its
  // end drops the pipe at once (the acknowledgement reader's read closes
  // it), and the receiver would learn only that the pipe was lost, not that
  // the run was paused or canceled.
  co_await dropPipe(closer);
  wctx.Cancel();
  co_return r;
}

// Records an attempt's outcome on the job, with no failure and kAlreadyDone both meaning done.
// `also`, when given, changes the job inside the same store update and before the fields set here,
// which therefore win.
void finishOutgoing(App& app, const std::optional<transferFailure>& failure, bool progressed,
                    const std::string& job_id, const std::function<void(Job&)>& also) {
  const std::int64_t now = NowMs(app);
  if (!failure || failure->kind == kAlreadyDone) {
    auto done = app.jobs().Update(job_id, true, [now, &also](Job& j) {
      if (also) also(j);
      j.state = std::string(kJobDone);
      j.transferred = j.size;
      j.rate = 0;
      j.error.clear();
      j.checkpoints.clear();
      j.finished_at = now;
    });
    if (!done) return;
    // A spooled source is removed only after the job was recorded as done; after a failure it
    // stays for another attempt.
    if (done->spooled && !done->source_path.empty()) ::unlink(done->source_path.c_str());
    logFileSent(app, *done);
    app.bus().Notify("sent", done->name, done->id);
    app.backup().JobEnded(*done);
    return;
  }
  const transferFailure& f = *failure;
  app.log().Info("send attempt ended", {{"job", job_id}, {"error", f.code}});
  auto job = app.jobs().Get(job_id);
  if (!job) return;
  // Asked once before the update, so the branch below and the call to watchVumos act on the same
  // answer.
  const bool online = app.isOnline(job->vumo_id);
  if (f.kind == kVumoOffline && online) app.watchVumos();
  auto backoff = [&](Job& j) {
    // The delay uses the count before it is raised: the first failure waits 2 s and leaves
    // attempts at 1, the second waits 5 s.
    const int n = j.attempts;
    j.attempts = n + 1;
    j.state = std::string(kJobRetrying);
    j.next_attempt_at = now + std::chrono::duration_cast<std::chrono::milliseconds>(backoffFor(n)).count();
  };
  auto updated = app.jobs().Update(job_id, true, [&](Job& j) {
    if (also) also(j);
    j.rate = 0;
    j.error = f.code;
    switch (f.kind) {
      case kPermanent:
        j.state = std::string(kJobFailed);
        j.finished_at = now;
        break;
      case kPausedByVumo:
        j.state = std::string(kJobPausedVumo);
        break;
      case kVumoOffline:
        // The attempt found the device offline but it counts as online here, so the job is retried
        // after a delay. Otherwise it waits without a time for the next attempt.
        if (online) {
          backoff(j);
        } else {
          j.state = std::string(kJobWaiting);
        }
        break;
      case kCanceledByVumo:
        j.state = std::string(kJobCanceled);
        j.finished_at = now;
        break;
      default:
        // Not a real failure: the job is due at once, with no error shown and the delays starting
        // over.
        if (f.code == "switch_direct") {
          j.attempts = 0;
          j.state = std::string(kJobRetrying);
          j.next_attempt_at = now;
          j.error.clear();
          break;
        }
        // An attempt that moved bytes starts the delays over, so a long file on a shaky link is
        // retried after 2 s each time it gets further.
        if (progressed) j.attempts = 0;
        backoff(j);
    }
  });
  if (updated && f.kind == kPermanent) app.bus().Notify("failed", updated->name, updated->id);
  if (updated) app.backup().JobEnded(*updated);
}

void logFileSent(App& app, const Job& job) {
  app.log().Debug("file sent", {{"job", job.id}, {"vumo", job.vumo_id}, {"size", job.size}});
  // Files of one group to one device share a summary; those without a group share one per device.
  const std::string key = job.vumo_id + "|" + job.group_id;
  bool spawn = false;
  {
    SentLog& s = sentLog();
    std::lock_guard lk(s.mu);
    sentBatch& b = s.batches[key];
    if (b.files == 0) {
      b.name = job.group_name.empty() ? job.name : job.group_name;
      b.start = app.clock().Now();
    }
    ++b.files;
    b.bytes += job.size;
    b.last = app.clock().Now();
    // Only the file that finds the flag unset starts a task; the others just move the quiet period
    // on.
    spawn = !std::exchange(b.flushing, true);
  }
  if (!spawn || app.spawn("files sent", flushSent(app, key, job.vumo_id))) return;
  // Not running: the next file tries again.
  SentLog& s = sentLog();
  std::lock_guard lk(s.mu);
  // The counts stay in the batch, so the next file's summary includes the files logged up to now.
  s.batches[key].flushing = false;
}

// Runs one attempt from start to end. The run is given back through endRun on each path, also when
// the job no longer exists.
asio::awaitable<void> runOutgoing(App& app, Context ctx, std::string job_id, std::shared_ptr<activeRun> run) {
  std::optional<Job> job = app.jobs().Get(job_id);
  if (!job) {
    app.endRun(job_id, run);
    co_return;
  }
  std::optional<transferFailure> r = co_await sendOnce(app, ctx, run, std::move(*job));
  std::optional<Error> cause = ctx.Cause();
  // The outcome is dropped here, even if the attempt had just succeeded or failed by itself.
  if (cause && stoppedLocally(*cause)) {
    app.endRun(job_id, run);
    co_return;
  }
  const bool progressed = run->progress.load() > run->start.load();
  // Runs on a worker because recording may delete a spooled file from the disk. The captured
  // references hold because it is awaited.
  auto finish = [&app, &r, progressed, &job_id] {
    finishOutgoing(app, r, progressed, job_id);
    return true;
  };
  (void)co_await runtime::OffLoad(app.workers(), std::move(finish));
  // Comes after the outcome is recorded, so the run does not end while its job still shows the old
  // state.
  app.endRun(job_id, run);
}

}  // namespace vumo::app::transfer
