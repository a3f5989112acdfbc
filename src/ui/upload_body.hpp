#pragma once
// The raw body of an upload request as the outgoing queue reads it.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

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
