// What the page may ask of the desktop, and what the user answered. Nothing
// is granted without asking; an answer holds until the program ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace nolva {

enum class PermissionKind {
  Microphone,
  Camera,
  MicrophoneAndCamera,
  Screen,
  Location,
  Notifications,
  Clipboard,
  MediaDevices,
  PointerLock,
  ProtectedContent,
  WebsiteData,
  Other,
};

// "accesul la microfon", ... as it stands in the question.
std::string PermissionWhat(PermissionKind kind);

// The site as the user should see it: the host of a web address, or a
// plain description of the assistant's own local page.
std::string PermissionSite(const std::string& uri);

// Who asks. Where the engine names the requesting site (a frame of the page
// may be another site than the page), `site` is that site and `named` true;
// where it does not, `site` is the page the window shows and the question
// says that a frame inside it may be the one asking.
struct PermissionRequester {
  std::string site;
  bool named = true;
  bool operator==(const PermissionRequester&) const = default;
  bool operator<(const PermissionRequester& other) const {
    return std::tie(site, named) < std::tie(other.site, other.named);
  }
};

// The question's window title and the line under every question.
inline constexpr const char* kPermissionTitle = "Nolva: cerere de permisiune";
inline constexpr const char* kPermissionNote =
    "Răspunsul rămâne valabil până la închiderea programului Nolva.";

// The question put to the user, in Romanian.
std::string PermissionQuestion(PermissionKind kind, const PermissionRequester& requester);
// The same for a site the engine named.
std::string PermissionQuestion(PermissionKind kind, const std::string& site);

// The answers given so far. An answer to an unnamed requester never counts
// for a named one, nor the other way round.
class PermissionMemory {
 public:
  std::optional<bool> Answer(PermissionKind kind, const PermissionRequester& requester) const;
  void Remember(PermissionKind kind, const PermissionRequester& requester, bool allowed);
  // The same for a site the engine named.
  std::optional<bool> Answer(PermissionKind kind, const std::string& site) const;
  void Remember(PermissionKind kind, const std::string& site, bool allowed);

 private:
  std::map<std::pair<PermissionKind, PermissionRequester>, bool> answers_;
};

}  // namespace nolva
