#pragma once
// A byte stream that a WebSocket can run over when it is not a socket: a
// stream of a multiplexed link, or an in-memory pipe in tests. Wrap one in
// an AnyStream (any_stream.hpp) to use it with Beast.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::runtime {

struct IoResult {
  std::size_t bytes = 0;
  bool eof = false;            // the other side finished sending
  std::optional<Error> error;  // the stream failed or was closed
};

// One read and one write may be pending at the same time, from different
// tasks; never two reads or two writes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf (not empty); or eof; or an error.
  virtual boost::asio::awaitable<IoResult> ReadSome(MutByteView buf) = 0;
  // Writes at least one byte of the parts, in order (not all empty); or an
  // error. Taking the parts together lets a stream send a header and its
  // payload as one unit.
  virtual boost::asio::awaitable<IoResult> WriteSome(std::span<const ByteView> parts) = 0;
  // Ends the stream at once, from any thread: pending and later operations
  // fail, and the other side reads eof.
  virtual void Close() = 0;
};

// Two connected in-memory ends; each direction buffers up to `capacity`
// bytes, after which a writer waits for the reader.
std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> MakeMemoryPipe(
    std::size_t capacity = 64 * 1024);

}  // namespace vumo::runtime
