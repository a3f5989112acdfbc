#include "app/transfer/batch_send.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/engine/batching.hpp"
#include "app/transfer/answers.hpp"
#include "app/transfer/pipe_close.hpp"
#include "app/transfer/pipe_frames.hpp"
#include "app/transfer/send.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "protocol/envelope.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"
#include "seal/ack.hpp"
#include "seal/frames.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;
using runtime::Context;

namespace {

// Files opened ahead of the one being streamed (it included).
constexpr std::size_t kOpenAhead = 8;
// After a failed write, how long the receiver's reason is waited for.
constexpr runtime::Duration kReaderGrace = std::chrono::seconds(2);

transferFailure Failure(std::string code, int kind) { return transferFailure{std::move(code), kind}; }

std::int64_t MsBetween(runtime::SteadyTime a, runtime::SteadyTime b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::int64_t NowMs(App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().WallNow().time_since_epoch())
      .count();
}

// Sources up to this size are read whole, and hashed, by their early open,
// so that streaming one needs no further trip to the workers.
constexpr std::int64_t kReadWholeMax = 64 << 10;
static_assert(kReadWholeMax <= static_cast<std::int64_t>(kChunkSize), "read whole: one chunk");

// An early open of a source file.
struct sourceOpen {
  runtime::Event done;
  std::optional<Outcome<UniqueFd>> result;
  // A small source read whole with the open: its bytes and their digest.
  // Not set when the read fell short: streaming then reads again and finds
  // why.
  std::optional<std::pair<Bytes, crypto::Digest256>> whole;
};

// One job inside the running batch.
struct batchOut {
  Job job;  // a copy; "transferred" counts what this batch sent
  Context ctx;
  std::shared_ptr<activeRun> run;
  std::string sum;  // hex SHA-256 as streamed
  // What a positive acknowledgement tells, recorded with the outcome.
  std::optional<std::pair<std::string, std::string>> acked;  // sha256, saved_as
  bool streamed = false;
  bool settled = false;
  std::shared_ptr<sourceOpen> opened;
};

// What the item's positive acknowledgement told, on its job.
void recordAck(const batchOut& item, Job& j) {
  j.sha256 = item.acked->first;
  j.saved_as = item.acked->second;
}

// The item-skipped signal: never reaches a job.
constexpr std::string_view kItemSkipped = "item_skipped";

using AckBox = runtime::Mailbox<Outcome<protocol::TransferAck>, kBatchMaxFiles + 1>;

// The batch task's state.
struct Batch {
  App& app;
  std::string id;
  std::string device;
  std::vector<batchOut> items;
};

// Records the outcomes of items once each: unless an item's run was stopped
// here (the pause or cancel has set the job already), as a single file's
// attempt would; the item's run ends in every case. The store work of all
// of them is done in one trip to the worker pool.
// (Arguments of the coroutines here are named by their callers, never
// temporaries inside a co_await.)
using Settlement = std::pair<batchOut*, std::optional<transferFailure>>;

asio::awaitable<void> settleMany(Batch& b, const std::vector<Settlement>& which) {
  std::vector<std::pair<const batchOut*, std::optional<transferFailure>>> finish;
  // Stopped on this device: the state is the stopper's, only the acknowledgement is recorded.
  std::vector<const batchOut*> acked_only;
  std::vector<batchOut*> ended;
  for (const auto& [item, failure] : which) {
    if (item->settled) continue;
    item->settled = true;
    ended.push_back(item);
    std::optional<Error> cause = item->ctx.Cause();
    if (!(cause && stoppedLocally(*cause))) {
      finish.emplace_back(item, failure);
    } else if (item->acked) {
      acked_only.push_back(item);
    }
  }
  if (!finish.empty() || !acked_only.empty()) {
    App& app = b.app;
    auto record = [&app, &finish, &acked_only] {
      for (const auto& [item, failure] : finish) {
        std::function<void(Job&)> also;
        if (item->acked) also = [item](Job& j) { recordAck(*item, j); };
        finishOutgoing(app, failure, false, item->job.id, also);
      }
      for (const batchOut* item : acked_only) {
        (void)app.jobs().Update(item->job.id, true, [item](Job& j) { recordAck(*item, j); });
      }
      return true;
    };
    (void)co_await runtime::OffLoad(app.workers(), std::move(record));
  }
  std::vector<App::EndedRun> runs;
  runs.reserve(ended.size());
  for (batchOut* item : ended) runs.emplace_back(item->job.id, item->run);
  b.app.endRuns(runs);
}

asio::awaitable<void> settleOut(Batch& b, batchOut& item, const std::optional<transferFailure>& failure) {
  const std::vector<Settlement> one{{&item, failure}};
  co_await settleMany(b, one);
}

asio::awaitable<void> settleAll(Batch& b, const std::vector<std::size_t>& which,
                                const std::optional<transferFailure>& failure) {
  std::vector<Settlement> all;
  all.reserve(which.size());
  for (std::size_t i : which) all.emplace_back(&b.items[i], failure);
  co_await settleMany(b, all);
}

// An item that did not fit goes back to the queue.
void releaseOut(Batch& b, batchOut& item) {
  item.settled = true;
  (void)b.app.jobs().Update(item.job.id, false, [](Job& j) {
    if (j.state == kJobConnecting) j.state = std::string(kJobQueued);
  });
  b.app.endRun(item.job.id, item.run);
}

asio::awaitable<void> openEarly(App& app, std::shared_ptr<sourceOpen> open, Job job) {
  auto do_open = [&app, &job, &open] {
    Outcome<UniqueFd> r = openSource(app, job);
    if (r && job.size <= kReadWholeMax) {
      Bytes data(static_cast<std::size_t>(job.size));
      if (ReadFull(r->get(), MutByteView(data.data(), data.size()), 0)) {
        crypto::Sha256 hash;
        hash.Update(ByteView(data.data(), data.size()));
        open->whole.emplace(std::move(data), hash.Final());
      }
    }
    return r;
  };
  Outcome<UniqueFd> r = co_await runtime::OffLoad(app.workers(), std::move(do_open));
  open->result.emplace(std::move(r));
  open->done.Set();
}

void prefetchSource(const asio::any_io_executor& ex, App& app, batchOut& item) {
  if (item.opened || item.settled) return;
  auto open = std::make_shared<sourceOpen>();
  item.opened = open;
  runtime::Spawn(ex, "open source", openEarly(app, std::move(open), item.job));
}

// The early open's result (waited for), or an open now; whole (when
// given) gets what the early open read of a small source.
asio::awaitable<Outcome<UniqueFd>> takeSource(
    App& app, batchOut& item, std::optional<std::pair<Bytes, crypto::Digest256>>* whole = nullptr) {
  if (std::shared_ptr<sourceOpen> open = std::exchange(item.opened, nullptr)) {
    Context bg = Context::Background();
    (void)co_await open->done.Wait(bg);
    if (whole) *whole = std::move(open->whole);
    co_return std::move(*open->result);
  }
  const Job job = item.job;
  auto do_open = [&app, &job] { return openSource(app, job); };
  Outcome<UniqueFd> r = co_await runtime::OffLoad(app.workers(), std::move(do_open));
  co_return r;
}

// Tells the receiver to drop the item, and settles it. The item-skipped
// signal, or the write's error.
asio::awaitable<Status> skipItem(Batch& b, batchOut& item, const Context& wctx, runtime::WsConn& pipe,
                                 std::string_view reason, const std::optional<transferFailure>& failure) {
  const std::string text = json::EncodeCompact(protocol::BatchSkip{item.job.id, std::string(reason)});
  Status st = co_await pipe.WriteText(wctx, text);
  if (!st.ok()) co_return st;
  co_await settleOut(b, item, failure);
  co_return Error(std::string(kItemSkipped));
}

std::optional<transferFailure> stopFailure(const Context& ctx) {
  std::optional<Error> cause = ctx.Cause();
  return Failure(cause ? cause->code() : std::string("canceled"), kTransient);
}

// Streams one item: its chunks and its trailer, or a skip notice when its
// run has been stopped or its source fails. Success, the item-skipped
// signal, or a write error.
asio::awaitable<Status> streamBatchItem(Batch& b, batchOut& item, const Context& wctx, runtime::WsConn& pipe,
                                        FrameWriter& frames, Bytes& buf) {
  App& app = b.app;
  if (item.ctx.Cancelled()) {
    const std::optional<transferFailure> stopped = stopFailure(item.ctx);
    Status st = co_await skipItem(b, item, wctx, pipe, closeReasonFor(*item.ctx.Cause()), stopped);
    co_return st;
  }
  std::optional<std::pair<Bytes, crypto::Digest256>> whole;
  Outcome<UniqueFd> src = co_await takeSource(app, item, &whole);
  if (!src) {
    const std::optional<transferFailure> failed = src.failure();
    Status st = co_await skipItem(b, item, wctx, pipe, kCloseSourceError, failed);
    co_return st;
  }
  const int fd = src->get();
  if (!item.ctx.Cancelled()) {
    const std::int64_t now = NowMs(app);
    (void)app.jobs().Update(item.job.id, false, [&](Job& j) {
      j.state = std::string(kJobRunning);
      j.transferred = 0;
      if (j.started_at == 0) j.started_at = now;
    });
  }
  crypto::Sha256 hash;
  std::int64_t at = 0;
  while (at < item.job.size) {
    if (item.ctx.Cancelled()) {
      // The receiver drops what it got of the item.
      const std::optional<transferFailure> stopped = stopFailure(item.ctx);
      Status st = co_await skipItem(b, item, wctx, pipe, closeReasonFor(*item.ctx.Cause()), stopped);
      co_return st;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, item.job.size - at));
    ByteView data;
    if (whole) {
      // Read whole by its early open: the source is this one chunk.
      data = ByteView(whole->first.data(), whole->first.size());
    } else {
      const MutByteView into(buf.data(), n);
      auto read = [fd, into, at, &hash] {
        if (!ReadFull(fd, into, at)) return false;
        hash.Update(ByteView(into.data(), into.size()));
        return true;
      };
      if (!co_await runtime::OffLoad(app.workers(), std::move(read))) {
        const std::optional<transferFailure> changed = Failure("source_changed", kPermanent);
        Status st = co_await skipItem(b, item, wctx, pipe, kCloseSourceError, changed);
        co_return st;
      }
      data = ByteView(into.data(), into.size());
    }
    Status st = co_await frames.writeChunk(wctx, pipe, data);
    if (!st.ok()) co_return st;
    at += static_cast<std::int64_t>(n);
    item.run->progress.fetch_add(static_cast<std::int64_t>(n));
    app.sentBytes.fetch_add(static_cast<std::int64_t>(n));
    item.job.transferred += static_cast<std::int64_t>(n);
  }
  const crypto::Digest256 digest = whole ? whole->second : hash.Final();
  item.sum = crypto::HexEncode(ByteView(digest.data(), digest.size()));
  Status st = co_await frames.writeTrailer(wctx, pipe, static_cast<std::uint64_t>(item.job.size), digest);
  if (!st.ok()) co_return st;
  app.log().Debug("batch item streamed", {{"job", item.job.id}});
  co_return Ok();
}

