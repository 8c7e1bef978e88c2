/*
 * Builds Romanian permission questions from a request's kind and the asking site, and keeps the
 * user's answers for the session. PermissionSite reduces an address to its host through
 * ParseAddress, falling back to a description of the local page for file addresses without a host,
 * or else to an unknown page. PermissionQuestion words the request and warns when the engine did
 * not name the requester. PermissionMemory keys each answer by kind, site and the named flag; the
 * site-only overloads treat the site as named.
 */
#include "Permissions.h"

#include <cctype>
#include <string_view>

namespace nolva {

// Other, and any value outside the listed cases, falls through to the generic phrase.
std::string PermissionWhat(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone:
      return "accesul la microfon";
    case PermissionKind::Camera:
      return "accesul la cameră";
    case PermissionKind::MicrophoneAndCamera:
      return "accesul la microfon și la cameră";
    case PermissionKind::Screen:
      return "accesul la imaginea ecranului";
    case PermissionKind::Location:
      return "accesul la locația dumneavoastră";
    case PermissionKind::Notifications:
      return "permisiunea de a afișa notificări";
    case PermissionKind::Clipboard:
      return "accesul la clipboard";
    case PermissionKind::MediaDevices:
      return "lista dispozitivelor audio și video";
    case PermissionKind::PointerLock:
      return "controlul cursorului mouse-ului";
    case PermissionKind::ProtectedContent:
      return "redarea conținutului protejat (DRM)";
    case PermissionKind::WebsiteData:
      return "accesul la datele salvate ale site-ului";
    case PermissionKind::Other:
      break;
  }
  return "o permisiune specială";
}

namespace {

// Both views point into the parsed string, so an Address must not outlive it.
struct Address {
  // cppcheck-suppress unusedStructMember ; read through std::optional
  std::string_view scheme;
  std::string_view host;
};

// Scheme and host of an absolute URI ("scheme:[//[user@]host[:port]]...").
std::optional<Address> ParseAddress(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(uri[0])) == 0) {
    return std::nullopt;
  }
  for (const char c : uri.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  Address address{uri.substr(0, colon), {}};
  std::string_view rest = uri.substr(colon + 1);
  // Without "//" there is no authority and the host stays empty, as for a mailto: address.
  if (!rest.starts_with("//")) return address;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends any user information, so only what follows it is host and port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal keeps its brackets and inner colons; without a closing ']' the whole
  // authority is taken.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    address.host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    address.host = authority.substr(0, authority.find(':'));
  }
  return address;
}

}  // namespace

std::string PermissionSite(const std::string& uri) {
  const auto address = ParseAddress(uri);
  if (address && !address->host.empty()) return std::string(address->host);
  if (address && address->scheme == "file") return "pagina asistentului Nolva";
  return "o pagină necunoscută";
}

std::string PermissionQuestion(PermissionKind kind, const PermissionRequester& requester) {
  if (requester.named) return requester.site + " cere " + PermissionWhat(kind) + ". Permiteți?";
  return requester.site + " (sau un site inclus în pagină, nu se știe care) cere " +
         PermissionWhat(kind) + ". Permiteți?";
}

std::string PermissionQuestion(PermissionKind kind, const std::string& site) {
  return PermissionQuestion(kind, PermissionRequester{site, true});
}

std::optional<bool> PermissionMemory::Answer(PermissionKind kind,
                                             const PermissionRequester& requester) const {
  // The key includes the named flag, so the same site unnamed is a different entry.
  const auto found = answers_.find({kind, requester});
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void PermissionMemory::Remember(PermissionKind kind, const PermissionRequester& requester,
                                bool allowed) {
  // A second answer for the same key replaces the first.
  answers_[{kind, requester}] = allowed;
}

std::optional<bool> PermissionMemory::Answer(PermissionKind kind, const std::string& site) const {
  return Answer(kind, PermissionRequester{site, true});
}

void PermissionMemory::Remember(PermissionKind kind, const std::string& site, bool allowed) {
  Remember(kind, PermissionRequester{site, true}, allowed);
}

}  // namespace nolva
