#include "platform/win32/CommandLine.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// Whether `line` begins with `path`, in any letter case, as a whole word.
bool BeginsWithPath(std::wstring_view line, std::wstring_view path) {
  if (path.empty() || line.size() < path.size()) return false;
  if (CompareStringOrdinal(line.data(), static_cast<int>(path.size()), path.data(),
                           static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return line.size() == path.size() || IsBlank(line[path.size()]);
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

  std::wstring_view bare = programPath;
  if (bare.size() > 4 &&
      CompareStringOrdinal(bare.data() + bare.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL) {
    bare.remove_suffix(4);
  }
  for (const std::wstring_view path : {programPath, bare}) {
    // A stand-in name for the program, so that CommandLineToArgvW takes
    // the rest as arguments.
    if (BeginsWithPath(line, path)) return Split(L"nolva" + std::wstring(line.substr(path.size())));
  }
  return Split(std::wstring(commandLine));
}

}  // namespace nolva::platform::win32