// Decodes the receiver's acknowledgements onto the box; binary messages
// are passed over. A refused acknowledgement or a read error is the last
// thing put in the box.
asio::awaitable<void> readBatchAcks(Context wctx, runtime::WsConnPtr pipe, seal::AckDecodeFn decode,
                                    std::shared_ptr<AckBox> box) {
  Bytes buf;
  for (;;) {
    Result<runtime::WsType> type = co_await pipe->ReadWhole(wctx, buf);
    if (!type) {
      if (!wctx.Cancelled()) (void)box->TryPush(pipeFailure(type.error(), *pipe));
      co_return;
    }
    if (*type != runtime::WsType::kText) continue;
    Result<protocol::TransferAck> ack = decode(AsChars(buf));
    if (!ack) {
      (void)box->TryPush(pipeFailure(ack.error(), std::nullopt));
      co_return;
    }
    // More acknowledgements than items can only be noise: dropped.
    (void)box->TryPush(std::move(*ack));
  }
}

// Settles the items the acknowledgements name, when streamed and not
// settled yet; a reader error (always the last thing in the box) ends the
// batch with its failure, once the acknowledgements before it are settled.
asio::awaitable<std::optional<transferFailure>> takeAcks(Batch& b,
                                                         std::vector<Outcome<protocol::TransferAck>> got,
                                                         const std::map<std::string, std::size_t>& index,
                                                         std::size_t& pending) {
  std::vector<Settlement> settle;
  std::optional<transferFailure> ended;
  for (Outcome<protocol::TransferAck>& one : got) {
    if (!one.ok()) {
      ended = one.failure();
      break;
    }
    const protocol::TransferAck& ack = *one;
    auto it = index.find(ack.transfer_id);
    if (it == index.end()) continue;
    batchOut& item = b.items[it->second];
    if (!item.streamed || item.settled) continue;
    // A repeated acknowledgement counts once.
    bool again = false;
    for (const Settlement& s : settle) again = again || s.first == &item;
    if (again) continue;
    // Recorded with the outcome, in the same update.
    if (ack.ok) item.acked.emplace(ack.sha256, ack.saved_as);
    settle.emplace_back(&item, checkAck(ack, item.sum));
    --pending;
  }
  co_await settleMany(b, settle);
  co_return ended;
}

