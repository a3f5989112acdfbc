// The file exchange of a one-time session, run afresh on every link: the
// sender offers its manifest and streams from where the receiver asks; the
// receiver checks the manifest, lets its user decide once, writes each file
// into a part file that survives broken links, verifies it and keeps it
// under a free name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/common/freespace.hpp"
#include "app/common/names.hpp"
#include "app/common/partname.hpp"
#include "app/common/paths.hpp"
#include "app/incoming/publish.hpp"
#include "app/nearby/manifest.hpp"
#include "app/once/once.hpp"
#include "app/store/job.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::once {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The most the sender reads, hashes and sends at once, 256 KiB; between two such pieces it looks
// for a "stop".
constexpr std::size_t kChunk = 262144;
constexpr runtime::Duration kLongWait = 1800s;   // "accept", "done", data and "end"
constexpr runtime::Duration kShortWait = 45s;    // the manifest and "bye"
constexpr runtime::Duration kReviewWait = 300s;  // the receiving user's decision
// 64 MiB that must stay free beyond the total size of the files.
constexpr std::int64_t kSpaceMargin = std::int64_t{64} << 20;

// Closes a file descriptor on every way out.
struct Fd {
  // -1 stands for no open file, which the destructor skips.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Used both when a source is listed and when it is opened for sending, so the two values compare
// exactly, down to the nanosecond.
std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Where a file starts within the whole session, for the progress count: sizes 10, 20 and 30 give
// 30 for index 2. The index may not exceed the number of files.
std::int64_t SizesBefore(const Session& s, std::int64_t index) {
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < index; ++i) sum += s.files[static_cast<std::size_t>(i)].size;
  return sum;
}

}  // namespace

// ---- the sender ----

vumo::Status OnceManager::Send(const std::vector<std::string>& paths,
                               const std::vector<std::string>& tokens) {
  auto drop = d_.drop_spooled;
  // Captures copies of the callback and the tokens, so it does not depend on this call's
  // arguments. Each failure below runs it; on success it is handed to beginSend, which then has
  // charge of it.
  std::function<void()> cleanup = [drop, tokens] {
    if (drop && !tokens.empty()) drop(tokens);
  };
  std::vector<std::string> all = paths;
  if (!tokens.empty()) {
    if (!d_.take_spooled) {
      cleanup();
      return Error("nearby_source");
    }
    auto spooled = d_.take_spooled(tokens);
    if (!spooled.ok()) {
      cleanup();
      return spooled.error();
    }
    all.insert(all.end(), spooled->begin(), spooled->end());
  }
  auto manifest = manifestOf(all, kOnceManifestLimits);
  if (!manifest.ok()) {
    cleanup();
    return manifest.error();
  }
  std::vector<OnceFile> sources;
  for (std::size_t i = 0; i < manifest->paths.size(); ++i) {
    // The size must still be the one the manifest has just recorded. The modification time is kept
    // so that pushFile can notice a later change.
    struct stat st {};
    if (::stat(manifest->paths[i].c_str(), &st) != 0 || st.st_size != manifest->files[i].size) {
      cleanup();
      return Error("nearby_source");
    }
    sources.push_back({manifest->paths[i], MtimeNs(st)});
  }
  return beginSend(std::move(manifest->files), manifest->total, std::move(sources), std::move(cleanup));
}

asio::awaitable<std::string> OnceManager::serve(std::shared_ptr<Session> s, OnceLink& link) {
  const protocol::OnceFrame manifest{.t = "manifest", .files = s->files};
  if (!(co_await link.control(manifest)).ok()) co_return "once_dropped";
  // On a link after the first acceptance the state is left alone, as the receiver does not ask its
  // user again.
  if (!s->accepted) update(s, [](OnceView& v) { v.state = std::string(kAsking); });
  bool accepted_here = false;
  for (;;) {
    Result<OnceMessage> m = co_await link.next(s->ctx, kLongWait);
    if (!m.ok()) co_return m.error().code();
    const protocol::OnceFrame& f = m->frame;
    // One "accept" for each link: accepted_here starts anew with every call, while s->accepted
    // lasts for the session. A second one on the same link ends in "once_protocol".
    if (f.t == "accept" && !accepted_here) {
      accepted_here = true;
      s->accepted = true;
      std::string failure = co_await push(s, link, f.index, f.offset);
      if (!failure.empty()) co_return failure;
      continue;
    }
    // s->pushed outlives a link, so a receiver that already keeps every file can say "done" on a
    // new link without an "accept" first.
    if (f.t == "done" && s->pushed) {
      const protocol::OnceFrame bye{.t = "bye"};
      (void)co_await link.control(bye);
      succeed(s);
      co_return co_await settle(s, link);
    }
    co_return "once_protocol";
  }
}

