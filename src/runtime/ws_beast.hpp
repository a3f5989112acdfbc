#pragma once
// WsConn over Beast: the client handshake on a connected transport and the
// server-side upgrade of a request already read from a stream, over TCP,
// TLS or an AnyStream (a multiplexed stream, an in-memory pipe), and an
// in-memory pair for tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>

#include "runtime/any_stream.hpp"
#include "runtime/link_tls.hpp"
#include "runtime/ws_conn.hpp"
#include "runtime/ws_dial.hpp"

namespace vumo::runtime {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Beast's write buffer: a whole 256 KiB frame (plus its header) leaves in
// one write, masked or not.
inline constexpr std::size_t kWsWriteBufferBytes = 256 * 1024 + 4096;

// The client handshake over a connected stream (for TLS, after the TLS
// handshake). `host` is the Host header's value, `target` the request path.
// With a TlsStream the caller keeps its ssl::context alive as long as the
// connection (DialWebSocket does this itself).
boost::asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, boost::beast::tcp_stream stream,
                                                       std::string host, std::string target,
                                                       WsClientOptions options = {});
boost::asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, TlsStream stream, std::string host,
                                                       std::string target, WsClientOptions options = {});
boost::asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, AnyStream stream, std::string host,
                                                       std::string target, WsClientOptions options = {});
boost::asio::awaitable<WsDialResult> WsClientHandshake(const Context& ctx, LinkTlsStream stream,
                                                       std::string host, std::string target,
                                                       WsClientOptions options = {});

// The server side: answers the upgrade request read from the stream and
// returns the connection.
boost::asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, boost::beast::tcp_stream stream,
                                                   const HttpRequest& request,
                                                   std::size_t read_limit = kDefaultReadLimit);
boost::asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, TlsStream stream,
                                                   const HttpRequest& request,
                                                   std::size_t read_limit = kDefaultReadLimit);
boost::asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, AnyStream stream,
                                                   const HttpRequest& request,
                                                   std::size_t read_limit = kDefaultReadLimit);
boost::asio::awaitable<Result<WsConnPtr>> WsAccept(const Context& ctx, LinkTlsStream stream,
                                                   const HttpRequest& request,
                                                   std::size_t read_limit = kDefaultReadLimit);

// Two WebSocket ends joined by an in-memory pipe: first the client, then the
// server. Every frame really goes through Beast, so close codes, pings and
// read limits behave as over a socket.
boost::asio::awaitable<Result<std::pair<WsConnPtr, WsConnPtr>>> MakeWsPair(const Context& ctx,
                                                                           std::size_t pipe_capacity = 64 *
                                                                                                       1024);

}  // namespace vumo::runtime
