#include "Permissions.h"

#include <glib.h>

namespace nolva {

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

std::string PermissionSite(const std::string& uri) {
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
  if (host != nullptr && *host != '\0') return host;
  if (parsed != nullptr && g_strcmp0(g_uri_get_scheme(parsed), "file") == 0) {
    return "pagina asistentului Nolva";
  }
  return "o pagină necunoscută";
}

std::string PermissionQuestion(PermissionKind kind, const std::string& site) {
  return site + " cere " + PermissionWhat(kind) + ". Permiteți?";
}

std::optional<bool> PermissionMemory::Answer(PermissionKind kind, const std::string& site) const {
  const auto found = answers_.find({kind, site});
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void PermissionMemory::Remember(PermissionKind kind, const std::string& site, bool allowed) {
  answers_[{kind, site}] = allowed;
}

}  // namespace nolva