asio::awaitable<std::string> OnceManager::push(std::shared_ptr<Session> s, OnceLink& link, std::int64_t index,
                                               std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(s->files.size());
  // An offset equal to the file size is valid: the receiver has all the bytes and lacks only the
  // "end" frame.
  if (index < 0 || index >= n || offset < 0 || offset > s->files[static_cast<std::size_t>(index)].size)
    co_return "once_protocol";
  // Progress restarts from what the receiver holds: with sizes 100 and 50, index 1 and offset 20
  // give 120.
  progress(*s, offset + SizesBefore(*s, index), true);
  for (std::int64_t i = index; i < n; ++i) {
    std::string failure = co_await pushFile(s, link, i, i == index ? offset : 0);
    if (!failure.empty()) co_return failure;
  }
  progress(*s, s->total, true);
  s->pushed = true;
  co_return "";
}

asio::awaitable<std::string> OnceManager::pushFile(std::shared_ptr<Session> s, OnceLink& link,
                                                   std::int64_t index, std::int64_t offset) {
  const protocol::NearbyFile& entry = s->files[static_cast<std::size_t>(index)];
  const OnceFile& source = s->sources[static_cast<std::size_t>(index)];
  Fd in;
  in.fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) co_return "once_source";
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the very file that is read below, even
  // if the path is replaced meanwhile.
  if (::fstat(in.fd, &st) != 0 || st.st_size != entry.size || MtimeNs(st) != source.mtime_ns)
    co_return "once_changed";

  Bytes buf(kChunk);
  crypto::Sha256 sum;
  // The receiver holds the first `offset` bytes: read again only to hash.
  for (std::int64_t at = 0; at < offset;) {
    // For an offset of 300000 this reads 262144 and then 37856 bytes. The digest in "end" thus
    // covers the whole file although only the rest is sent.
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, offset - at));
    const int fd = in.fd;
    std::function<bool()> read = [fd, &buf, k, at] { return ReadFull(fd, MutByteView(buf.data(), k), at); };
    if (!co_await runtime::OffLoad(d_.workers, std::move(read))) co_return "once_changed";
    sum.Update(ByteView(buf.data(), k));
    at += static_cast<std::int64_t>(k);
  }

  const std::int64_t before = SizesBefore(*s, index);
  for (std::int64_t pos = offset;;) {
    // Tested before any read, so an empty file, or one the receiver holds in full, sends just its
    // "end".
    if (pos == entry.size) {
      const crypto::Digest256 digest = sum.Final();
      const protocol::OnceFrame end{
          .t = "end", .index = index, .sha256 = Bytes(digest.begin(), digest.end())};
      if (!(co_await link.control(end)).ok()) co_return "once_dropped";
      co_return "";
    }
    if (s->ctx.Cancelled()) co_return "once_canceled";
    // A "stop" between chunks ends the push at once; nothing else may come.
    OnceLink::Polled p = link.poll();
    if (p.kind == OnceLink::Polled::kClosed) co_return "once_dropped";
    if (p.kind == OnceLink::Polled::kMessage) {
      if (auto stop = link.stopOf(p.message)) co_return stop->code();
      co_return "once_protocol";
    }
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, entry.size - pos));
    const int fd = in.fd;
    // The worker fills buf by reference; the coroutine is suspended until it has finished, so the
    // buffer stays in place. A read that falls short counts as a changed source.
    std::function<bool()> read = [fd, &buf, k, pos] { return ReadFull(fd, MutByteView(buf.data(), k), pos); };
    if (!co_await runtime::OffLoad(d_.workers, std::move(read))) co_return "once_changed";
    const ByteView chunk(buf.data(), k);
    sum.Update(chunk);
    if (!(co_await link.data(chunk)).ok()) co_return "once_dropped";
    pos += static_cast<std::int64_t>(k);
    progress(*s, before + pos, false);
  }
}

// ---- the receiver ----

