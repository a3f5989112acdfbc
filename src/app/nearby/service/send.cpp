// Sending files to a device on the local network without linking: the
// requester's Send, the responder's refusals, and the files themselves over
// the session's connection once both users confirmed the same code.
//
//   sender -> {"t":"file","name","size"}, binary chunks of at most 256 KiB,
//             {"t":"end","tag": SHA-256 of the bytes}, for every file
//   receiver <- {"t":"done"} once every file is saved
//
// The receiver writes each file to a part file created exclusively in the
// download folder and publishes it only after its digest checked, under a
// free name chosen by a rename that never replaces (a name another process
// takes meanwhile moves the file on to the next number).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <tuple>

#include "app/common/freespace.hpp"
#include "app/common/names.hpp"
#include "app/common/paths.hpp"
#include "app/incoming/publish.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/store/job.hpp"
#include "base/fsutil.hpp"
#include "base/unique_fd.hpp"
#include "crypto/hash.hpp"

namespace vumo::app::nearby {

namespace asio = boost::asio;
using protocol::NearbyFrame;
using runtime::SteadyTime;

namespace {

// A send starts in Send, which turns paths and spool tokens into a manifest, installs a session
// under mu_ and leaves the dialling to a spawned task. On the other side, sendRefusal and muteIP
// decide whether an offer is taken. Once the exchange is over, transfer runs sendFiles or
// receiveFiles according to the session's role, and both walk the manifest in the same order.
// Session fields are copied out under mu_ before the first await and changed through update. An
// error ends the walk, and its code becomes the session's outcome in finish.
constexpr std::string_view kProtocol = "nearby_protocol";
// How much of a received file is handed to the disk at a time.
constexpr std::int64_t kWritebackSpan = std::int64_t{8} << 20;

}  // namespace

// --- Spool and send.

asio::awaitable<Result<std::string>> NearbyService::Spool(std::string name, BodyReader& body) {
  // The token returned here is what Send later takes in its tokens argument, where takeSpooled
  // turns it back into a path.
  if (!d_.spool) co_return Error("nearby_unavailable");
  auto token = co_await d_.spool->Spool(name, body);
  co_return token;
}

// Ok means only that the session is installed and the dial is under way. A refusal by the other
// device or a failed transfer shows up later in the session's state, not in this status.
vumo::Status NearbyService::Send(const std::string& target, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& tokens) {
  std::vector<std::string> sources = paths;
  if (!tokens.empty()) {
    // Without a spool no token can be resolved, so this gives the same code as a token nobody
    // knows.
    if (!d_.spool) return Error("nearby_source");
    auto spooled = d_.spool->takeSpooled(tokens);
    if (!spooled) return spooled.error();
    sources.insert(sources.end(), spooled->begin(), spooled->end());
  }
  // Built before mu_ is taken, so a bad source is reported ahead of anything about the device or
  // its window, and the lock is not held meanwhile.
  auto manifest = manifestOf(sources, kNearbyManifestLimits);
  if (!manifest) return manifest.error();

  const SteadyTime now = d_.clock->Now();
  SessPtr s;
  nearbySeen entry;
  {
    // The checks and installLocked share one hold of the lock. Were it released between them, two
    // calls could both pass liveLocked and each install a session.
    std::lock_guard lk(mu_);
    if (!conn_ || d_.listen_port() == 0) return Error("nearby_unavailable");
    auto it = devices_.find(target);
    if (it == devices_.end()) return Error("nearby_unknown_device");
    if (!it->second.send) return Error("nearby_not_receiving");
    if (liveLocked()) return Error("nearby_busy");
    if (!outboundLocked(now)) return Error("nearby_limited");
    // Copied, because the dial runs after the lock is released and devices_ may have changed by
    // then.
    entry = it->second;
    // Only the announced name is known at this point; transfer puts the exchanged card into the
    // session later.
    protocol::Card announced;
    announced.name = entry.dev.name;
    s = newSess("requester", "waiting", std::move(announced));
    s->purpose = "send";
    s->files = manifest->files;
    s->sources = manifest->paths;
    s->total = manifest->total;
    s->vumo_beacon = target;
    if (!tokens.empty()) {
      NearbySpool* spool = d_.spool;
      // The tokens are captured by value but the spool as a plain pointer, so the spool has to
      // outlive the session.
      s->cleanup = [spool, tokens] { spool->dropSpooled(tokens); };
    }
    installLocked(s);
  }
  d_.bus->Changed();
  // shared_from_this keeps the service alive for as long as the dial runs.
  spawn("nearby send", dialRequest(shared_from_this(), s, std::move(entry)));
  return Ok();
}

// Returns an empty string to accept, otherwise the reason. The window and the mute are checked
// first under mu_; the free-space query comes last and runs without the lock, since it may touch
// the disk.
std::string NearbyService::sendRefusal(const std::string& ip, std::int64_t total) {
  const SteadyTime now = d_.clock->Now();
  {
    std::lock_guard lk(mu_);
    // A default SteadyTime stands for no window. The end is exclusive: at the very instant of
    // receive_until_ the window is already closed.
    if (!(receive_until_ != SteadyTime{} && now < receive_until_)) return "closed";
    auto it = muted_.find(ip);
    if (it != muted_.end() && it->second > now) return "limit";
  }
  const std::string dir = d_.settings->Get().download_dir;
  // No value means the free space is unknown, and that does not refuse the offer.
  const std::optional<std::uint64_t> free = d_.free_space ? d_.free_space(dir) : FreeSpaceFor(dir);
  // For an offer of 1000 bytes, 999 + kSpaceMargin bytes free is refused and 1000 + kSpaceMargin
  // is accepted.
  if (free && *free < static_cast<std::uint64_t>(total) + kSpaceMargin) return "space";
  return "";
}

void NearbyService::muteIP(const std::string& ip) {
  if (ip.empty()) return;
  const SteadyTime now = d_.clock->Now();
  std::lock_guard lk(mu_);
  // Keeps the map bounded. It can grow to kMaxMuted + 1 entries, and the next call then drops them
  // all before adding its own.
  if (muted_.size() > kMaxMuted) muted_.clear();
  const bool window = receive_until_ != SteadyTime{} && now < receive_until_;
  // With the window open the mute lasts to the window's end as it stands now, otherwise for
  // kMuteFor. A second call for the same address replaces the earlier deadline.
  muted_[ip] = window ? receive_until_ : now + kMuteFor;
}

// --- The transfer.

void NearbyService::progress(const SessPtr& s, std::int64_t moved, SteadyTime& last, bool forced) {
  // moved is the running total over all files, not the size of one chunk. The caller owns last, so
  // the throttle covers one transfer, and a forced call makes sure the final total is shown.
  const SteadyTime now = d_.clock->Now();
  if (!forced && now - last < kProgressEvery) return;
  last = now;
  update(s, [moved](nearbySess& x) { x.done = moved; });
}

// The exchange is taken by value, so its connection and frame queue live in this coroutine while
// the two file loops use them by reference. Success and failure both end in finish.
asio::awaitable<void> NearbyService::transfer(SessPtr s, Exchange ex, protocol::Card other) {
  update(s, [&](nearbySess& x) {
    x.state = "transfer";
    x.vumo = other;
  });
  vumo::Status st = Ok();
  if (s->role == "requester") {
    st = co_await sendFiles(s, ex);
  } else {
    ex.conn->SetReadLimit(kReceiveReadLimit);
    st = co_await receiveFiles(s, ex);
  }
  if (!st.ok()) {
    d_.log->Info("nearby send failed", {{"role", s->role}, {"reason", st.error().code()}});
    // Returning here skips the link allowance below, which is granted only after a complete
    // transfer.
    finish(s, st.error().code());
    co_return;
  }
  const SteadyTime now = d_.clock->Now();
  std::string relay;
  std::size_t files = 0;
  std::int64_t total = 0;
  {
    std::lock_guard lk(mu_);
    relay = s->vumo_relay;
    files = s->files.size();
    total = s->total;
  }
  // Worked out between the two locked sections, so mu_ is not held during the relay and book
  // lookups.
  const bool can_link = sameRelay(relay) && !d_.book->Known(other.id);
  {
    std::lock_guard lk(mu_);
    s->can_link = can_link;
    if (link_ok_.size() > kMaxLinkOK) link_ok_.clear();
    // Stored whatever can_link says, and kept by the other device's identity rather than its
    // address.
    link_ok_[other.id] = now + kLinkAllowance;
  }
  d_.log->Info("nearby send done",
               {{"role", s->role}, {"files", static_cast<std::int64_t>(files)}, {"bytes", total}});
  // The context comes from tasks_ and not from the session, with kWriteWait as its limit. The
  // result is ignored because the files are already saved and a failed close changes nothing about
  // them.
  const runtime::Context close_ctx = tasks_.WithTimeout(kWriteWait);
  (void)co_await ex.conn->Close(close_ctx, runtime::kCloseNormal, "");
  finish(s, "");
}

// For each file this sends the head, then the chunks, then the digest of the bytes as they were
// read. files and sources are parallel lists: the same index names one file in both.
asio::awaitable<vumo::Status> NearbyService::sendFiles(const SessPtr& s, Exchange& ex) {
  std::vector<protocol::NearbyFile> files;
  std::vector<std::string> sources;
  {
    std::lock_guard lk(mu_);
    files = s->files;
    sources = s->sources;
  }
  runtime::WsConn& ws = *ex.conn;
  // A failed write looks the same whether this user cancelled or the other side went away; the
  // session's context tells them apart.
  auto sendFailed = [&] { return Error(s->ctx.Cancelled() ? "nearby_canceled" : "nearby_vumo_left"); };
  // Two buffers: while one chunk goes out, a worker reads and hashes the
  // next into the other, so the file and the network do not take turns.
  std::array<Bytes, 2> bufs{Bytes(kChunkBytes), Bytes(kChunkBytes)};
  // One hasher serves all files, so the code relies on Final leaving it ready for the next file.
  crypto::Sha256 sha;
  std::int64_t moved = 0;
  SteadyTime last{};
  for (std::size_t i = 0; i < files.size() && i < sources.size(); ++i) {
    const protocol::NearbyFile& entry = files[i];
    UniqueFd fd(::open(sources[i].c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) co_return Error("nearby_source");
    struct stat st {};
    // Checked on the open descriptor, so it is the file about to be read that is compared. If the
    // manifest says 5 bytes and the file now has 7, the send stops before its head goes out.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size) {
      co_return Error("nearby_changed");
    }
    NearbyFrame head;
    head.t = "file";
    head.name = entry.name;
    head.size = entry.size;
    if (!(co_await writeFrame(s->ctx, ws, head)).ok()) co_return sendFailed();
    const int raw = fd.get();
    // Exactly n bytes at the position into buf, hashed; false on a short
    // read.
    auto readChunk = [this, raw, &sha](Bytes& buf, std::size_t n, std::int64_t at) {
      return runtime::OffLoad(d_.workers, [raw, &sha, chunk = MutByteView(buf.data(), n), at] {
        if (!ReadFull(raw, chunk, at)) return false;
        sha.Update(ByteView(chunk.data(), chunk.size()));
        return true;
      });
    };
    std::int64_t left = entry.size;
    auto nextSize = [&] { return static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkBytes)); };
    std::size_t n = nextSize();
    std::size_t k = 0;
    // An empty file skips the read and the loop: its head is followed directly by an end frame
    // with the digest of no bytes.
    if (n > 0) {
      auto first = readChunk(bufs[k], n, 0);
      if (!co_await std::move(first)) co_return Error("nearby_changed");
    }
    while (n > 0) {
      // left now excludes the chunk going out, so entry.size - left is where the next one starts.
      // A 600 KiB file in 256 KiB chunks reads ahead at 256 KiB, then 88 KiB at 512 KiB, and the
      // last write goes alone.
      left -= static_cast<std::int64_t>(n);
      const std::size_t after = nextSize();
      // The limit applies to each chunk anew, so a large file on a slow network has no overall
      // deadline.
      const runtime::Context within = s->ctx.WithTimeout(kChunkWait);
      vumo::Status sent = Ok();
      bool read = true;
      // Named first: no temporary inside the co_await.
      auto write = ws.WriteBinary(within, ByteView(bufs[k].data(), n));
      if (after > 0) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ahead = readChunk(bufs[k ^ 1], after, entry.size - left);
        auto both_op = std::move(write) && std::move(ahead);
        // Both results are awaited before either is judged. Returning earlier would free the
        // buffers and the hasher while a worker still used them.
        auto both = co_await std::move(both_op);
        sent = std::get<0>(both);
        read = std::get<1>(both);
      } else {
        sent = co_await std::move(write);
      }
      if (!sent.ok()) co_return sendFailed();
      if (!read) co_return Error("nearby_changed");
      moved += static_cast<std::int64_t>(n);
      progress(s, moved, last, false);
      n = after;
      k ^= 1;
    }
    fd.reset();
    const crypto::Digest256 digest = sha.Final();
    NearbyFrame end;
    end.t = "end";
    end.tag = Bytes(digest.begin(), digest.end());
    if (!(co_await writeFrame(s->ctx, ws, end)).ok()) co_return sendFailed();
  }
  progress(s, moved, last, true);
  // The last write going through does not prove the files were saved; success waits for the
  // receiver's own word.
  Result<Frame> done = co_await waitFrame(s, *ex.frames, "done", kFrameWait);
  if (!done) co_return done.error();
  co_return Ok();
}

