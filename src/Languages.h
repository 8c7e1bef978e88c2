// The languages the assistant page is offered, most wanted first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nolva {

// The chat is Romanian, whatever the system speaks.
inline constexpr std::string_view kPageLanguages[] = {"ro-RO", "ro"};

// Romanian first, then the system's languages (`system`: locale names such
// as "tr_TR.UTF-8" or "sr_RS@latin", most wanted first), in BCP-47 form
// ("tr-TR"), each once. "C" and "POSIX" name no language.
std::vector<std::string> PreferredLanguages(const std::vector<std::string>& system);

}  // namespace nolva
