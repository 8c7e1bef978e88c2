// The page writer on Windows paths: folder names beyond ASCII, paths beyond
// MAX_PATH, and their failures named in UTF-8 as given.
#include <gtest/gtest.h>
#include <windows.h>

#include "TestPlatform.h"
#include "page/PageFile.h"

namespace {

namespace fs = std::filesystem;
using nolva::test::Fixture;
using nolva::test::PathFromUtf8;
using nolva::test::ReadFile;
using nolva::test::SystemReason;
using nolva::test::Template;
using nolva::test::TempDir;
using nolva::test::Utf8;
using nolva::test::WriteProblem;

// `path` in the form the file functions accept at any length.
fs::path Extended(const fs::path& path) {
  return fs::path(L"\\\\?\\" + path.wstring());
}

// The names in `folder`, listed by the system itself at any path length.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return {"(cannot list)"};
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8(fs::path(name)));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

struct Folder {
  const char* name;
  std::string relative;  // UTF-8, under a fresh temporary folder
};

const Folder kFolders[] = {
    {"non-ASCII names", "\xC8\x98tefan\\Aplica\xC8\x9Bii"},  // Ștefan\Aplicații
    {"longer than MAX_PATH", std::string(120, 'a') + "\\" + std::string(120, 'b')},
};

TEST(PageFileWin32, IsWrittenWhereverTheProgramLies) {
  for (const auto& f : kFolders) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const fs::path folder = dir.path() / PathFromUtf8(f.relative);
    fs::create_directories(Extended(folder));
    const std::string path = Utf8(folder) + "\\Nolva.html";
    ASSERT_EQ(nolva::page::WritePageFile(path, Template("QZC")), std::nullopt);
    EXPECT_EQ(ReadFile(Extended(folder / "Nolva.html")), Fixture("QZC"));
    EXPECT_EQ(Entries(Extended(folder)), std::vector<std::string>{"Nolva.html"});
  }
}

TEST(PageFileWin32, AFailureNamesThePathAsGiven) {
  for (const auto& f : kFolders) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string path = Utf8(dir.path() / PathFromUtf8(f.relative)) + "\\Nolva.html";
    const auto failure = nolva::page::WritePageFile(path, Template("QZE"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->path, path);
    EXPECT_EQ(failure->reason, SystemReason(WriteProblem::MissingFolder));
  }
}

}  // namespace
