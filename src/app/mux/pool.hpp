#pragma once
// The process-wide pool of 64 KiB receive buffers: every received data
// payload is copied into one, and the buffer goes back as soon as its bytes
// have been read or dropped, so steady traffic allocates nothing per frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/mux/frame.hpp"

namespace vumo::app::mux {

class PieceBuffer {
 public:
  PieceBuffer() = default;
  explicit PieceBuffer(std::unique_ptr<std::uint8_t[]> p) : p_(std::move(p)) {}
  std::uint8_t* data() const { return p_.get(); }
  static constexpr std::size_t size() { return kPieceBytes; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class RecvPool;
  std::unique_ptr<std::uint8_t[]> p_;
};

class RecvPool {
 public:
  // Idle buffers kept for reuse; beyond this a returned buffer is freed, so a
  // burst does not pin its peak for the life of the process.
  static constexpr std::size_t kKeepIdle = 256;

  static RecvPool& Shared();

  // An idle buffer, or a new one when none is idle. Its bytes are not
  // cleared.
  PieceBuffer Take();
  void Give(PieceBuffer b);

  std::size_t idle();
  // Buffers made since the pool began (for tests and benchmarks).
  std::size_t made();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
  std::size_t made_ = 0;
};

}  // namespace vumo::app::mux
