/*
 * Builds and reads back the running SHA-256 of a part file. recordCheckpoint returns a new list
 * with a saved state added; restoreHash walks such a list from its end, takes the first state it
 * can use and hashes the bytes after it from the file. Nothing is kept here between calls, so the
 * caller stores the returned list.
 */
#include "app/transfer/checkpoint.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/transfer/protocol.hpp"
#include "base/fsutil.hpp"

namespace vumo::app::transfer {

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

}  // namespace

std::optional<Bytes> marshalHash(const crypto::ResumableSha256& hash) { return hash.Marshal(); }

std::vector<HashCheckpoint> recordCheckpoint(std::vector<HashCheckpoint> list, std::int64_t written,
                                             const std::optional<Bytes>& state) {
  if (!state || written < 0 || written % static_cast<std::int64_t>(kChunkSize) != 0) return list;
  std::vector<HashCheckpoint> out;
  out.reserve(list.size() + 1);
  for (auto& cp : list) {
    // An entry at `written` itself goes too, so recording one position twice leaves one entry.
    if (cp.offset < written) out.push_back(std::move(cp));
  }
  out.push_back(HashCheckpoint{written, *state});
  // The front is the lowest offset: after 64, 128, 192 and 256 MiB, recording 320 drops 64.
  if (out.size() > kMaxCheckpoints) out.erase(out.begin(), out.end() - kMaxCheckpoints);
  return out;
}

Result<crypto::ResumableSha256> restoreHash(const std::vector<HashCheckpoint>& checkpoints,
                                            std::int64_t offset, int fd) {
  crypto::ResumableSha256 hash;
  std::int64_t pos = 0;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    if (it->offset > offset || it->offset < 0) continue;
    auto restored = crypto::ResumableSha256::Restore(it->state);
    // A state that restores but stands for another length belongs to some
    // other position; it would give a wrong digest.
    if (!restored || restored->Size() != static_cast<std::uint64_t>(it->offset)) continue;
    hash = std::move(*restored);
    pos = it->offset;
    break;
  }
  if (pos >= offset) return hash;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
  while (pos < offset) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(offset - pos, kReadPiece));
    // pread leaves the descriptor's own file position alone, and `pos` moves only by what was
    // read, so short reads simply continue.
    ssize_t n = ::pread(fd, buf.get(), want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("pread", "part file", errno);
    }
    if (n == 0) return Error("io_error", "part file shorter than the resume offset");
    hash.Update(ByteView(buf.get(), static_cast<std::size_t>(n)));
    pos += n;
  }
  return hash;
}

}  // namespace vumo::app::transfer
