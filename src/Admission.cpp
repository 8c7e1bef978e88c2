/*
 * Both AdmitHostStart overloads drop empty (and null) arguments and pass the rest to Admit, which
 * admits only exactly two: "AUTO" in any ASCII letter case, then an edition code returned
 * upper-cased.
 */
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

namespace {

std::optional<HostStart> Admit(const std::vector<std::string_view>& given) {
  if (given.size() != 2 || AsciiUpper(given[0]) != "AUTO") return std::nullopt;

  HostStart start;
  start.editionCode = AsciiUpper(given[1]);
  // Compared after upper-casing, so "qze" or "Qze" also sets QZE.
  start.QZE = start.editionCode == kQZEEdition;
  return start;
}

}  // namespace

std::optional<HostStart> AdmitHostStart(std::span<const char* const> args) {
  std::vector<std::string_view> given;
  for (const char* arg : args) {
    // The null test comes first, so arg[0] is never read through a null pointer.
    if (arg != nullptr && arg[0] != '\0') given.emplace_back(arg);
  }
  return Admit(given);
}

std::optional<HostStart> AdmitHostStart(std::span<const std::string> args) {
  std::vector<std::string_view> given;
  for (const auto& arg : args) {
    if (!arg.empty()) given.emplace_back(arg);
  }
  return Admit(given);
}

}  // namespace nolva
