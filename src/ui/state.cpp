#include "ui/state.hpp"

#include <chrono>

namespace vumo::ui {

json::Value snapshot(const app::App& app, const std::string& version) {
  const app::Settings settings = app.settings().Get();
  const app::RelayStatus relay = app.relay().Status();
  json::Value v = json::Value::object();
  v["version"] = version;
  v["me"] = json::Value{{"id", app.identity().ID()}, {"name", settings.device_name}};
  v["settings"] = json::ToJson(settings);
  json::Value r = json::Value::object();
  r["status"] = relay.word;
  if (!relay.error.empty()) r["error"] = relay.error;
  r["since"] = std::chrono::duration_cast<std::chrono::milliseconds>(relay.since.time_since_epoch()).count();
  v["relay"] = std::move(r);
  v["server"] = app.server();
  return v;
}

}  // namespace vumo::ui
