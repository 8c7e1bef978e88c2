#include "platform/win32/FileAddress.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

namespace {

// A share's server as Chromium canonicalises a host: ASCII in lower case,
// other letters in their IDNA form.
std::string CanonicalHost(std::string host) {
  const bool ascii = std::all_of(host.begin(), host.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    const std::wstring wide = Wide(host);
    const int length = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    if (length > 0) {
      std::wstring converted(static_cast<size_t>(length), L'\0');
      IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), converted.data(), length);
      host = Utf8(converted);
    }
  }
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

}  // namespace

// Forward slashes, UTF-8, and every byte outside the characters a URL path
// keeps as they are escaped (blanks, '#', '%', ';', non-ASCII letters...);
// the drive letter in upper case, the server in lower case.
std::wstring FileUri(const std::string& path) {
  std::string plain = path;
  std::replace(plain.begin(), plain.end(), '\\', '/');
  std::string_view rest = plain;
  std::string uri = "file://";
  bool share = false;
  if (rest.starts_with("//?/UNC/")) {
    rest.remove_prefix(8);
    share = true;
  } else if (rest.starts_with("//?/")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    share = true;
  }
  if (share) {
    const auto end = std::min(rest.find('/'), rest.size());
    uri += CanonicalHost(std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
  } else {
    uri += '/';
    if (rest.size() >= 2 && rest[1] == ':' && rest[0] >= 'a' && rest[0] <= 'z') {
      uri += static_cast<char>(rest[0] - 'a' + 'A');
      rest.remove_prefix(1);
    }
  }

  static constexpr std::string_view kKept = "-._~/:!$&'()*+,=@[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : rest) {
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
