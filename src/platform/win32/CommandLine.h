// The program's arguments from its Windows command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nolva::platform::win32 {

// The arguments of `commandLine` in UTF-8, split as CommandLineToArgvW
// splits them, the program's name left out. One mend: a host may start
//   C:\Program Files\Host\nolva.exe AUTO QZE
// or, from C:\, Program Files\Host\nolva.exe AUTO QZE, without quotes
// (Windows runs it, trying each blank in turn), and CommandLineToArgvW
// would split that path at its blanks. Where the line begins, after any
// blanks, with a path that resolves (against the current folder, with
// either slash) to `programPath` (the path the system loaded the program
// from), or to that path without ".exe", in any letter case and followed by
// a blank or nothing, the arguments are what follows it.
std::vector<std::string> CommandLineArguments(std::wstring_view commandLine,
                                              std::wstring_view programPath);

}  // namespace nolva::platform::win32