asio::awaitable<vumo::Status> NearbyService::receiveFiles(const SessPtr& s, Exchange& ex) {
  const std::string dir = d_.settings->Get().download_dir;
  std::vector<protocol::NearbyFile> files;
  {
    std::lock_guard lk(mu_);
    files = s->files;
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) co_return Error("nearby_write");
  }
  FrameQueue& q = *ex.frames;
  crypto::Sha256 sha;
  std::int64_t moved = 0;
  SteadyTime last{};
  for (const protocol::NearbyFile& entry : files) {
    Result<Frame> head = co_await nextFrame(s, q, kFrameWait);
    if (!head) co_return head.error();
    // Files must arrive in manifest order with the announced name and size, so nothing the user
    // was not shown gets in.
    if (head->f.t != "file" || head->f.name != entry.name || head->f.size != entry.size) {
      co_return Error(std::string(kProtocol), "not the announced file");
    }
    Result<std::string> clean = SanitizeRelativePath(entry.name);
    // The name must stay a single path component after cleaning; a slash would place the file in a
    // subfolder.
    if (!clean || clean->empty() || clean->find('/') != std::string::npos)
      co_return Error(std::string(kProtocol));
    const std::string final_path = dir + "/" + *clean;
    if (!InsideDir(dir, final_path)) co_return Error(std::string(kProtocol));
    // The part file sits beside its final name, so publishing is a rename within one folder and
    // copies nothing.
    const std::string part = final_path + "." + NewJobID().substr(0, 8) + ".vumopart";
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) co_return Error("nearby_write");
    // Whatever ends this file early, its part file goes with it.
    struct Remove {
      const std::string& path;
      bool keep = false;
      ~Remove() {
        if (!keep) ::unlink(path.c_str());
      }
    } remove{part};
    // A chunk is written (and hashed) by a worker while the next one is
    // awaited, so the disk and the network do not take turns.
    const int raw = fd.get();
    std::int64_t left = entry.size;
    // Passes on a data frame that fits what is left. With 4 bytes left, a frame of 5 is refused
    // before it is written, and an empty one is refused because it would bring the file no
    // further.
    auto chunkOf = [&](Result<Frame>& f) -> Result<Frame> {
      if (!f) return f.error();
      if (f->f.t != "data" || f->data.empty() || static_cast<std::int64_t>(f->data.size()) > left) {
        return Error(std::string(kProtocol), "not the file's data");
      }
      return std::move(*f);
    };
    std::optional<Frame> cur;
    if (left > 0) {
      Result<Frame> f = co_await nextFrame(s, q, kFrameWait);
      Result<Frame> c = chunkOf(f);
      if (!c) co_return c.error();
      cur = std::move(*c);
    }
    while (cur) {
      // A reference into cur, which the worker reads; cur may be replaced only after the write was
      // awaited.
      const Bytes& data = cur->data;
      left -= static_cast<std::int64_t>(data.size());
      const std::int64_t written = entry.size - left;  // with this chunk
      auto write = runtime::OffLoad(d_.workers, [raw, &data, &sha, written] {
        const int e = WriteFull(raw, data);
        if (e != 0) return e;
        sha.Update(ByteView(data.data(), data.size()));
        // Each span reached goes to the disk now rather than at the flush,
        // which then finds little left to write; nothing waits for it here.
        const std::int64_t edge = written / kWritebackSpan * kWritebackSpan;
        // True only for the chunk that reaches or crosses a span's edge. With 256 KiB chunks, the
        // one ending at 8 MiB starts writeback of the first 8 MiB; the one ending at 8.25 MiB does
        // nothing.
        if (edge > 0 && edge > written - static_cast<std::int64_t>(data.size())) {
          (void)::sync_file_range(raw, edge - kWritebackSpan, kWritebackSpan, SYNC_FILE_RANGE_WRITE);
        }
        return 0;
      });
      int err = 0;
      std::optional<Result<Frame>> next;
      // Reading ahead happens only while data is still due. After the last chunk the next frame is
      // the end frame, awaited below the loop.
      if (left > 0) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ahead = nextFrame(s, q, kFrameWait);
        auto both_op = std::move(write) && std::move(ahead);
        auto both = co_await std::move(both_op);
        err = std::get<0>(both);
        next.emplace(std::move(std::get<1>(both)));
      } else {
        err = co_await std::move(write);
      }
      // The disk can fill up after sendRefusal looked at it, so a full disk or quota is still told
      // apart from other write errors.
      if (err == ENOSPC || err == EDQUOT) co_return Error("nearby_space");
      if (err != 0) co_return Error("nearby_write");
      moved += static_cast<std::int64_t>(data.size());
      progress(s, moved, last, false);
      // Left empty when no next frame was awaited, which ends the loop.
      cur.reset();
      if (next) {
        Result<Frame> c = chunkOf(*next);
        if (!c) co_return c.error();
        cur = std::move(*c);
      }
    }
    Result<Frame> end = co_await nextFrame(s, q, kFrameWait);
    if (!end) co_return end.error();
    const crypto::Digest256 digest = sha.Final();
    if (end->f.t != "end" || end->f.tag != Bytes(digest.begin(), digest.end())) {
      co_return Error(std::string(kProtocol), "wrong digest");
    }
    // Flushed before the rename, so the final name does not appear ahead of contents that failed
    // to reach the disk.
    const bool synced = co_await runtime::OffLoad(d_.workers, [&] { return ::fsync(raw) == 0; });
    // release hands the descriptor to close, so the destructor does not close it a second time.
    if (!synced || ::close(fd.release()) != 0) co_return Error("nearby_write");
    std::mutex& drop = d_.drop_mu ? *d_.drop_mu : own_drop_mu_;
    Result<std::string> placed = co_await runtime::OffLoad(d_.workers, [&]() -> Result<std::string> {
      // Taken on the worker and released there, so the mutex is not held across an await.
      std::lock_guard lk(drop);
      return incoming::renameToFree(
          [&](const std::string& to) { return incoming::renamePlainNoReplace(part, to); }, final_path, 1);
    });
    if (!placed) co_return Error("nearby_write");
    // Set only after the rename worked; until then each early return removes the part file. Files
    // published before a later failure stay in the folder.
    remove.keep = true;
    const std::string saved = BaseOf(*placed);
    update(s, [&](nearbySess& x) { x.received.push_back(saved); });
  }
  progress(s, moved, last, true);
  NearbyFrame done;
  done.t = "done";
  if (!(co_await writeFrame(s->ctx, *ex.conn, done)).ok()) co_return Error("nearby_vumo_left");
  co_return Ok();
}

}  // namespace vumo::app::nearby
