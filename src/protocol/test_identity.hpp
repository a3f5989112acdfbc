#pragma once
// For tests and test tools: a fresh identity, where going on without one
// makes no sense (making one fails only when the system's random source does).

#include <cstdlib>
#include <utility>

#include "protocol/identity.hpp"

namespace vumo::protocol::testing {

inline Identity MustNewIdentity() {
  auto id = NewIdentity();
  if (!id) std::abort();
  return std::move(*id);
}

}  // namespace vumo::protocol::testing
