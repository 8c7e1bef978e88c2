#include "platform/win32/CommandLine.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <string>

#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// `path` as the system resolves it: against the current folder, with either
// slash, "." and ".." gone.
std::wstring FullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

bool SamePath(std::wstring_view a, std::wstring_view b) {
  return !a.empty() && a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Everything after the program's name, as CommandLineToArgvW splits it.
std::vector<std::string> Split(const std::wstring& line) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(line.c_str(), &count);
  if (list == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8(list[i]));
  LocalFree(list);
  return args;
}

}  // namespace

std::vector<std::string> CommandLineArguments(std::wstring_view commandLine,
                                              std::wstring_view programPath) {
  std::wstring_view line = commandLine;
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);

  // Each blank in turn, as the system tries them when it starts the line.
  for (std::size_t end = 1; end <= line.size(); ++end) {
    if (end < line.size() && !IsBlank(line[end])) continue;
    const std::wstring full = FullPath(std::wstring(line.substr(0, end)));
    if (SamePath(full, programPath) || SamePath(full + L".exe", programPath)) {
      // A stand-in name for the program, so that CommandLineToArgvW takes
      // the rest as arguments.
      return Split(L"nolva" + std::wstring(line.substr(end)));
    }
  }
  return Split(std::wstring(commandLine));
}

}  // namespace nolva::platform::win32
