// Request framing the relay must survive from any client: a chunked body
// whose trailer holds a field longer than the HTTP library's field store.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "fixture.hpp"

namespace vumo::relay::testing {
namespace {

class RelayFramingTest : public RelayFixture {};

TEST_F(RelayFramingTest, AnOversizedTrailerFieldEndsAtMostItsConnection) {
  StartRelay();
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())});
  const std::string body = "{}";
  const std::string request =
      "POST /v1/register HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::to_string(body.size()) + "\r\n" + body + "\r\n0\r\nX-Pad: " + std::string(65534, 'a') + "\r\n\r\n";
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(request), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Whatever the answer, the connection ends with it (or without one).
  std::string got;
  asio::read(sock, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The relay still serves.
  auto info = Http("127.0.0.1", port(), "GET", "/v1/info");
  EXPECT_EQ(info.status, 200) << info.error;
}

}  // namespace
}  // namespace vumo::relay::testing
