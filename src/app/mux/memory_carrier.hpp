#pragma once
// Two carriers joined in memory, for tests and benchmarks. Each direction
// queues up to `capacity` bytes of messages, after which the writer waits
// for the reader (a message larger than that goes alone). A ping waits until
// the other end's reader has come to it, as a WebSocket pong does.

#include <cstddef>
#include <memory>
#include <utility>

#include "app/mux/carrier.hpp"

namespace vumo::app::mux {

class MemoryCarrier : public MuxCarrier {
 public:
  // Whether this end's reader answers the other end's pings (on by
  // default); off, the other end's pings wait for ever.
  virtual void SetAnswerPings(bool on) = 0;
  // Bytes written by this end that the other end has not read yet.
  virtual std::size_t QueuedBytes() = 0;
  // The largest QueuedBytes seen so far.
  virtual std::size_t PeakQueuedBytes() = 0;
  // Messages written by this end.
  virtual std::size_t MessagesWritten() = 0;
  // Pings of the other end that this end's reader has answered.
  virtual std::size_t PingsAnswered() = 0;
  // Whether this end was asked to reset rather than close in order (a
  // memory carrier has nothing to reset; it only notes it).
  virtual bool Abortive() = 0;
};

inline constexpr std::size_t kMemoryCarrierCapacity = 4u << 20;

std::pair<std::shared_ptr<MemoryCarrier>, std::shared_ptr<MemoryCarrier>> MakeMemoryCarrierPair(
    std::size_t capacity = kMemoryCarrierCapacity);

}  // namespace vumo::app::mux
