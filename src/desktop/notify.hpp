#pragma once
// Desktop notifications of the Linux platform layer (notify-send), recorded
// instead of shown when VUMO_DESKTOP_RECORD names a file (see open.hpp).

#include <string>

#include "base/error.hpp"

namespace vumo::desktop {

// Shows a notification without waiting for it. Recorded as
// "notify <title>\t<body>". "notify_failed" when it cannot be shown.
Status Notify(const std::string& title, const std::string& body);

}  // namespace vumo::desktop
