// The file: address of a page file, spelt as the engine (Chromium) spells
// it once it has canonicalised it. WebResourceRequested filters compare
// addresses as strings, so a filter in any other spelling never matches and
// the engine reads the file from disk instead.
#pragma once

#include <string>

namespace nolva::platform::win32 {

// `path`: a Windows path in UTF-8, with or without the \\?\ prefix, on a
// drive or a share (\\server\share\...).
std::wstring FileUri(const std::string& path);

}  // namespace nolva::platform::win32
