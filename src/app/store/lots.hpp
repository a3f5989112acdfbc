#pragma once
// Implicit lots: loose incoming files that arrived close together from one
// device are shown as one cluster, although the sender sent no group.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/store/job.hpp"

namespace vumo::app {

// The largest gap between two files of one lot, in milliseconds of
// creation time; a gap of exactly this much keeps the lot together.
inline constexpr std::int64_t kImplicitLotGapMs = 6000;
inline constexpr std::string_view kImplicitLotPrefix = "auto-";

// Groups the incoming jobs that have neither a group id nor a share id, per
// device, in creation order (ties by id): every run of two or more jobs,
// each created at most kImplicitLotGapMs after the previous one, maps each of
// its job ids to "auto-" followed by the id of the run's first job. Jobs in
// no such run have no entry.
std::unordered_map<std::string, std::string> ImplicitLots(const std::vector<Job>& jobs);
std::unordered_map<std::string, std::string> ImplicitLots(const std::vector<const Job*>& jobs);

// True when id names an implicit lot rather than a group.
bool IsImplicitLot(std::string_view id);

}  // namespace vumo::app
