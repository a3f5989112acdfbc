/*
 * Sorts loose incoming jobs by time within each device and cuts the list where the gap grows too
 * wide. The overload taking jobs by value collects pointers and hands them to the pointer
 * overload, which does the work.
 */
#include "app/store/lots.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace vumo::app {

std::unordered_map<std::string, std::string> ImplicitLots(const std::vector<Job>& jobs) {
  std::vector<const Job*> all;
  all.reserve(jobs.size());
  for (const Job& j : jobs) all.push_back(&j);
  return ImplicitLots(all);
}

std::unordered_map<std::string, std::string> ImplicitLots(const std::vector<const Job*>& jobs) {
  struct Ref {
    std::int64_t created_at;
    const std::string* id;
  };
  // Keys and id pointers refer into the caller's jobs rather than copying strings, so the jobs
  // must stay unchanged until the function returns.
  std::map<std::string_view, std::vector<Ref>> per_device;
  for (const Job* job : jobs) {
    const Job& j = *job;
    if (j.direction != kDirectionIn || !j.group_id.empty() || !j.share_id.empty()) continue;
    per_device[j.vumo_id].push_back({j.created_at, &j.id});
  }
  std::unordered_map<std::string, std::string> lots;
  for (auto& [device, refs] : per_device) {
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return *a.id < *b.id;
    });
    std::size_t start = 0;
    // The index runs one past the end so that the last run is closed too. Times 0, 5000, 11000 and
    // 20000 have gaps of 5000, 6000 and 9000: the first three share a lot, and the fourth, a run
    // of one, gets no entry.
    for (std::size_t i = 1; i <= refs.size(); ++i) {
      // Sorted ascending, so the difference is non-negative; taken unsigned
      // so that times from a damaged file cannot overflow it.
      bool ends = i == refs.size() || static_cast<std::uint64_t>(refs[i].created_at) -
                                              static_cast<std::uint64_t>(refs[i - 1].created_at) >
                                          static_cast<std::uint64_t>(kImplicitLotGapMs);
      if (!ends) continue;
      if (i - start >= 2) {
        std::string lot = std::string(kImplicitLotPrefix) + *refs[start].id;
        for (std::size_t k = start; k < i; ++k) lots[*refs[k].id] = lot;
      }
      start = i;
    }
  }
  return lots;
}

bool IsImplicitLot(std::string_view id) { return id.starts_with(kImplicitLotPrefix); }

}  // namespace vumo::app
