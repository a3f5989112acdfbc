/*
 * Keeps the texts in one constant table and answers from it by key and language. A lookup finds
 * the entry, the language picks one of its two texts, and the device name is put in as a separate
 * last step. The language can come from a browser header, which is reduced to "fr" or "en" first.
 * French is the fallback at both the header and the text stage.
 */
#include "app/common/messages.hpp"

#include <array>
#include <utility>

namespace vumo::app {
namespace {

// The size must equal the number of entries: a larger one would add entries with an empty key,
// which a lookup of "" would then find. The texts are literals, so views of them stay valid for
// the life of the program.
constexpr std::array<std::pair<std::string_view, MessageTexts>, 9> kMessages = {{
    {"invite_linked.title", {"Nouvel appareil relié par invitation", "New device linked by invitation"}},
    {"invite_linked.body",
     {"%s peut maintenant vous envoyer des fichiers. Ouvrez Vumo pour le garder ou l'oublier.",
      "%s can now send you files. Open Vumo to keep or forget it."}},
    {"outage.started.title", {"Vumo : relais injoignable", "Vumo: relay unreachable"}},
    {"outage.started.body",
     {"Le relais ne répond plus depuis 5 minutes. Les envois reprendront tout seuls à son retour.",
      "The relay has not answered for 5 minutes. Transfers will resume by themselves when it is back."}},
    {"outage.ended.title", {"Vumo : relais de nouveau joignable", "Vumo: relay reachable again"}},
    {"outage.ended.body", {"Les envois en attente reprennent.", "Pending transfers are resuming."}},
    {"clipboard.title", {"Presse-papiers partagé", "Shared clipboard"}},
    {"clipboard.body", {"Copié depuis %s", "Copied from %s"}},
    {"unauthorized_page",
     {"Ouvre Vumo depuis son icône pour accéder à cette page.",
      "Open Vumo from its icon to access this page."}},
}};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a tag begins with a two-letter prefix, ignoring case.
bool BeginsWith(std::string_view tag, std::string_view lower_prefix) {
  if (tag.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = tag[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

const MessageTexts* FindMessage(std::string_view key) {
  // Bound by reference, so the address returned points into the table and not at a copy that ends
  // with the loop.
  for (const auto& [k, texts] : kMessages) {
    if (k == key) return &texts;
  }
  return nullptr;
}

std::string_view MessageText(std::string_view key, std::string_view language) {
  const MessageTexts* texts = FindMessage(key);
  if (texts == nullptr) return {};
  if (language == "en" && !texts->en.empty()) return texts->en;
  return texts->fr;
}

std::string WithName(std::string_view text, std::string_view name) {
  std::string out(text);
  // One replacement, with no second scan: a "%s" inside the name itself stays as it is.
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

std::string_view LangFromAcceptLanguage(std::string_view header) {
  while (true) {
    const std::size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    // Parameters are cut before trimming, so "  de ;q=0.9 " becomes "  de " and then "de". Without
    // a ";" the whole entry is kept.
    entry = Trim(entry.substr(0, entry.find(';')));
    if (BeginsWith(entry, "fr")) return "fr";
    if (BeginsWith(entry, "en")) return "en";
    // Tested after the entry was looked at, so the last or sole entry still counts.
    if (comma == std::string_view::npos) return "fr";
    header.remove_prefix(comma + 1);
  }
}

}  // namespace vumo::app
