#include "platform/win32/FileAddress.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

// Forward slashes, UTF-8, and every byte outside the characters a URL path
// keeps as they are escaped (spaces, '#', '%', ';', non-ASCII letters...).
std::wstring FileUri(const std::string& path) {
  std::string plain = path;
  std::replace(plain.begin(), plain.end(), '\\', '/');
  if (plain.starts_with("//?/UNC/")) {
    plain = "//" + plain.substr(8);
  } else if (plain.starts_with("//?/")) {
    plain = plain.substr(4);
  }
  std::string uri = plain.starts_with("//") ? "file:" : "file:///";
  static constexpr std::string_view kKept = "-._~/:!$&'()*+,=@[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte) != 0) || kKept.find(c) != std::string_view::npos) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return Wide(uri);
}

}  // namespace nolva::platform::win32
