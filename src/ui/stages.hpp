#pragma once
// Staging of paths handed over from outside the page (a second launch, or the
// serving process's own command line) until the user picks where they go.
// Stage requests that arrive within half a second of each other join one
// stage: the pending one, which closes 500 ms after its latest join.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace vumo::ui {

inline constexpr runtime::Duration kStageWindow = std::chrono::milliseconds(500);
// A closed stage is dropped when a later stage closes more than this after it.
inline constexpr runtime::Duration kStageLife = std::chrono::hours(1);

// The name a staged path is listed under: its last element, trailing "/"
// left aside ("/home/me/Trip/" is "Trip"); "/" itself for the root.
std::string StagedName(std::string_view path);

class Stages {
 public:
  explicit Stages(runtime::Clock& clock);
  ~Stages();
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  struct Joined {
    std::string id;
    // Set once, when the stage closes.
    std::shared_ptr<runtime::Event> done;
  };
  // Adds the paths not yet in the pending stage (exact text), in order,
  // making the pending stage when there is none, and restarts its window.
  Joined joinPending(const std::vector<std::string>& paths);

  // Whether a stage is collecting paths.
  bool collecting() const;

  // Drops a closed stage; false when there is none of that id.
  bool Remove(const std::string& id);

  // The paths of a closed stage, in order of arrival.
  std::optional<std::vector<std::string>> Get(const std::string& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vumo::ui
