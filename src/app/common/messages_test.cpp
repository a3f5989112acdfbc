/*
 * Pins the table's wording, the choice of language, the filling in of names and the reading of the
 * browser header. The expected texts are a second, independent copy of the table, so a change of
 * wording has to be made in both places. The other tests use a few of those texts or plain strings
 * and share no state.
 */
#include "app/common/messages.hpp"

#include <gtest/gtest.h>

namespace vumo::app {
namespace {

// Accented letters are written as UTF-8 bytes so that the check does not
// depend on how this file or the table's file is encoded.
TEST(MessagesTest, TextsAreExact) {
  struct Row {
    const char* key;
    const char* fr;
    const char* en;
  };
  // A hex escape swallows every hex digit after it, so "acc\xC3\xA9" and "der" are separate
  // literals: joined, the "d" and "e" would become part of the escape.
  const Row rows[] = {
      {"invite_linked.title", "Nouvel appareil reli\xC3\xA9 par invitation",
       "New device linked by invitation"},
      {"invite_linked.body",
       "%s peut maintenant vous envoyer des fichiers. Ouvrez Vumo pour le garder ou l'oublier.",
       "%s can now send you files. Open Vumo to keep or forget it."},
      {"outage.started.title", "Vumo : relais injoignable", "Vumo: relay unreachable"},
      {"outage.started.body",
       "Le relais ne r\xC3\xA9pond plus depuis 5 minutes. Les envois reprendront tout seuls \xC3\xA0 son "
       "retour.",
       "The relay has not answered for 5 minutes. Transfers will resume by themselves when it is back."},
      {"outage.ended.title", "Vumo : relais de nouveau joignable", "Vumo: relay reachable again"},
      {"outage.ended.body", "Les envois en attente reprennent.", "Pending transfers are resuming."},
      {"clipboard.title", "Presse-papiers partag\xC3\xA9", "Shared clipboard"},
      {"clipboard.body", "Copi\xC3\xA9 depuis %s", "Copied from %s"},
      {"unauthorized_page",
       "Ouvre Vumo depuis son ic\xC3\xB4ne pour acc\xC3\xA9"
       "der \xC3\xA0 cette page.",
       "Open Vumo from its icon to access this page."},
  };
  for (const Row& r : rows) {
    const MessageTexts* texts = FindMessage(r.key);
    // Stops the test here on a missing key, since the pointer is read next.
    ASSERT_NE(texts, nullptr) << r.key;
    EXPECT_EQ(texts->fr, r.fr) << r.key;
    EXPECT_EQ(texts->en, r.en) << r.key;
  }
}

TEST(MessagesTest, LanguageChoice) {
  EXPECT_EQ(MessageText("clipboard.title", "en"), "Shared clipboard");
  EXPECT_EQ(MessageText("clipboard.title", "fr"), "Presse-papiers partag\xC3\xA9");
  // An empty language falls back to French, like any value other than "en".
  EXPECT_EQ(MessageText("clipboard.title", ""), "Presse-papiers partag\xC3\xA9");
  // Only exactly "en" picks English.
  EXPECT_EQ(MessageText("clipboard.title", "EN"), "Presse-papiers partag\xC3\xA9");
  EXPECT_EQ(MessageText("clipboard.title", "en-US"), "Presse-papiers partag\xC3\xA9");
  // An unknown key gives the empty text in both languages; there is no French fallback for it.
  EXPECT_EQ(MessageText("no.such.key", "en"), "");
  EXPECT_EQ(MessageText("no.such.key", "fr"), "");
}

TEST(MessagesTest, DeviceNames) {
  EXPECT_EQ(WithName(MessageText("clipboard.body", "en"), "Laptop"), "Copied from Laptop");
  EXPECT_EQ(WithName("%s and %s", "A"), "A and %s");
  EXPECT_EQ(WithName("no name", "A"), "no name");
  // The "%s" that came in with the name must survive, which a loop replacing until none is left
  // would never get past.
  EXPECT_EQ(WithName("%s", "100%s"), "100%s");
}

TEST(MessagesTest, LangFromAcceptLanguage) {
  struct Case {
    const char* header;
    const char* lang;
  };
  // In the first case "de-DE" matches neither prefix and "en-US" decides before "fr" is reached,
  // despite its lower quality value. In ",,;,en" the first three entries are empty once cut at ";"
  // and are passed over, so "en" decides.
  const Case cases[] = {
      {"de-DE,en-US;q=0.8,fr;q=0.9", "en"},
      {"FR-CA", "fr"},
      {"de", "fr"},
      {"", "fr"},
      {"en", "en"},
      {"en-GB,en;q=0.9", "en"},
      {"fr-FR,fr;q=0.9,en-US;q=0.8,en;q=0.7", "fr"},
      // Quality values are not looked at: order decides.
      {"en;q=0.1, fr;q=1.0", "en"},
      {"  de ;q=0.9 ,  EN-us ; q=0.5", "en"},
      {"*", "fr"},
      {",,;,en", "en"},
      {"de,es,it", "fr"},
  };
  for (const Case& c : cases) EXPECT_EQ(LangFromAcceptLanguage(c.header), c.lang) << c.header;
}

}  // namespace
}  // namespace vumo::app
