// The page's file address in the spelling the engine gives it once
// canonicalised: the filter for the page's requests is compared with it as
// a string, and a page read from disk may be the other edition's.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/FileAddress.h"
#include "platform/win32/Win32Support.h"

namespace {

using nolva::platform::win32::FileUri;
using nolva::platform::win32::Utf8;

struct Case {
  const char* path;     // UTF-8, as the program finds itself
  const char* address;  // as Chromium canonicalises it
};

TEST(FileAddress, IsTheEnginesCanonicalSpelling) {
  const Case cases[] = {
      {R"(C:\Gazda\Nolva.html)", "file:///C:/Gazda/Nolva.html"},
      {R"(c:\gazda\Nolva.html)", "file:///C:/gazda/Nolva.html"},
      {R"(\\?\C:\Gazda\Nolva.html)", "file:///C:/Gazda/Nolva.html"},
      {R"(\\?\d:\Gazda\Nolva.html)", "file:///D:/Gazda/Nolva.html"},
      {R"(\\FILESRV\share\Gazda\Nolva.html)", "file://filesrv/share/Gazda/Nolva.html"},
      {R"(\\?\UNC\FileSrv\share\Nolva.html)", "file://filesrv/share/Nolva.html"},
      {R"(C:\Program Files\Gazda Nouă\Nolva.html)",
       "file:///C:/Program%20Files/Gazda%20Nou%C4%83/Nolva.html"},
      {R"(C:\a#b\50%\x;y?\Nolva.html)", "file:///C:/a%23b/50%25/x%3By%3F/Nolva.html"},
      {"C:\\users\\\xC8\x98tefan\\Aplica\xC8\x9Bii\\Nolva.html",  // Ștefan\Aplicații
       "file:///C:/users/%C8%98tefan/Aplica%C8%9Bii/Nolva.html"},
      {R"(\\SRV-1\Date (2024)\Nolva.html)", "file://srv-1/Date%20(2024)/Nolva.html"},
      {"\\\\\xC8\x98"
       "ERVER\\share\\Nolva.html",  // \\ȘERVER: IDNA, in lower case
       "file://xn--erver-e9b/share/Nolva.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Utf8(FileUri(c.path)), c.address);
  }
}

}  // namespace
