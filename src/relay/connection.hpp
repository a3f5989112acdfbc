#pragma once
// The life of one connection, for either kind of stream: HTTP requests in a
// row, update files, and the upgrade to the control channel or a pipe.
// Included by the two files that instantiate it (plain and TLS), so that
// each is compiled on its own; the WebSocket half is in connection_ws.hpp.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <type_traits>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "asio/request_parser.hpp"
#include "relay/server_internal.hpp"

namespace vumo::relay::server {

// A file of the updates folder: a plain name, no dot file, no path.
inline bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// GET of an update file from the updates folder: true when served (or failed
// while sending), false when there is no such file.
template <class Stream>
asio::awaitable<bool> ServeFile(Relay& relay, Stream& stream, const Request& req) {
  if (relay.config.updates_dir.empty() || req.method() != http::verb::get) co_return false;
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < 2 || path[0] != '/' || !ValidFileName(path.substr(1))) co_return false;
  std::string file = relay.config.updates_dir + "/" + std::string(path.substr(1));
  struct Opened {
    std::FILE* f = nullptr;
    std::int64_t size = 0;
  };
  auto opened = co_await OnWorker(relay.workers, [&] {
    Opened o;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return o;
    o.f = std::fopen(file.c_str(), "rb");
    o.size = st.st_size;
    return o;
  });
  if (!opened.f) co_return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(opened.f, &std::fclose);

  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "vumo-relay");
  res.set(http::field::content_type,
          path == "/version.json" ? "application/json" : "application/octet-stream");
  res.set(http::field::cache_control, "no-cache");
  res.content_length(static_cast<std::uint64_t>(opened.size));
  res.keep_alive(req.keep_alive());
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  if (hec) co_return true;
  std::vector<char> chunk(256 * 1024);
  std::int64_t left = opened.size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
    std::size_t got =
        co_await OnWorker(relay.workers, [&] { return std::fread(chunk.data(), 1, want, f.get()); });
    if (got == 0) {
      beast::get_lowest_layer(stream).socket().close();
      co_return true;
    }
    left -= static_cast<std::int64_t>(got);
    res.body().data = chunk.data();
    res.body().size = got;
    res.body().more = left > 0;
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return true;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    (void)ec;
    (void)n;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> WriteRefusal(Stream& stream, const Request& req, const Error& e) {
  auto res = Refuse(req, e);
  res.keep_alive(false);
  beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
  co_await http::async_write(stream, res, kTuple);
}

// A plain connection moved to another I/O context, before its WebSocket
// starts. Should the move fail, the connection stays where it is, which is
// just as correct.
inline beast::tcp_stream Rehome(beast::tcp_stream stream, asio::io_context& home) {
  tcp::socket s = stream.release_socket();
  beast::error_code ec;
  auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return beast::tcp_stream(std::move(s));
  auto fd = s.release(ec);
  if (ec) return beast::tcp_stream(std::move(s));
  tcp::socket moved(home);
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);  // the handshake then fails on the closed socket
  return beast::tcp_stream(std::move(moved));
}

// The accepted upgrade: the WebSocket handshake, then the channel or the
// pipe leg for the rest of the connection's life. Defined in
// connection_ws.hpp and compiled apart for each kind of stream
// (connection_*_ws.cpp): Beast's WebSocket over a stream is as large to
// compile as its HTTP, and one file of both was the build's longest step.
template <class Stream>
asio::awaitable<void> Accepted(Relay& relay, Stream stream, Request req, std::string remote,
                               std::string device, std::optional<LegId> leg, ConnectionSlot slot);

// A WebSocket upgrade: checked like any signed call, then handed to the hub
// or the pipes for the rest of the connection's life.
template <class Stream>
asio::awaitable<void> Upgrade(Relay& relay, Stream stream, Request req, std::string remote,
                              ConnectionSlot slot) {
  std::string_view target(req.target().data(), req.target().size());
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  bool control = path == "/v1/control";
  bool pipe = path.rfind("/v1/pipe/", 0) == 0;
  if ((!control && !pipe) || req.method() != http::verb::get) {
    auto res =
        EmptyResponse(req, control || pipe ? http::status::method_not_allowed : http::status::not_found);
    res.keep_alive(false);
    co_await http::async_write(stream, res, kTuple);
    co_return;
  }
  auto device = relay.Authenticate(req, path);
  if (!device) {
    co_await WriteRefusal(stream, req, device.error());
    co_return;
  }
  std::optional<LegId> leg;
  if (control) {
    if (!relay.hub.AllowConnect(*device)) {
      co_await WriteRefusal(stream, req, Error("too_many_attempts"));
      co_return;
    }
    std::string id = *device;
    (void)co_await OnWorker(relay.workers, [&] { return relay.store->TouchLastSeen(id, NowSeconds()); });
  } else {
    leg = ParsePipePath(path, query, *device);
    if (!leg) {
      co_await WriteRefusal(stream, req, Error("bad_pipe"));
      co_return;
    }
    if (!relay.store->GetCard(leg->other)) {
      co_await WriteRefusal(stream, req, Error("peer_unknown"));
      co_return;
    }
    if (relay.usage.OverQuota(*device, NowSeconds())) {
      co_await WriteRefusal(stream, req, Error("quota_exceeded"));
      co_return;
    }
    if (!relay.usage.TakePipe(*device, relay.config.max_pipes)) {
      co_await WriteRefusal(stream, req, Error("too_many_pipes"));
      co_return;
    }
  }

  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (leg && relay.io && relay.io->size() > 1) {
      // The two legs of a pipe on two threads side by side, the same two
      // for every dial of that pipe: a direction's reading (and unmasking)
      // on one thread overlaps its writing on the other, handed over
      // through the leg's queue with one wake per burst. Measured on one
      // pipe this moves half as much again as both legs on one thread.
      auto moved =
          Rehome(std::move(stream), relay.io->ForKey(PipeHomeKey(*leg), leg->role == "send" ? 0 : 1));
      auto ex = moved.get_executor();
      asio::co_spawn(ex,
                     Accepted(relay, std::move(moved), std::move(req), std::move(remote), *device,
                              std::move(leg), std::move(slot)),
                     LogEscape{&relay.log});
      co_return;
    }
  }
  // A task of its own, so that this one and the request loop end here and
  // what they held (the loop's read buffer and parser, their frames) is let
  // go for the channel's or the pipe's whole life.
  auto ex = stream.get_executor();
  asio::co_spawn(ex,
                 Accepted(relay, std::move(stream), std::move(req), std::move(remote), *device,
                          std::move(leg), std::move(slot)),
                 LogEscape{&relay.log});
}

// The requests of one connection, until it ends or becomes a WebSocket.
template <class Stream>
asio::awaitable<void> Connection(Relay& relay, Stream stream, std::string remote, ConnectionSlot slot) {
  beast::flat_buffer buf;
  for (;;) {
    RequestParser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    (void)n;
    if (ec == http::error::body_limit) {
      Request req = parser.get();
      auto res = ErrorResponse(req, http::status::payload_too_large, "too_large");
      res.keep_alive(false);
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }
    if (ec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await Upgrade(relay, std::move(stream), std::move(req), remote, std::move(slot));
      co_return;
    }
    if (co_await ServeFile(relay, stream, req)) {
      if (!req.keep_alive()) co_return;
      continue;
    }
    Response res = co_await HandleHttp(relay, req, remote);
    bool keep = res.keep_alive();
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    if (wec || !keep) co_return;
  }
}

}  // namespace vumo::relay::server
