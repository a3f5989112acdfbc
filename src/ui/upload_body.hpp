#pragma once
// The engine's upload reader over a request's raw body, for the routes that
// take a file from the page (sends to a linked device, the nearby spool).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "app/engine/engine.hpp"
#include "runtime/context.hpp"
#include "ui/http.hpp"

namespace vumo::ui {

class UploadBody final : public app::BodyReader {
 public:
  UploadBody(ui::BodyReader& body, runtime::Context ctx) : body_(body), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    Result<std::size_t> n = co_await body_.Read(ctx_, buf);
    co_return n;
  }

 private:
  ui::BodyReader& body_;
  runtime::Context ctx_;
};

}  // namespace vumo::ui
