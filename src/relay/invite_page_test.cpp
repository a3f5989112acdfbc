/*
 * Checks the finished invitation page as plain text, without a browser. The first test looks for
 * markup that could load or run something and for the policy directives that forbid it, the second
 * recomputes the style's hash from the page itself, and the third checks the instructions in each
 * language section. All of them read the same object from TheInvitePage.
 */
#include "relay/invite_page.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"

namespace vumo::relay {
namespace {

TEST(InvitePageTest, ThePageLoadsNothingAndRunsNothing) {
  const InvitePage& page = TheInvitePage();
  // Nothing that could run or fetch: no script, no frame, no form, no
  // handler, no element with a source, and a policy that allows none of it.
  for (const char* banned :
       {"<script", "<iframe", "<form", "<img", "<link", "<object", "<embed", "src=", "javascript:", "url("}) {
    EXPECT_EQ(page.html.find(banned), std::string::npos) << banned;
  }
  // Looks for event handler attributes such as onclick= in either case. Excluding ">" keeps the
  // match inside one tag, so ordinary words beginning with "on" in the text do not count.
  EXPECT_FALSE(std::regex_search(page.html, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_TRUE(page.content_security_policy.starts_with("default-src 'none'; "))
      << page.content_security_policy;
  for (const char* directive : {"base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(page.content_security_policy.find(directive), std::string::npos) << directive;
  }
  // Its one link leaves without a referrer.
  EXPECT_NE(page.html.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  std::smatch link;
  // An assertion rather than an expectation, since link[1] below has an address to compare only
  // when the pattern matched.
  ASSERT_TRUE(std::regex_search(page.html, link, std::regex(R"re(<a href="([^"]+)" rel="noreferrer">)re")));
  EXPECT_EQ(link[1], "https://vumo.example/download");
}

TEST(InvitePageTest, ItsOneStyleIsTheOneThePolicyAllows) {
  const InvitePage& page = TheInvitePage();
  const std::size_t open = page.html.find("<style>");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = page.html.find("</style>", open);
  ASSERT_NE(close, std::string::npos);
  // Starting one past the first tag keeps the search from finding that same tag again.
  EXPECT_EQ(page.html.find("<style", open + 1), std::string::npos) << "a second style";
  EXPECT_EQ(page.html.find("style="), std::string::npos) << "an inline style attribute";
  // 7 is the length of "<style>": with the tag at 100 and the closing tag at 150, this takes the
  // 43 bytes from 107 on, which are the ones a browser would hash.
  const std::string style = page.html.substr(open + 7, close - open - 7);
  const crypto::Digest256 d = crypto::Sha256Digest(std::string_view(style));
  const std::string want = "style-src 'sha256-" + crypto::Base64Encode(ByteView(d.data(), d.size())) + "'";
  EXPECT_NE(page.content_security_policy.find(want), std::string::npos) << page.content_security_policy;
}

TEST(InvitePageTest, ItTellsTheVisitorWhatToDoInFrenchAndEnglish) {
  const std::string& html = TheInvitePage().html;
  const std::size_t fr = html.find("<section lang=\"fr\">");
  const std::size_t en = html.find("<section lang=\"en\">");
  ASSERT_NE(fr, std::string::npos);
  ASSERT_NE(en, std::string::npos);
  // Relies on the French section coming first: it ends where the English one starts, so words from
  // one language cannot satisfy the other's checks.
  const std::string french = html.substr(fr, en - fr);
  const std::string english = html.substr(en);
  // The controls by the names the devices' page gives them.
  for (const char* words : {"Ouvrez Vumo", "«\u00a0Ajouter un appareil\u00a0»", "«\u00a0Avec un code\u00a0»",
                            "«\u00a0Saisir un code\u00a0»", "Collez-y ce lien", "Installez-le"}) {
    EXPECT_NE(french.find(words), std::string::npos) << words;
  }
  for (const char* words : {"Open Vumo", "\"Link a device\"", "\"With a code\"", "\"Enter a code\"",
                            "Paste this whole link", "Install it"}) {
    EXPECT_NE(english.find(words), std::string::npos) << words;
  }
}

}  // namespace
}  // namespace vumo::relay
