#pragma once
// Automatic enrolment: a device that the relay does not know yet registers
// without the user, with the invitation secret queued by AcceptInvite, or on
// its own when the relay's registration policy is "open". Every other policy
// or refusal leaves registration to the user (enrollManual), and is looked
// at again every hour.
//
// The loop tries at once, then, while an attempt cannot complete, after 2,
// 4, 8, 16, 32 and then every 60 s; after a settled attempt it waits an hour.
// A wake (an invitation queued) runs the next attempt at once and starts the
// back-off again from 2 s.
//
// The flags and the wake belong to the application object, which reads them
// for the interface (App::EnrollAuto, App::EnrollStatus); no lock is held
// across a relay call.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/common/bus.hpp"
#include "app/core/services.hpp"
#include "app/net/relay_http.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::invites {

struct EnrollTiming {
  runtime::Duration first = std::chrono::seconds(2);  // also the delay after a wake
  runtime::Duration max = std::chrono::seconds(60);
  runtime::Duration settled = std::chrono::hours(1);
};

// The neighbours of the loop. The pointers must outlive it.
struct EnrollDeps {
  SettingsStore* settings = nullptr;
  Invites* invites = nullptr;
  Bus* bus = nullptr;
  applog::Logger* log = nullptr;
  // Settings and invitation writes; none: on the loop's task.
  runtime::WorkerPool* workers = nullptr;
  runtime::WakeSignal* wake = nullptr;
  std::atomic<bool>* manual = nullptr;
  std::atomic<bool>* offline = nullptr;
  // The relay's description at a server URL (only "open" matters here).
  std::function<boost::asio::awaitable<net::RelayInfoResult>(const runtime::Context&, std::string server_url)>
      info;
  // Registration with a join key (empty for open registration).
  std::function<boost::asio::awaitable<Status>(const runtime::Context&, std::string server_url,
                                               std::string device_name, std::string join_key)>
      reg;
  // Ends the relay client's wait in "setup".
  std::function<void()> reconnect;
  // Told, after every attempt, the failure that kept it from the relay, or
  // none when it got through (the interface shows why it is offline).
  // May be empty.
  std::function<void(std::optional<Error>)> noted;
  EnrollTiming timing;
};

// The application object's flags, wake, stores and relay client.
EnrollDeps EnrollDepsFromApp(App& app);

// The loop, until ctx ends; its waits run on ctx's clock.
boost::asio::awaitable<void> AutoEnroll(EnrollDeps d, runtime::Context ctx);
// AutoEnroll over the application object, for Wiring.
boost::asio::awaitable<void> AutoEnrollApp(App& app, runtime::Context ctx);

// One attempt: true when it is settled (registered, or left to the user),
// false when it must be retried soon.
boost::asio::awaitable<bool> enrollOnce(const EnrollDeps& d, const runtime::Context& ctx);

// The next attempt runs at once, its back-off started again: the user asked
// to retry now, or changed the relay address (new_address), for which an
// earlier refusal or failure no longer holds.
void RetryEnrollNow(App& app, bool new_address);

// An invitation link or code from the user ("invite_code_invalid"). A
// registered device registers with it at once and reconnects; otherwise the
// secret is queued for the enrolment loop, which is woken.
boost::asio::awaitable<Status> AcceptInvite(App& app, runtime::Context ctx, std::string code);

}  // namespace vumo::app::invites
