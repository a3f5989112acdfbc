/*
 * Supplies a direct route that never yields a connection: both yes-or-no questions are answered
 * false and skip does nothing, while the two awaitable steps, if run all the same, finish at once
 * with a null connection, an empty path and "failed".
 */
#include "app/pipe/route.hpp"

#include "app/pipe/reasons.hpp"

namespace vumo::app::pipe {
namespace {

namespace asio = boost::asio;

class NoRoute final : public DirectRoute {
 public:
  bool muxUsable(const std::string&) override { return false; }
  asio::awaitable<DirectPick> muxPipe(runtime::Context, std::string, std::string, std::string) override {
    co_return DirectPick{nullptr, "", std::string(kWhyFailed)};
  }
  bool targetOk(const std::string&, std::string_view) override { return false; }
  void skip(const std::string&, std::string_view) override {}
  asio::awaitable<AttemptEnd> attempt(runtime::Context, std::string, std::string, std::string,
                                      std::string) override {
    co_return AttemptEnd{nullptr, "", std::string(kWhyFailed), false};
  }
};

}  // namespace

std::shared_ptr<DirectRoute> NoDirectRoute() { return std::make_shared<NoRoute>(); }

}  // namespace vumo::app::pipe
