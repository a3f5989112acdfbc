/*
 * Maps ByteStream results to the error codes Asio and Beast expect, and holds the read and write
 * coroutines that AnyStream spawns, whose shared pointer keeps the stream alive until they finish.
 */
#include "runtime/any_stream.hpp"

#include <boost/beast/core/error.hpp>

namespace vumo::runtime {

boost::system::error_code AnyStream::ToErrorCode(const IoResult& r) {
  if (r.error) {
    if (r.error->is("canceled")) return boost::asio::error::operation_aborted;
    // A stream's deadline, as Beast reports its own time limits.
    if (r.error->is("deadline_exceeded")) return boost::beast::error::timeout;
    return boost::asio::error::connection_reset;
  }
  // Bytes that arrive together with the end still count as success: 5 bytes with eof set give no
  // error, 0 bytes with eof set give eof.
  if (r.eof && r.bytes == 0) return boost::asio::error::eof;
  return {};
}

boost::asio::awaitable<IoResult> AnyStream::Read(std::shared_ptr<ByteStream> s,
                                                 boost::asio::mutable_buffer b) {
  IoResult r = co_await s->ReadSome(MutByteView(static_cast<std::uint8_t*>(b.data()), b.size()));
  co_return r;
}

boost::asio::awaitable<IoResult> AnyStream::Write(std::shared_ptr<ByteStream> s,
                                                  std::vector<ByteView> parts) {
  IoResult r = co_await s->WriteSome(std::span<const ByteView>(parts));
  co_return r;
}

void teardown(boost::beast::role_type, AnyStream& s, boost::system::error_code& ec) {
  s.close();
  ec = {};
}

}  // namespace vumo::runtime
