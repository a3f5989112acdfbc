#pragma once
// The few texts the engine shows outside the web page (desktop notifications,
// the page for a browser that is not authorised), in French and English.

#include <string>
#include <string_view>

namespace vumo::app {

struct MessageTexts {
  std::string_view fr;
  std::string_view en;
};

// The table's entry for a key, or nothing.
const MessageTexts* FindMessage(std::string_view key);

// The text of a key in a language: the English text when the language is
// exactly "en" and that text is not empty, else the French one; a key missing
// from the table gives the empty text. A "%s" in the text stands for a device
// name. App's message(key) calls this with the settings language.
std::string_view MessageText(std::string_view key, std::string_view language);

// The text with the device name in place of its first "%s".
std::string WithName(std::string_view text, std::string_view name);

// "fr" or "en" from a browser's Accept-Language header: the first entry, in
// the header's order, whose tag begins with "fr" or "en" decides; "fr" when
// none does. Quality values are not looked at.
std::string_view LangFromAcceptLanguage(std::string_view header);

}  // namespace vumo::app