// Every acknowledgement (or error) the reader has put in the box so far.
std::vector<Outcome<protocol::TransferAck>> drainAcks(AckBox& box) {
  std::vector<Outcome<protocol::TransferAck>> out;
  while (std::optional<Outcome<protocol::TransferAck>> got = box.TryPop()) out.push_back(std::move(*got));
  return out;
}

// The next acknowledgement (or error), waited for within ctx, with every one
// already behind it; none when ctx ended first.
asio::awaitable<std::optional<std::vector<Outcome<protocol::TransferAck>>>> nextAcks(AckBox& box,
                                                                                     const Context& ctx) {
  Result<Outcome<protocol::TransferAck>> got = co_await box.Pop(ctx);
  if (!got) co_return std::nullopt;
  std::vector<Outcome<protocol::TransferAck>> all;
  all.push_back(std::move(*got));
  for (Outcome<protocol::TransferAck>& more : drainAcks(box)) all.push_back(std::move(more));
  co_return all;
}

// The accepted items over the open pipe, written and read within wctx (the
// caller ends it once the pipe is closed); success when every streamed item
// was acknowledged.
asio::awaitable<std::optional<transferFailure>> streamBatch(Batch& b, runtime::WsConnPtr pipe,
                                                            const seal::TransferKeys& keys,
                                                            seal::AckDecodeFn decode,
                                                            const std::vector<std::size_t>& accepted,
                                                            const Context& wctx) {
  App& app = b.app;
  auto ex = co_await asio::this_coro::executor;
  // Early opens left unused close their files when their tasks end.
  struct DropOpens {
    Batch& b;
    ~DropOpens() {
      for (batchOut& it : b.items) it.opened.reset();
    }
  } drop_opens{b};

  std::map<std::string, std::size_t> index;
  for (std::size_t i : accepted) index[b.items[i].job.id] = i;
  auto box = std::make_shared<AckBox>();
  runtime::Spawn(ex, "batch acks", readBatchAcks(wctx, pipe, std::move(decode), box));

  FrameWriter frames(keys, 0);
  Bytes buf(kChunkSize);
  std::size_t pending = 0;
  bool write_failed = false;
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    for (std::size_t j = k; j < accepted.size() && j < k + kOpenAhead; ++j) {
      prefetchSource(ex, app, b.items[accepted[j]]);
    }
    if (std::vector<Outcome<protocol::TransferAck>> got = drainAcks(*box); !got.empty()) {
      std::optional<transferFailure> f = co_await takeAcks(b, std::move(got), index, pending);
      if (f) co_return f;
    }
    batchOut& item = b.items[accepted[k]];
    Status st = co_await streamBatchItem(b, item, wctx, *pipe, frames, buf);
    if (st.ok()) {
      item.streamed = true;
      ++pending;
      continue;
    }
    if (st.error().is(kItemSkipped)) continue;
    write_failed = true;
    break;
  }

  if (write_failed) {
    // The receiver's reason, when it closed the pipe, says why.
    Context grace = Context::Background().WithTimeout(kReaderGrace);
    for (;;) {
      std::optional<std::vector<Outcome<protocol::TransferAck>>> all = co_await nextAcks(*box, grace);
      if (!all) co_return Failure("connection_lost", kTransient);
      std::optional<transferFailure> f = co_await takeAcks(b, std::move(*all), index, pending);
      if (f) co_return f;
    }
  }

  // Every file is on the wire: the scheduler may start others while this
  // batch waits for its acknowledgements.
  for (std::size_t i : accepted) b.items[i].run->drained.store(true);
  app.Kick();
  Context wait = Context::Background().WithTimeout(kAckWait, Error("vumo_no_ack"));
  while (pending > 0) {
    std::optional<std::vector<Outcome<protocol::TransferAck>>> all = co_await nextAcks(*box, wait);
    if (!all) co_return Failure("vumo_no_ack", kTransient);
    std::optional<transferFailure> f = co_await takeAcks(b, std::move(*all), index, pending);
    if (f) co_return f;
  }
  co_return std::nullopt;
}