asio::awaitable<std::string> OnceManager::fetch(std::shared_ptr<Session> s, OnceLink& link) {
  Result<OnceMessage> m = co_await link.next(s->ctx, kShortWait);
  if (!m.ok()) co_return m.error().code();
  if (m->frame.t != "manifest") co_return "once_protocol";
  auto checked = checkManifest(m->frame.files, kOnceManifestLimits);
  if (!checked.ok()) co_return "once_protocol";
  // s->files is empty only until the first manifest is taken. Later links must bring an equal
  // list, or the stored index and offset would point into other files.
  if (s->files.empty()) {
    // The first manifest of the session fixes it; the view shows it.
    std::lock_guard lk(mu_);
    s->files = checked->files;
    s->total = checked->total;
    s->view.files = s->files;
    s->view.total = s->total;
  }
  if (checked->files != s->files) co_return "once_protocol";
  if (!s->accepted) {
    std::string failure = co_await review(s, link);
    if (!failure.empty()) co_return failure;
    s->accepted = true;
  }
  // False when an earlier link broke after the last file was kept; then only "done" and "bye"
  // remain to be exchanged.
  if (s->index < static_cast<std::int64_t>(s->files.size())) {
    std::string failure = co_await pull(s, link);
    if (!failure.empty()) co_return failure;
    // Comes before "done" is sent: the files are all in place by now, whatever becomes of the
    // link.
    succeed(s);
  }
  const protocol::OnceFrame done{.t = "done"};
  if (!(co_await link.control(done)).ok()) co_return "once_dropped";
  Result<OnceMessage> bye = co_await link.next(s->ctx, kShortWait);
  if (!bye.ok()) co_return bye.error().code();
  if (bye->frame.t != "bye") co_return "once_protocol";
  co_return co_await settle(s, link);
}

asio::awaitable<std::string> OnceManager::review(std::shared_ptr<Session> s, OnceLink& link) {
  const auto free = FreeSpace(s->dir);
  // The free space is capped before the cast, since a value above INT64_MAX would turn negative.
  // When it cannot be found out, the check is passed over.
  if (free && static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX)) < s->total + kSpaceMargin)
    co_return "once_space";
  update(s, [](OnceView& v) { v.state = std::string(kReview); });
  // Fixed once for this call, so being woken does not extend it. A new link before the decision
  // starts a new wait.
  const runtime::SteadyTime until = s->ctx.clock().Now() + kReviewWait;
  for (;;) {
    if (s->ctx.Cancelled()) co_return "once_canceled";
    // Looked at before the link, so an answer that is already there counts even if the link has
    // closed in the meantime.
    if (auto answer = s->answers.take()) co_return *answer ? "" : "once_declined";
    OnceLink::Polled p = link.poll();
    if (p.kind == OnceLink::Polled::kClosed) co_return "once_dropped";
    if (p.kind == OnceLink::Polled::kMessage) {
      if (auto stop = link.stopOf(p.message)) co_return stop->code();
      co_return "once_protocol";
    }
    // A wake does not say what happened, so the loop looks at cancellation, answer and link again.
    // False means the deadline has passed.
    Result<bool> woke = co_await s->wake->WaitUntil(s->ctx, until);
    if (!woke.ok()) co_return "once_canceled";
    if (!*woke) co_return "once_timeout";
  }
}

asio::awaitable<std::string> OnceManager::pull(std::shared_ptr<Session> s, OnceLink& link) {
  // The part file and its count survive a broken link, so the sender is asked to go on right after
  // the bytes already written.
  const std::int64_t offset = s->part ? s->part->written : 0;
  d_.log->Debug("one-time pull", {{"index", s->index}, {"offset", offset}});
  const protocol::OnceFrame accept{.t = "accept", .index = s->index, .offset = offset};
  if (!(co_await link.control(accept)).ok()) co_return "once_dropped";
  progress(*s, offset + SizesBefore(*s, s->index), true);
  // pullFile raises s->index itself. On a failure the index and the part stay as they are, ready
  // for another link.
  while (s->index < static_cast<std::int64_t>(s->files.size())) {
    std::string failure = co_await pullFile(s, link);
    if (!failure.empty()) co_return failure;
  }
  co_return "";
}

