// The page writer on Windows paths: folder names beyond ASCII, paths beyond
// MAX_PATH, and their failures named in UTF-8 as given; an old page that is
// read-only or held open for a while by someone else.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <thread>

#include "TestPlatform.h"
#include "page/PageFile.h"

namespace {

namespace fs = std::filesystem;
using nolva::test::Fixture;
using nolva::test::PathFromUtf8;
using nolva::test::ReadFile;
using nolva::test::SystemReason;
using nolva::test::TempDir;
using nolva::test::Template;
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

// What stands in the way of replacing the old page: set up by `arrange`,
// cleared (if ever) by what it returns.
struct OldPage {
  const char* name;
  std::function<std::function<void()>(const fs::path&)> arrange;
};

const OldPage kOldPages[] = {
    // Windows refuses to move a file onto a read-only one (access denied);
    // Wine 8 replaces it all the same, so only Windows sees this case fail.
    {"read-only, and hidden",
     [](const fs::path& page) {
       SetFileAttributesW(page.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
       EXPECT_NE(GetFileAttributesW(page.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
       return [] {};
     }},
    // A virus scanner opens a freshly closed file and keeps it for a while.
    {"open elsewhere without sharing, for half a second",
     [](const fs::path& page) {
       const HANDLE held = CreateFileW(page.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
       EXPECT_NE(held, INVALID_HANDLE_VALUE);
       auto scanner = std::make_shared<std::thread>([held] {
         Sleep(500);
         CloseHandle(held);
       });
       return [scanner] { scanner->join(); };
     }},
};

TEST(PageFileWin32, ReplacesAnOldPageThatIsReadOnlyOrHeldForAWhile) {
  for (const auto& old : kOldPages) {
    SCOPED_TRACE(old.name);
    TempDir dir;
    const fs::path page = dir.path() / "Nolva.html";
    ASSERT_EQ(nolva::page::WritePageFile(Utf8(page), Template("QZE")), std::nullopt);
    const auto release = old.arrange(page);
    EXPECT_EQ(nolva::page::WritePageFile(Utf8(page), Template("QZC")), std::nullopt);
    release();
    EXPECT_EQ(ReadFile(page), Fixture("QZC"));
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Nolva.html"});
  }
}

}  // namespace
