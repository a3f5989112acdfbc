#pragma once
// Desktop actions of the Linux platform layer. With the environment variable
// VUMO_DESKTOP_RECORD naming a file, every action is appended to that file as
// one line instead of being carried out, so tests see what would have been
// shown and nothing is ever opened.

#include <string>

#include "base/error.hpp"

namespace vumo::desktop {

inline constexpr const char* kRecordEnv = "VUMO_DESKTOP_RECORD";

// Opens a URL (or a file or folder path) with the desktop's default handler
// (xdg-open), without waiting for it. Recorded as "open <url>".
// "open_failed" when the opener cannot be started.
Status OpenURL(const std::string& url);

}  // namespace vumo::desktop
