#pragma once
// Helpers shared by the files of the invitation store.

#include <algorithm>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "seal/invite.hpp"

namespace vumo::app::invites::detail {

inline std::optional<seal::InviteSecret> SecretOf(const Bytes& b) {
  seal::InviteSecret s;
  if (b.size() != s.size()) return std::nullopt;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

inline Bytes BytesOf(const seal::InviteSecret& s) { return Bytes(s.begin(), s.end()); }

}  // namespace vumo::app::invites::detail
