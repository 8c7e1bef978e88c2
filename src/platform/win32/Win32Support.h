// Small pieces of the Win32 backend that its parts share: text conversion,
// the system's words for an error, the executable's folder, owned handles.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace nolva::platform::win32 {

// UTF-8 <-> UTF-16. Invalid input is replaced, never dropped silently.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);

// The system's message for `error`, as one line without the final period
// ("Access is denied"), in the user's language.
std::string SystemMessage(DWORD error);

// Path of the running executable as the system loaded it; any length.
std::wstring ExecutablePath();

// Folder of the running executable, without a final separator; any length.
std::wstring ExecutableFolder();

// `path` in a form the file functions accept at any length: paths longer
// than MAX_PATH get the \\?\ prefix.
std::wstring ExtendedPath(const std::wstring& path);

// Owners of kernel and module handles.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct ModuleFreer {
  void operator()(HMODULE module) const {
    if (module != nullptr) FreeLibrary(module);
  }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

struct GdiDeleter {
  void operator()(HGDIOBJ object) const {
    if (object != nullptr) DeleteObject(object);
  }
};
template <typename T>
using UniqueGdi = std::unique_ptr<std::remove_pointer_t<T>, GdiDeleter>;

// Memory the system allocated with CoTaskMemAlloc.
struct CoTaskMemFreer {
  void operator()(void* memory) const;
};
using UniqueCoString = std::unique_ptr<wchar_t, CoTaskMemFreer>;

}  // namespace nolva::platform::win32
