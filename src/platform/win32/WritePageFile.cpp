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
using platform::win32::Utf8;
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

// Marks the open `file` to be deleted when it is closed, or takes that back.
bool DeleteWhenClosed(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

}  // namespace

PreparedPageFile PreparePageFile(const std::string& path, const Lines& lines) {
  PreparedPageFile prepared;
  prepared.path = path;
  const std::wstring target = Wide(path);
  const auto slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash);
  const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
  auto fail = [&](DWORD error) {
    prepared.failure = WriteFailure{path, SystemMessage(error)};
    return std::move(prepared);
  };

  std::wstring temp;
  UniqueHandle file;
  for (unsigned attempt = 0; !file; ++attempt) {
    temp = ExtendedPath(TemporaryName(folder, base, attempt));
    file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      file.release();
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS || attempt >= 100) return fail(error);
    }
  }
  // Until it is placed, the system deletes it when the program ends,
  // however it ends. Where it cannot be marked, it is deleted by its name
  // when discarded.
  const bool marked = DeleteWhenClosed(file.get(), true);

  const std::string bytes = PageFileBytes(lines);
  if (!WriteAll(file.get(), bytes) || !FlushFileBuffers(file.get())) {
    const DWORD error = GetLastError();
    file.reset();
    if (!marked) DeleteFileW(temp.c_str());
    return fail(error);
  }
  prepared.temporary = Utf8(temp);
  if (marked) {
    prepared.handle = reinterpret_cast<std::intptr_t>(file.release());
  } else {
    file.reset();
  }
  return prepared;
}

std::optional<WriteFailure> PlacePageFile(PreparedPageFile& prepared) {
  if (prepared.failure) return prepared.failure;
  const std::wstring temp = Wide(prepared.temporary);
  if (prepared.handle != -1) {
    auto* const file = reinterpret_cast<HANDLE>(prepared.handle);
    const bool kept = DeleteWhenClosed(file, false);
    const DWORD error = GetLastError();
    CloseHandle(file);
    prepared.handle = -1;
    if (!kept) {
      prepared.temporary.clear();  // deleted as it closed
      return WriteFailure{prepared.path, SystemMessage(error)};
    }
  }
  const std::wstring destination = ExtendedPath(Wide(prepared.path));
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
      prepared.temporary.clear();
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
  DiscardPageFile(prepared);
  return WriteFailure{prepared.path, SystemMessage(error)};
}

void DiscardPageFile(PreparedPageFile& prepared) {
  if (prepared.handle != -1) {
    // Marked: deleted as it closes.
    CloseHandle(reinterpret_cast<HANDLE>(prepared.handle));
    prepared.handle = -1;
  } else if (!prepared.temporary.empty()) {
    DeleteFileW(Wide(prepared.temporary).c_str());
  }
  prepared.temporary.clear();
}

}  // namespace nolva::page