asio::awaitable<std::string> OnceManager::pullFile(std::shared_ptr<Session> s, OnceLink& link) {
  const protocol::NearbyFile& entry = s->files[static_cast<std::size_t>(s->index)];
  // Empty at the start of each file. A part left from an earlier link is taken up with its
  // descriptor, running hash and count.
  if (!s->part) {
    vumo::Status opened = openPart(*s, entry.name);
    if (!opened.ok()) {
      d_.log->Warn("one-time part file not made", {{"error", opened.error()}});
      co_return "once_write";
    }
  }
  OncePart& part = *s->part;
  const std::int64_t before = SizesBefore(*s, s->index);
  while (part.written < entry.size) {
    Result<OnceMessage> m = co_await link.next(s->ctx, kLongWait);
    if (!m.ok()) co_return m.error().code();
    // An empty piece would bring no progress, and one beyond the end would overrun the listed
    // size: with 90 of 100 bytes written, 11 more are refused.
    if (!m->isData() || m->data.empty() ||
        static_cast<std::int64_t>(m->data.size()) > entry.size - part.written)
      co_return "once_protocol";
    const int fd = part.fd;
    const Bytes& data = m->data;
    // Refers to the data inside m, which lives until this round of the loop ends, after the worker
    // has returned.
    std::function<int()> write = [fd, &data, at = part.written] {
      if (int e = WriteFull(fd, data)) return e;
      // The disk starts on these bytes now rather than at the flush before
      // the file is kept, which then finds little left to write; nothing
      // is waited for here.
      (void)::sync_file_range(fd, at, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
      return 0;
    };
    const int err = co_await runtime::OffLoad(d_.workers, std::move(write));
    if (err == ENOSPC || err == 112) co_return "once_space";
    if (err != 0) co_return "once_write";
    // Hash and count move on only after a successful write, so the offset asked for on a later
    // link covers just bytes that were written.
    part.sum.Update(data);
    part.written += static_cast<std::int64_t>(data.size());
    progress(*s, before + part.written, false);
  }
  // If the link breaks here the hash is still open and written equals the size. The next "accept"
  // then asks for that offset and gets only the "end" again.
  Result<OnceMessage> end = co_await link.next(s->ctx, kLongWait);
  if (!end.ok()) co_return end.error().code();
  if (end->frame.t != "end" || end->frame.index != s->index) co_return "once_protocol";
  const crypto::Digest256 digest = part.sum.Final();
  // A mismatch is not "once_dropped", so exchange ends the session with it instead of dialling
  // again.
  if (end->frame.sha256 != Bytes(digest.begin(), digest.end())) co_return "once_damaged";
  Result<std::string> kept = keepPart(*s, entry.name);
  if (!kept.ok()) {
    d_.log->Warn("one-time file not kept", {{"error", kept.error()}});
    co_return "once_write";
  }
  // Raised only once the file has its final name; a break after this resumes with the next file
  // and a new part.
  s->index += 1;
  // Shows the name really given, which differs from the listed one when that was taken.
  update(s, [&](OnceView& v) { v.received.push_back(BaseOf(*kept)); });
  co_return "";
}

vumo::Status OnceManager::openPart(Session& s, const std::string& name) {
  VUMO_TRY_STATUS(MakeDirs(s.dir, 0755));
  auto clean = SanitizeRelativePath(name);
  if (!clean.ok()) return clean.error();
  // Eight characters of a new job ID go between the cleaned name and the suffix, so parts for
  // equal names do not meet.
  const std::string path = s.dir + "/" + *clean + "." + NewJobID().substr(0, 8) + std::string(kPartSuffix);
  if (!InsideDir(s.dir, path)) return Error("nearby_name");
  // O_EXCL refuses a path that already exists, a symbolic link included, so nothing present is
  // written to. Mode 0600 keeps the unfinished file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  // Set only after the open has succeeded: a failure leaves s.part empty, with nothing to clean
  // up.
  s.part = std::make_unique<OncePart>();
  s.part->path = path;
  s.part->fd = fd;
  return Ok();
}

Result<std::string> OnceManager::keepPart(Session& s, const std::string& name) {
  auto clean = SanitizeRelativePath(name);
  if (!clean.ok()) return clean.error();
  OncePart& part = *s.part;
  // Flushed before the rename, so that the final name does not appear for content that has yet to
  // reach the disk.
  if (::fsync(part.fd) != 0) return SysError("fsync", part.path, errno);
  // The descriptor is marked as gone before the close, so dropPart does not close it a second
  // time, even when this close reports an error.
  const int fd = std::exchange(part.fd, -1);
  if (::close(fd) != 0) return SysError("close", part.path, errno);
  const std::string target = s.dir + "/" + *clean;
  if (!InsideDir(s.dir, target)) return Error("nearby_name");
  // Never onto a name checked a moment before: the rename refuses a taken
  // name and the next number is tried instead.
  std::unique_lock<std::mutex> publishing;
  // Held until the function returns, and thus across the whole search for a free name; without a
  // shared mutex the rename's own refusal has to do.
  if (d_.drop_mu) publishing = std::unique_lock<std::mutex>(*d_.drop_mu);
  const std::string from = part.path;
  auto placed = incoming::renameToFree(
      [&from](const std::string& to) { return incoming::renamePlainNoReplace(from, to); }, target, 1);
  // The part is still recorded here, so dropPart can remove the file after a failed rename.
  if (!placed.ok()) return placed.error();
  s.part.reset();
  return placed;
}

// Gives up an unfinished file. Without a part it does nothing, and a descriptor of -1, left by
// keepPart, is not closed again.
void OnceManager::dropPart(Session& s) {
  if (!s.part) return;
  if (s.part->fd >= 0) ::close(s.part->fd);
  ::unlink(s.part->path.c_str());
  s.part.reset();
}

}  // namespace vumo::app::once
