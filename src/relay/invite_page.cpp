/*
 * Builds a static bilingual web page and the Content-Security-Policy sent with it. Page puts the
 * style, the install link and the text together through Joined, while Policy hashes the same style
 * constant, so page and policy agree as long as both use kStyle unchanged. TheInvitePage runs both
 * on its first call and hands out that one result afterwards.
 */
#include "relay/invite_page.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"

namespace vumo::relay {
namespace {

// The publisher's download page, as the devices' own page names it.
constexpr const char* kInstallURL = "https://vumo.example/download";

// The names of the controls are those the devices' page shows.
constexpr const char* kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:0 auto;padding:24px 16px;"
    "color:#15171a;background:#f5f2e9}"
    "section{background:#fff;border:1px solid #dcd6c6;border-radius:12px;padding:4px 18px;margin:0 0 16px}"
    "h1{font-size:21px}ol{padding-left:1.3em}a{color:#8a4b00}.note{color:#5c5e63;font-size:14px}"
    "@media (prefers-color-scheme:dark){body{color:#f5f2e9;background:#0f1218}"
    "section{background:#181c24;border-color:#2f3542}a{color:#f5a524}.note{color:#a7a9ad}}";

// The page's text from its pieces, appended into one string sized once.
std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  // A first pass over the views adds up their lengths, so the appends below fit the reserved space
  // without reallocating.
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

std::string Page() {
  // Only the opening tag: each language section adds its own link text and the closing tag. It is
  // a named local because the list below holds views into it, which must stay valid until Joined
  // has copied them.
  const std::string install = Joined({"<a href=\"", kInstallURL, "\" rel=\"noreferrer\">"});
  return Joined({
      "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>Invitation Vumo</title>\n<style>",
      kStyle,
      "</style>\n</head>\n<body>\n"
      "<section lang=\"fr\">\n<h1>Invitation Vumo</h1>\n"
      "<p>On vous invite à relier un appareil avec Vumo. Pour utiliser cette invitation :</p>\n<ol>\n"
      "<li>Ouvrez Vumo sur votre appareil.</li>\n"
      "<li>Choisissez «\u00a0Ajouter un appareil\u00a0», puis «\u00a0Avec un code\u00a0» et "
      "l'onglet «\u00a0Saisir un code\u00a0».</li>\n"
      "<li>Collez-y ce lien entier, copié depuis la barre d'adresse.</li>\n</ol>\n"
      "<p>Pas encore de Vumo ? ",
      install,
      "Installez-le</a> d'abord, puis suivez ces étapes.</p>\n"
      "<p class=\"note\">Gardez ce lien pour vous : il permet à qui le détient d'utiliser votre "
      "invitation.</p>\n</section>\n"
      "<section lang=\"en\">\n<h1>Vumo invitation</h1>\n"
      "<p>You are invited to link a device with Vumo. To use this invitation:</p>\n<ol>\n"
      "<li>Open Vumo on your device.</li>\n"
      "<li>Choose \"Link a device\", then \"With a code\" and the \"Enter a code\" tab.</li>\n"
      "<li>Paste this whole link there, copied from the address bar.</li>\n</ol>\n"
      "<p>No Vumo yet? ",
      install,
      "Install it</a> first, then follow these steps.</p>\n"
      "<p class=\"note\">Keep this link to yourself: whoever holds it can use your invitation.</p>\n"
      "</section>\n</body>\n</html>\n",
  });
}

std::string Policy() {
  // The browser hashes the exact bytes between the style tags, so Page must add nothing around
  // kStyle there, not even a newline, or the style would be refused.
  const crypto::Digest256 style = crypto::Sha256Digest(std::string_view(kStyle));
  // The last three directives do not fall back to default-src, so each has to be set to 'none' by
  // name.
  return "default-src 'none'; style-src 'sha256-" +
         crypto::Base64Encode(ByteView(style.data(), style.size())) +
         "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

const InvitePage& TheInvitePage() {
  // Initialised once even when several threads make the first call together; the reference stays
  // valid until the program's static objects are destroyed.
  static const InvitePage page{Page(), Policy()};
  return page;
}

}  // namespace vumo::relay
