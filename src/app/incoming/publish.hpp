#pragma once
// Publishing a verified part file under its final name, for files received
// into the download folder and into a share alike. An identical file already
// there is reused; otherwise the file takes the first free name of the final
// name and its numbered variants. The rename itself never replaces anything:
// a name that another process takes between the choice and the rename makes
// the publication move on to the next number, so nothing is ever overwritten.
// Every publication holds the application's drop lock from the twin search
// to the rename. Blocking: call off the I/O threads.

#include <mutex>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/services.hpp"
#include "app/store/job.hpp"
#include "base/error.hpp"

namespace vumo::app::incoming {

// The part path without its suffix "." + the id's first 8 characters +
// ".vumopart", when it has that suffix.
std::string StripPartSuffix(std::string_view part_path, std::string_view transfer_id);

// rename(2) that never replaces: renameat2 with RENAME_NOREPLACE, or where
// the file system has no such flag a hard link and an unlink. 0 or an errno
// value (EEXIST for a taken name).
int renamePlainNoReplace(const std::string& from, const std::string& to);

// Renames with rename(to) to the first name of target, numbered first,
// first + 1, ... that rename does not find taken (EEXIST); other errors end
// the search. rename returns 0 or an errno value and must never replace.
Result<std::string> renameToFree(const std::function<int(const std::string& to)>& rename,
                                 const std::string& target, int first);

// Publishes the job's part file, under drop_mu. A job without a share id:
// the final path is part_path less its suffix; an identical regular file
// there or at "name (1)" ... "name (1999)" (up to the first gap) is reused
// and the part file removed; otherwise the part file is renamed to the
// first free one of the final path and "name (1)", "name (2)", ... A share
// job: the same inside the share's root, with the leading "." of the hidden
// part file's name dropped and variants numbered from 2, and the job's
// modification time (if any) set on the published file. The result is the
// absolute path of the file (for a share, inside its folder as registered
// now). Errors: shareRoot's, a part path without the job's suffix, or the
// file system's.
Result<std::string> publishPart(std::mutex& drop_mu, const ShareStore& shares, const Job& job);
Result<std::string> publishPart(App& app, const Job& job);

}  // namespace vumo::app::incoming
