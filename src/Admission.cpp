#include "Admission.h"

#include <string_view>
#include <vector>

namespace nolva {

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<HostStart> AdmitHostStart(std::span<const char* const> args) {
  std::vector<std::string_view> given;
  for (const char* arg : args) {
    if (arg != nullptr && arg[0] != '\0') given.emplace_back(arg);
  }
  if (given.size() != 2 || AsciiUpper(given[0]) != "AUTO") return std::nullopt;

  HostStart start;
  start.editionCode = AsciiUpper(given[1]);
  start.QZE = start.editionCode == kQZEEdition;
  return start;
}

}  // namespace nolva