asio::awaitable<Outcome<protocol::BatchAccept>> offerBatch(App& app, const Context& ctx,
                                                           const std::string& batch_id,
                                                           const std::string& device, ByteView salt,
                                                           const seal::TransferKeys& keys,
                                                           const std::vector<protocol::BatchItem>& items) {
  std::shared_ptr<ReplyWaiter> waiter = app.registerWaiter(batch_id, device);
  struct Unregister {
    App& a;
    std::string id;
    ~Unregister() { a.unregisterWaiter(id); }
  } unregister{app, batch_id};
  protocol::BatchOffer offer = SealBatchOffer(keys, batch_id, salt, items);
  protocol::Envelope env = protocol::NewEnvelope(std::string(kBatchOfferType), device, offer);
  Status sent = co_await app.relay().Send(ctx, std::move(env));
  if (!sent.ok()) co_return Failure(sent.error().code(), kTransient);
  Outcome<protocol::BatchAccept> answer = co_await awaitBatchAnswer(ctx, *waiter, device);
  co_return answer;
}

// Settles the refused items; an "already_done" counts only with the
// receiver's sealed proof for this very source.
asio::awaitable<std::vector<std::size_t>> acceptedOrder(Batch& b, const seal::TransferKeys& keys,
                                                        std::size_t fitted,
                                                        const protocol::BatchAccept& answer) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < fitted; ++i) ids.push_back(b.items[i].job.id);
  AnswerSplit split = splitAnswer(ids, answer);
  for (auto& [i, failure] : split.refused) {
    batchOut& item = b.items[i];
    if (failure.kind != kAlreadyDone) {
      const std::optional<transferFailure> refused = failure;
      co_await settleOut(b, item, refused);
      continue;
    }
    auto proof = answer.acks.find(item.job.id);
    const std::string text = proof == answer.acks.end() ? std::string() : proof->second;
    Outcome<UniqueFd> src = co_await takeSource(b.app, item);
    if (!src) {
      const std::optional<transferFailure> failed = src.failure();
      co_await settleOut(b, item, failed);
      continue;
    }
    seal::AckDecodeFn decode = seal::AckDecoder(keys, b.id, b.device, b.app.logger());
    std::optional<transferFailure> checked =
        co_await verifyAlreadyDone(b.app, std::move(decode), item.job, text, src->get(), item.job.id);
    co_await settleOut(b, item, checked);
  }
  co_return split.accepted;
}

