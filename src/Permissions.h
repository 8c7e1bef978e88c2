// What the page may ask of the desktop, and what the user answered. Nothing
// is granted without asking; an answer holds until the program ends.
#pragma once

#include <map>
#include <optional>
#include <string>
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

// The question put to the user, in Romanian.
std::string PermissionQuestion(PermissionKind kind, const std::string& site);

class PermissionMemory {
 public:
  std::optional<bool> Answer(PermissionKind kind, const std::string& site) const;
  void Remember(PermissionKind kind, const std::string& site, bool allowed);

 private:
  std::map<std::pair<PermissionKind, std::string>, bool> answers_;
};

}  // namespace nolva
