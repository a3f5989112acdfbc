// Data pipes that tests put between a device and its real pipes: the
// program's pipes with each opened connection handed to the test first
// (which wraps it, typically in a ForwardingConn of its own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/services.hpp"
#include "runtime/ws_conn.hpp"
#include "runtime/ws_forwarding.hpp"

namespace vumo::app::testing {

using runtime::testing::ForwardingConn;

// Each connection opened by openPipePath goes through `paths`, each opened
// by openJobPipePath through `job_paths` (none: as it is), which returns
// the connection the device gets.
class WrappedPipes final : public app::Pipes {
 public:
  using Wrap = std::function<runtime::WsConnPtr(runtime::WsConnPtr)>;
  WrappedPipes(std::shared_ptr<app::Pipes> inner, Wrap paths, Wrap job_paths)
      : inner_(std::move(inner)), paths_(std::move(paths)), job_paths_(std::move(job_paths)) {}

  boost::asio::awaitable<Result<app::OpenedPipe>> openPipePath(runtime::Context ctx, std::string pipe_id,
                                                               std::string device_id, std::string role,
                                                               bool stream) override {
    Result<app::OpenedPipe> opened = co_await inner_->openPipePath(
        std::move(ctx), std::move(pipe_id), std::move(device_id), std::move(role), stream);
    if (opened && paths_) opened->conn = paths_(opened->conn);
    co_return opened;
  }
  boost::asio::awaitable<Result<app::OpenedPipe>> openJobPipePath(runtime::Context ctx, std::string device_id,
                                                                  std::string role, app::Job job) override {
    Result<app::OpenedPipe> opened = co_await inner_->openJobPipePath(std::move(ctx), std::move(device_id),
                                                                      std::move(role), std::move(job));
    if (opened && job_paths_) opened->conn = job_paths_(opened->conn);
    co_return opened;
  }
  bool directViable(const std::string& device_id) override { return inner_->directViable(device_id); }

 private:
  std::shared_ptr<app::Pipes> inner_;
  Wrap paths_;
  Wrap job_paths_;
};

}  // namespace vumo::app::testing