void traceBatch(Batch& b, runtime::SteadyTime offer_start, runtime::SteadyTime send_start,
                const std::string& result, const std::vector<std::size_t>& accepted) {
  std::int64_t bytes = 0;
  for (std::size_t i : accepted) bytes += b.items[i].job.size;
  b.app.log().Info("batch sent", {{"files", accepted.size()},
                                  {"bytes", bytes},
                                  {"offer_ms", MsBetween(offer_start, send_start)},
                                  {"send_ms", MsBetween(send_start, b.app.clock().Now())},
                                  {"result", result}});
}

std::vector<std::size_t> All(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

asio::awaitable<void> runBatch(Batch& b) {
  App& app = b.app;
  std::optional<Vumo> vumo = app.vumos().Get(b.device);
  const std::vector<std::size_t> all = All(b.items.size());
  if (!vumo) {
    const std::optional<transferFailure> unknown = Failure("vumo_unknown", kPermanent);
    co_await settleAll(b, all, unknown);
    co_return;
  }
  const crypto::Key32 salt = seal::NewSalt();
  Result<seal::TransferKeys> keys = SenderKeys(app.identity(), vumo->card.kx_pub, salt, b.device);
  if (!keys) {
    const std::optional<transferFailure> invalid = Failure("vumo_key_invalid", kPermanent);
    co_await settleAll(b, all, invalid);
    co_return;
  }
  std::vector<Job> jobs;
  for (const batchOut& it : b.items) jobs.push_back(it.job);
  FittedOffer fit = fitOffer(jobs);
  for (std::size_t i = fit.fitted; i < b.items.size(); ++i) releaseOut(b, b.items[i]);
  const std::vector<std::size_t> fitted = All(fit.fitted);

  Context base = app.baseContext().value_or(Context::Root(app.clock()));
  const runtime::SteadyTime offer_start = app.clock().Now();
  Outcome<protocol::BatchAccept> answer =
      co_await offerBatch(app, base, b.id, b.device, ByteView(salt.data(), salt.size()), *keys, fit.items);
  if (!answer) {
    const std::optional<transferFailure> failed = answer.failure();
    co_await settleAll(b, fitted, failed);
    co_return;
  }
  const runtime::SteadyTime send_start = app.clock().Now();
  const std::vector<std::size_t> accepted = co_await acceptedOrder(b, *keys, fit.fitted, *answer);
  if (accepted.empty()) co_return;

  // A batch that holds a job which may only go direct never takes the relay.
  Job pipe_job;
  pipe_job.id = b.id;
  for (std::size_t i : accepted) pipe_job.direct_only = pipe_job.direct_only || b.items[i].job.direct_only;
  Context pctx = base.Child();
  const std::string role = "send";
  Result<OpenedPipe> opened = co_await app.pipes().openJobPipePath(pctx, b.device, role, pipe_job);
  if (!opened) {
    const std::optional<transferFailure> failed = Failure(opened.error().code(), kTransient);
    co_await settleAll(b, accepted, failed);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto closer = std::make_shared<PipeCloser>(opened->conn);
  runtime::CancelRegistration on_end = base.OnCancel(
      [closer, ex](const Error&) { closeSoon(ex, closer, runtime::kCloseGoingAway, kCloseShutdown); });

  seal::AckDecodeFn decode = seal::AckDecoder(*keys, b.id, b.device, app.logger());
  // The writes and the acknowledgement reader's reads. It ends only once the
  // pipe is dropped: its end closes the transport at once (the reader is
  // always reading), and a close still to go would go nowhere.
  Context wctx = Context::Root(app.clock());
  struct EndWrites {
    Context c;
    ~EndWrites() { c.Cancel(); }
  } end_writes{wctx};
  std::optional<transferFailure> r =
      co_await streamBatch(b, opened->conn, *keys, std::move(decode), accepted, wctx);
  traceBatch(b, offer_start, send_start, r ? r->code : std::string("ok"), accepted);
  if (r) {
    // The file cut in the middle of its data goes alone next time, so that
    // it resumes from what the receiver holds.
    for (std::size_t i : accepted) {
      batchOut& item = b.items[i];
      if (item.settled || item.streamed || item.job.transferred <= 0) continue;
      (void)app.jobs().Update(item.job.id, false, [](Job& j) { j.solo = true; });
    }
    co_await settleAll(b, accepted, r);
  } else {
    co_await closeOnce(closer, runtime::kCloseNormal, "");
  }
  on_end.Reset();
  co_await dropPipe(closer);
}

asio::awaitable<void> sendBatch(std::shared_ptr<Batch> b) {
  co_await runBatch(*b);
  // On every way out, nothing stays unsettled.
  const std::vector<std::size_t> all = All(b->items.size());
  const std::optional<transferFailure> lost = Failure("connection_lost", kTransient);
  co_await settleAll(*b, all, lost);
}

}  // namespace

std::size_t offerEstimate(std::size_t n) { return (n + 64) * 4 / 3 + 512; }

std::vector<protocol::BatchItem> batchItems(const std::vector<Job>& jobs, std::size_t n) {
  std::vector<protocol::BatchItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n && i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    protocol::BatchItem it;
    it.transfer_id = job.id;
    it.meta.name = job.name;
    it.meta.size = job.size;
    it.meta.mod_time = job.mtime;
    it.meta.group_id = job.group_id;
    it.meta.group_name = job.group_name;
    it.meta.seal_ack = true;
    if (!job.share_id.empty()) it.meta.dest = protocol::ShareDest{job.share_id, job.share_dir};
    items.push_back(std::move(it));
  }
  return items;
}

