#pragma once
// The state record that GET /api/state answers. This is the part of the
// UI state record that the engine can fill so far: the program's version,
// this device, its settings, the relay's status and the server flag, under
// the keys and in the order of the full record.

#include <string>

#include "app/core/app.hpp"
#include "json/json.hpp"

namespace vumo::ui {

json::Value snapshot(const app::App& app, const std::string& version);

}  // namespace vumo::ui
