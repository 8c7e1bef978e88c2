// The host's start as Windows hands it over: a command line whose program
// path may stand unquoted, blanks and all, in front of the arguments.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/CommandLine.h"

namespace {

using nolva::platform::win32::CommandLineArguments;

// The program's own full path, handed to CommandLineArguments, against which the line's unquoted
// start is matched.
constexpr const wchar_t* kProgram = LR"(C:\Program Files\Gazda\nolva.exe)";

// One command line and the arguments expected after the program's path.
struct Case {
  const char* name;
  const wchar_t* line;
  std::vector<std::string> args;
};

TEST(CommandLine, TheArgumentsFollowTheProgramsPathQuotedOrNot) {
  // As these cases show, the path matches without regard to letter case, with or without .exe,
  // after leading blanks and before a tab; any other name splits at its first blank, so C:\Program
  // is taken as the program.
  const Case cases[] = {
      {"unquoted path with blanks",
       LR"(C:\Program Files\Gazda\nolva.exe AUTO QZE)",
       {"AUTO", "QZE"}},
      {"unquoted, other letter case, tab",
       LR"(c:\PROGRAM FILES\gazda\Nolva.EXE	auto  qzc)",
       {"auto", "qzc"}},
      {"unquoted, without .exe", LR"(C:\Program Files\Gazda\nolva AUTO QZE)", {"AUTO", "QZE"}},
      {"unquoted after blanks", LR"(  C:\Program Files\Gazda\nolva.exe AUTO QZE)", {"AUTO", "QZE"}},
      {"unquoted, arguments quoted",
       LR"(C:\Program Files\Gazda\nolva.exe "AUTO" "" " QZE")",
       {"AUTO", "", " QZE"}},
      {"quoted path", LR"("C:\Program Files\Gazda\nolva.exe" AUTO QZE)", {"AUTO", "QZE"}},
      {"name only", LR"(nolva.exe AUTO QZE)", {"AUTO", "QZE"}},
      {"leading blank, no name", LR"( AUTO QZE)", {"AUTO", "QZE"}},
      {"path then nothing", LR"(C:\Program Files\Gazda\nolva.exe)", {}},
      {"path then blanks", LR"(C:\Program Files\Gazda\nolva.exe   )", {}},
      {"empty", L"", {}},
      // Only the program's own path is taken whole.
      {"a longer name",
       LR"(C:\Program Files\Gazda\nolva.exe.old AUTO QZE)",
       {"Files\\Gazda\\nolva.exe.old", "AUTO", "QZE"}},
      {"a longer name without .exe",
       LR"(C:\Program Files\Gazda\nolvax AUTO QZE)",
       {"Files\\Gazda\\nolvax", "AUTO", "QZE"}},
      {"another folder",
       LR"(C:\Program Files\Alta\nolva.exe AUTO QZE)",
       {"Files\\Alta\\nolva.exe", "AUTO", "QZE"}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandLineArguments(c.line, kProgram), c.args);
  }
}

// A host whose current folder is C:\ may name the program relative to it.
TEST(CommandLine, TheProgramsPathMayBeRelativeOrWrittenWithSlashes) {
  // The current folder is saved here and restored at the end, since the relative cases resolve
  // against C:\.
  std::wstring previous(MAX_PATH, L'\0');
  // GetCurrentDirectoryW returns the length without the terminator, which trims the string to the
  // path.
  previous.resize(GetCurrentDirectoryW(MAX_PATH, previous.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(LR"(C:\)"));
  constexpr const wchar_t* kRelative = LR"(C:\Gazda cu spatii\nolva.exe)";
  // Relative names, slashes and dot segments resolve to the program's path; an unmatched name
  // again splits at its first blank.
  const Case cases[] = {
      {"relative", LR"(Gazda cu spatii\nolva.exe AUTO QZE)", {"AUTO", "QZE"}},
      {"relative, slashes, no .exe", LR"(gazda cu spatii/NOLVA auto qzc)", {"auto", "qzc"}},
      {"relative, dots", LR"(.\Alta\..\Gazda cu spatii\nolva.exe AUTO QZE)", {"AUTO", "QZE"}},
      {"from the drive's root", LR"(\Gazda cu spatii\nolva AUTO QZE)", {"AUTO", "QZE"}},
      {"absolute, slashes", LR"(C:/Gazda cu spatii/nolva.exe AUTO QZE)", {"AUTO", "QZE"}},
      {"another folder",
       LR"(Alta\Gazda cu spatii\nolva.exe AUTO QZE)",
       {"cu", "spatii\\nolva.exe", "AUTO", "QZE"}},
      {"a longer name",
       LR"(Gazda cu spatii\nolva.exe.old AUTO QZE)",
       {"cu", "spatii\\nolva.exe.old", "AUTO", "QZE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandLineArguments(c.line, kRelative), c.args);
  }
  // Reached only when the ASSERT above passed, which is when the folder was changed.
  SetCurrentDirectoryW(previous.c_str());
}

}  // namespace
