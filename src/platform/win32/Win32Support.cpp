/*
 * Helpers shared across the Win32 backend: UTF-8/UTF-16 conversion through the system's code-page
 * calls, the system's text for an error code, the executable's path and folder at any length, and
 * a long-path form for file calls. ExecutableFolder builds on ExecutablePath, and SystemMessage
 * builds on Utf8.
 */
#include "platform/win32/Win32Support.h"

#include <objbase.h>

#include <vector>

namespace nolva::platform::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call has no output buffer and returns the needed count of UTF-16 units. The second
  // call fills a string of exactly that size, so no terminator is stored.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a new pointer in buffer, which is why its address is
  // passed; LocalFree releases it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  // The messages end in a period and CR LF; the sentence around them has its own.
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  if (text.empty()) return "System error " + std::to_string(error);
  return Utf8(text);
}

std::wstring ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means truncation, so the buffer doubles (260, 520, 1040,
    // ...) until the path fits.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // truncated: the path is longer
  }
}

std::wstring ExecutableFolder() {
  std::wstring path = ExecutablePath();
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  path.resize(slash);
  return path;
}

std::wstring ExtendedPath(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.starts_with(L"\\\\?\\")) return path;
  std::wstring extended = path;
  for (auto& c : extended) {
    if (c == L'/') c = L'\\';
  }
  // A UNC path such as \\server\share loses its two leading backslashes and becomes
  // \\?\UNC\server\share.
  if (extended.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + extended.substr(2);
  return L"\\\\?\\" + extended;
}

void CoTaskMemFreer::operator()(void* memory) const {
  CoTaskMemFree(memory);
}

}  // namespace nolva::platform::win32
