// The languages the page is offered: Romanian first, then the system's.
#include <gtest/gtest.h>

#include "Languages.h"

namespace {

using List = std::vector<std::string>;

// Each case feeds the system's list to PreferredLanguages. The result always starts with ro-RO and
// ro, then adds each other language once, with underscores turned into hyphens and encodings and
// modifiers dropped, as the Turkish and Serbian cases show.
TEST(PreferredLanguages, RomanianFirstThenTheSystemsEachOnce) {
  struct Case {
    const char* name;
    List system;  // as GLib gives them, most wanted first
    List expected;
  };
  // An entry that matches an earlier one when letter case is ignored, such as RO_ro after ro-RO,
  // adds nothing. So does anything that is no tag, such as an empty name, a lone encoding or a
  // lone modifier.
  const Case cases[] = {
      {"C locale", {"C"}, {"ro-RO", "ro"}},
      {"POSIX and C.UTF-8", {"C.UTF-8", "POSIX", "C"}, {"ro-RO", "ro"}},
      {"nothing at all", {}, {"ro-RO", "ro"}},
      {"Turkish", {"tr_TR.UTF-8", "tr_TR", "tr.UTF-8", "tr", "C"}, {"ro-RO", "ro", "tr-TR", "tr"}},
      {"Romanian already", {"ro_RO.UTF-8", "ro_RO", "ro.UTF-8", "ro", "C"}, {"ro-RO", "ro"}},
      {"a modifier",
       {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr@latin", "sr_RS", "sr"},
       {"ro-RO", "ro", "sr-RS", "sr"}},
      {"LANGUAGE with several",
       {"de_AT", "de", "en_GB", "en"},
       {"ro-RO", "ro", "de-AT", "de", "en-GB", "en"}},
      {"letter case does not make a new one", {"RO_ro", "Tr"}, {"ro-RO", "ro", "Tr"}},
      {"what is no language tag", {"", "_", "de_", "ü", "x y", ".UTF-8", "@euro"}, {"ro-RO", "ro"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nolva::PreferredLanguages(c.system), c.expected);
  }
}

}  // namespace
