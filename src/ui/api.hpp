#pragma once
// Bodies of the local API's routes that the program itself calls: the serving
// instance reads them, a second launch writes them when it hands its work over.

#include <string>
#include <vector>

#include "json/json.hpp"

namespace vumo::ui {

// POST /api/stage: the paths to offer for sending.
struct StageRequest {
  std::vector<std::string> paths;
};
VUMO_JSON_FIELDS(StageRequest, json::F("paths", &R::paths))

// Its answer: the staged set's id.
struct StageAnswer {
  std::string id;
};
VUMO_JSON_FIELDS(StageAnswer, json::F("id", &R::id))

// POST /api/focus: bring the page forward, at this query.
struct FocusRequest {
  std::string query;
};
VUMO_JSON_FIELDS(FocusRequest, json::F("query", &R::query))

// Its answer when no browser could be shown (otherwise 204 without a body):
// an address with a fresh launch code for the user to open by hand.
struct FocusAnswer {
  std::string url;
};
VUMO_JSON_FIELDS(FocusAnswer, json::F("url", &R::url))

}  // namespace vumo::ui
