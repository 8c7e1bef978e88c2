// Admission of a start: only the host application may start the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolva {

inline constexpr const char* kQZEEdition = "QZE";

struct HostStart {
  std::string editionCode;  // upper-cased second argument
  bool QZE = false;         // true only for the edition code "QZE"
};

// Upper-cases ASCII a-z only; every other byte stays as it is.
std::string AsciiUpper(std::string_view text);

// Decides on the arguments after the program path. Empty arguments are
// skipped, as a command-line split never yields one; what remains must be
// exactly "AUTO" (any letter case) and an edition code. Anything else is a
// start by hand and gets std::nullopt.
std::optional<HostStart> AdmitHostStart(std::span<const char* const> args);
std::optional<HostStart> AdmitHostStart(std::span<const std::string> args);

}  // namespace nolva
