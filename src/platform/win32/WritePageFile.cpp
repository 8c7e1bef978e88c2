// The page file on Windows: written to a temporary file in the same folder,
// flushed, then moved over the old one in one step.
#include <windows.h>

#include <algorithm>
#include <string>

#include "page/PageFile.h"
#include "platform/win32/Win32Support.h"

namespace nolva::page {

namespace {

using platform::win32::ExtendedPath;
using platform::win32::SystemMessage;
using platform::win32::UniqueHandle;
using platform::win32::Wide;

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A name of its own in `folder` for this process's temporary page.
std::wstring TemporaryName(const std::wstring& folder, const std::wstring& base, unsigned attempt) {
  return folder + L"\\." + base + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(GetTickCount64()) + L"." + std::to_wstring(attempt) + L".tmp";
}

}  // namespace

std::optional<WriteFailure> WritePageFile(const std::string& path, const Lines& lines) {
  const std::wstring target = Wide(path);
  const auto slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash);
  const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
  auto fail = [&](DWORD error) { return WriteFailure{path, SystemMessage(error)}; };

  std::wstring temp;
  UniqueHandle file;
  for (unsigned attempt = 0; !file; ++attempt) {
    temp = ExtendedPath(TemporaryName(folder, base, attempt));
    file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      file.release();
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS || attempt >= 100) return fail(error);
    }
  }

  const std::string bytes = PageFileBytes(lines);
  if (!WriteAll(file.get(), bytes) || !FlushFileBuffers(file.get())) {
    const DWORD error = GetLastError();
    file.reset();
    DeleteFileW(temp.c_str());
    return fail(error);
  }
  file.reset();

  const std::wstring destination = ExtendedPath(target);
  // The old file is the program's own: a read-only one (copied from a
  // medium, marked by a user) would refuse every replacement.
  const DWORD attributes = GetFileAttributesW(destination.c_str());
  const bool isFolder =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes != INVALID_FILE_ATTRIBUTES && !isFolder &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(destination.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }

  // A virus scanner or a second Nolva may hold the old file for a while; a
  // scanner often does for longer than a moment after it was closed. Tried
  // again after growing pauses, about 2 s in all.
  constexpr DWORD kPatience = 2000;
  DWORD waited = 0;
  DWORD pause = 10;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    if (MoveFileExW(temp.c_str(), destination.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return std::nullopt;
    }
    error = GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!held || isFolder || waited >= kPatience) break;
    const DWORD step = std::min(pause, kPatience - waited);
    Sleep(step);
    waited += step;
    pause *= 2;
  }
  DeleteFileW(temp.c_str());
  return fail(error);
}

}  // namespace nolva::page
