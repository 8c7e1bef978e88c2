#include "Links.h"

#include <algorithm>
#include <array>

namespace nolva {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The scheme of an absolute URI, lower case; empty if there is none.
std::string SchemeOf(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(uri[0])) return {};
  std::string scheme;
  for (const char c : uri.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += Lower(c);
  }
  return scheme;
}

// A field name with its escapes decoded and in lower case; nothing when an
// escape is malformed.
std::optional<std::string> FieldName(std::string_view raw) {
  std::string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name += Lower(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += Lower(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return name;
}

constexpr std::array<std::string_view, 6> kMailFields = {"to",      "cc",   "bcc",
                                                         "subject", "body", "in-reply-to"};

}  // namespace

std::string CleanMailAddress(std::string_view uri) {
  const auto colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));  // a mail address has no fragment
  const auto question = rest.find('?');
  std::string clean = "mailto:";
  clean += rest.substr(0, question);
  if (question == std::string_view::npos) return clean;

  std::string_view fields = rest.substr(question + 1);
  char separator = '?';
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    const auto name = FieldName(field.substr(0, field.find('=')));
    if (!name || std::find(kMailFields.begin(), kMailFields.end(), *name) == kMailFields.end()) {
      continue;
    }
    clean += separator;
    clean += field;
    separator = '&';
  }
  return clean;
}

std::optional<std::string> AddressForSystem(std::string_view uri, bool userGesture) {
  if (!userGesture) return std::nullopt;
  // Addresses from the engine are ASCII with everything else escaped; a
  // blank, a control character or a raw byte above 127 means something odd.
  if (std::any_of(uri.begin(), uri.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7F;
      })) {
    return std::nullopt;
  }
  // file:, javascript:, data: and custom schemes could run or reveal things
  // on this machine.
  const std::string scheme = SchemeOf(uri);
  if (scheme == "mailto") return CleanMailAddress(uri);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = uri.substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/')
    return std::nullopt;  // no host
  return std::string(uri);
}

}  // namespace nolva
