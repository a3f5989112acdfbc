#pragma once
// Desktop notifications with the desktop of this process (notify-send),
// recorded as "notify <title>\t<body>" by the double (see open.hpp).

#include <string>

#include "base/error.hpp"

namespace vumo::desktop {

// Shows a notification without waiting for it. "notify_failed" when it
// cannot be shown.
Status Notify(const std::string& title, const std::string& body);

}  // namespace vumo::desktop
