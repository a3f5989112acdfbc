#pragma once
// The page a browser shows for an invitation link ("<relay>/i#vumo-invite-…"):
// what to do with the link, in French and in English. The part after "#"
// holds the invitation's secret; browsers never send it, and the page does
// nothing that could pass it on: no script, nothing fetched (its policy
// allows only its own style, by hash), no referrer on its one link.

#include <string>

namespace vumo::relay {

struct InvitePage {
  std::string html;
  std::string content_security_policy;
};

// Built once; the same for every request.
const InvitePage& TheInvitePage();

}  // namespace vumo::relay
