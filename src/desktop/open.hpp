#pragma once
// Opening URLs with the desktop of this process (System(), desktop.hpp):
// the Linux layer, or the recording double when VUMO_DESKTOP_RECORD names a
// file, which then gets the line "open <url>" instead.

#include <string>

#include "base/error.hpp"
#include "desktop/desktop.hpp"

namespace vumo::desktop {

// Opens a URL (or a file or folder path) with the desktop's default handler
// (xdg-open), without waiting for it. "open_failed" when the opener cannot
// be started.
Status OpenURL(const std::string& url);

}  // namespace vumo::desktop
