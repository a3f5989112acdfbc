/*
 * Forwards both calls to the desktop object that System() returns and hands back its Status
 * unchanged.
 */
#include "desktop/open.hpp"

#include "desktop/notify.hpp"

namespace vumo::desktop {

Status OpenURL(const std::string& url) { return System()->OpenURL(url); }

Status Notify(const std::string& title, const std::string& body) { return System()->Notify(title, body); }

}  // namespace vumo::desktop
