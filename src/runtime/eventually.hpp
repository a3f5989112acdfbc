#pragma once
// Polling for tests, for conditions that signal nothing (a file written, a
// counter another thread bumps). Prefer waiting on an event where there is
// one. The bound is generous because the suite runs on loaded machines; it
// only decides how long a failing test takes.

#include <chrono>
#include <thread>
#include <utility>

#include "runtime/testing.hpp"

namespace vumo::runtime::testing {

template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vumo::runtime::testing
