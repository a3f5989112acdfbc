#pragma once
// Resume checkpoints: the running SHA-256 of a part file saved with the job
// at some offsets, so that a resumed transfer re-reads only what lies after
// the last usable one. The sender hashes its source the same way.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/store/job.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/resumable_hash.hpp"

namespace vumo::app::transfer {

// The receiver records a checkpoint every 64 MiB and at each interruption.
inline constexpr std::int64_t kCheckpointEvery = 64 << 20;
inline constexpr std::size_t kMaxCheckpoints = 4;

// The hash's saved state; none when it cannot be saved.
std::optional<Bytes> marshalHash(const crypto::ResumableSha256& hash);

// The list after recording a checkpoint at `written`: only offsets that are
// a multiple of 262,144 are recorded; the entries below `written` are kept,
// the new one follows, and only the last 4 stay. Without a state the list
// is returned as it was.
std::vector<HashCheckpoint> recordCheckpoint(std::vector<HashCheckpoint> list, std::int64_t written,
                                             const std::optional<Bytes>& state);

// The SHA-256 of bytes 0 to offset − 1 of the open file `fd`: from the last
// checkpoint at or below the offset whose state restores (one that does not,
// or that claims another length than its offset, is passed over), else from
// byte 0, reading the rest with positioned reads. A read error or a file
// shorter than the offset is returned as the error. Blocks on the disk.
Result<crypto::ResumableSha256> restoreHash(const std::vector<HashCheckpoint>& checkpoints,
                                            std::int64_t offset, int fd);

}  // namespace vumo::app::transfer
