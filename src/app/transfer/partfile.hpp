#pragma once
// Part files of jobs that are not aimed at a share (a share's part files
// are reached through the share's root). Their names: app/common/partname.hpp.

#include <optional>
#include <string>
#include <string_view>

#include "app/common/partname.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vumo::app::transfer {

// For a job that is not aimed at a share: creates the part file's folder and
// its parents (mode 0755) and opens its part_path with the flags (O_RDWR |
// O_CREAT for a single file, with O_TRUNC for a batch item), mode 0644. A
// symbolic link in the part file's place is refused, never followed.
Result<UniqueFd> createPart(int flags, const Job& job);
// For a job that is not aimed at a share: removes its part_path; errors are
// ignored. Blocks on the disk.
void removePart(const Job& job);

}  // namespace vumo::app::transfer
