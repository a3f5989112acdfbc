#include "app/mux/pool.hpp"

namespace vumo::app::mux {

RecvPool& RecvPool::Shared() {
  static RecvPool* pool = new RecvPool();  // never destroyed: streams may outlive static teardown
  return *pool;
}

PieceBuffer RecvPool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      PieceBuffer b(std::move(idle_.back()));
      idle_.pop_back();
      return b;
    }
    ++made_;
  }
  // Default-initialised: a fresh buffer is not zero-filled.
  return PieceBuffer(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kPieceBytes]));
}

void RecvPool::Give(PieceBuffer b) {
  if (!b) return;
  std::lock_guard lk(mu_);
  if (idle_.size() < kKeepIdle) idle_.push_back(std::move(b.p_));
}

std::size_t RecvPool::idle() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::size_t RecvPool::made() {
  std::lock_guard lk(mu_);
  return made_;
}

}  // namespace vumo::app::mux
