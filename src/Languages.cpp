/*
 * Turns system locale names into BCP-47 tags and appends each one not already listed, compared
 * case-insensitively, after the fixed page languages.
 */
#include "Languages.h"

#include <algorithm>
#include <cctype>

namespace nolva {

namespace {

// "ll_CC.codeset@modifier" as "ll-CC"; empty for what names no language.
std::string LanguageTag(std::string_view locale) {
  // Codeset and modifier are cut off: "sr_RS@latin" becomes "sr_RS", then "sr-RS".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag;
  for (const char c : locale) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '_' || c == '-') {
      tag += '-';
    } else if (std::isalnum(u) != 0 && u < 0x80) {
      tag += c;
    } else {
      // Any non-ASCII or punctuation character rejects the whole locale rather than being skipped.
      return {};
    }
  }
  // The tag is non-empty here; a leading or trailing separator, as in "_RS", is rejected.
  if (tag.front() == '-' || tag.back() == '-') return {};
  return tag;
}

bool SameTag(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> PreferredLanguages(const std::vector<std::string>& system) {
  std::vector<std::string> languages(std::begin(kPageLanguages), std::end(kPageLanguages));
  for (const auto& locale : system) {
    const std::string tag = LanguageTag(locale);
    if (tag.empty()) continue;
    // So "RO_ro" adds nothing beside "ro-RO".
    const bool known = std::any_of(languages.begin(), languages.end(),
                                   [&](const std::string& l) { return SameTag(l, tag); });
    if (!known) languages.push_back(tag);
  }
  return languages;
}

}  // namespace nolva