FittedOffer fitOffer(const std::vector<Job>& jobs) {
  std::size_t n = jobs.size();
  for (;;) {
    FittedOffer out;
    out.items = batchItems(jobs, n);
    out.json = json::Dump(json::ToJson(out.items));
    out.fitted = n;
    if (n <= 1 || offerEstimate(out.json.size()) <= kBatchOfferLimit) return out;
    n = std::max<std::size_t>(1, n * 3 / 4);
  }
}

AnswerSplit splitAnswer(const std::vector<std::string>& ids, const protocol::BatchAccept& answer) {
  const std::set<std::string> accepted(answer.accepted.begin(), answer.accepted.end());
  AnswerSplit out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (accepted.count(ids[i])) {
      out.accepted.push_back(i);
    } else {
      out.refused.emplace_back(i, failureFromReason(batchItemReason(answer, ids[i])));
    }
  }
  return out;
}

bool startBatch(App& app, const asio::any_io_executor& ex, std::vector<Job> jobs) {
  auto b =
      std::make_shared<Batch>(Batch{app, NewJobID(), jobs.empty() ? std::string() : jobs[0].vumo_id, {}});
  for (const Job& job : jobs) {
    std::optional<RunStart> started = app.beginRunInSlot(job.id, b->id);
    if (!started) continue;
    auto updated = app.jobs().Update(job.id, false, [&](Job& j) {
      // Only a job still in the state the scheduler selected it in.
      if (j.state != job.state) return;
      j.state = std::string(kJobConnecting);
      j.error.clear();
    });
    if (!updated || updated->state != kJobConnecting) {
      app.endRun(job.id, started->run);
      continue;
    }
    b->items.push_back(
        batchOut{*updated, started->ctx, started->run, {}, std::nullopt, false, false, nullptr});
    b->items.back().job.transferred = 0;
  }
  if (b->items.empty()) return false;
  runtime::Spawn(ex, "send batch", sendBatch(std::move(b)));
  return true;
}

}  // namespace vumo::app::transfer
