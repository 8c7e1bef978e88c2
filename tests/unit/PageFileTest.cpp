/*
 * Tests the page writer, which takes a path given as UTF-8. WritePageFile writes a page at once
 * and returns std::nullopt, or a failure holding the path and the system's reason. PreparePageFile
 * stages a page that only PlacePageFile puts in place; DiscardPageFile, or simply dropping the
 * prepared value, keeps the old page. PageFileBytes and SplitLines give the byte form and the line
 * split. After writes, the tests list the folder to check that no staged file was left behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestPlatform.h"
#include "page/PageFile.h"

using nolva::page::Lines;
using nolva::test::Entries;
using nolva::test::Fixture;
using nolva::test::ReadFile;
using nolva::test::SystemReason;
using nolva::test::TempDir;
using nolva::test::Template;
using nolva::test::Utf8;
using nolva::test::WriteProblem;
namespace fs = std::filesystem;

namespace {

TEST(PageFile, EachEditionIsWrittenByteForByteAsTheFixture) {
  TempDir dir;
  // Both editions go to the same path, so the second write replaces the first; the Entries check
  // after the loop shows that replacing leaves only the page.
  for (const char* edition : {"QZE", "QZC"}) {
    SCOPED_TRACE(edition);
    const fs::path path = dir.path() / "Nolva.html";
    ASSERT_EQ(nolva::page::WritePageFile(Utf8(path), Template(edition)), std::nullopt);
    const std::string fixture = Fixture(edition);
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(ReadFile(path), fixture);
  }
  // Replacing leaves only the page itself.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Nolva.html"});
}

TEST(PageFile, APreparedPageReplacesTheOldOneOnlyWhenPlaced) {
  // Expected bytes follow PageFileBytes: the UTF-8 byte order mark, then each line ended with CR
  // LF, so {"old"} becomes the mark plus "old\r\n".
  const std::string oldPage =
      "\xEF\xBB\xBF"
      "old\r\n";
  const std::string newPage =
      "\xEF\xBB\xBF"
      "new\r\n";
  // Dropped calls neither Place nor Discard: prepared just goes out of scope at the inner closing
  // brace, and that must keep the old page just as Discarded does.
  enum class End { Placed, Discarded, Dropped };
  for (const End end : {End::Placed, End::Discarded, End::Dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    const fs::path path = dir.path() / "Nolva.html";
    ASSERT_EQ(nolva::page::WritePageFile(Utf8(path), {"old"}), std::nullopt);
    {
      auto prepared = nolva::page::PreparePageFile(Utf8(path), {"new"});
      ASSERT_FALSE(prepared.failure.has_value());
      EXPECT_EQ(ReadFile(path), oldPage) << "nothing in place before it is placed";
      if (end == End::Placed) {
        EXPECT_EQ(nolva::page::PlacePageFile(prepared), std::nullopt);
      } else if (end == End::Discarded) {
        nolva::page::DiscardPageFile(prepared);
      }
    }
    // Checked only after the inner block, so the prepared value's destruction has already run.
    EXPECT_EQ(ReadFile(path), end == End::Placed ? newPage : oldPage);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Nolva.html"});
  }
}

// A program ended before its prepared page was placed (the host's kill
// while the engine starts) leaves the old page and nothing else. Where death
// tests start the test program again (Windows), the child runs this test
// from its start with a folder of its own; it prepares its page in the
// parent's, which it finds in the environment it inherited while that
// folder exists.
TEST(PageFileDeathTest, AProgramEndedBeforePlacingItsPageLeavesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "Nolva.html";
  ASSERT_EQ(nolva::page::WritePageFile(Utf8(path), {"old"}), std::nullopt);
  const std::string before = ReadFile(path);
  const char* given = std::getenv("NOLVA_TEST_PAGE");
  // The variable is set only when none names a folder that still exists, so a re-run child keeps
  // the parent's path and prepares its page in the folder the parent then checks.
  if (given == nullptr || !fs::exists(nolva::test::PathFromUtf8(given).parent_path())) {
    nolva::test::SetEnvironment("NOLVA_TEST_PAGE", Utf8(path));
  }
  // std::_Exit skips destructors and exit handlers, so the prepared page's own cleanup never runs;
  // code 7 means the prepare succeeded, 1 that it failed.
  EXPECT_EXIT(
      {
        auto prepared = nolva::page::PreparePageFile(std::getenv("NOLVA_TEST_PAGE"), {"new"});
        // Ended at once, as a kill ends it: nothing of the program runs after.
        std::_Exit(prepared.failure ? 1 : 7);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Nolva.html"});
}

TEST(PageFile, TemplatesAre52LinesDifferingOnlyInTheAgent) {
  const Lines& qze = Template("QZE");
  const Lines& qzc = Template("QZC");
  // Only index 21, the 22nd line, may differ; the message adds one to give the line's 1-based
  // number.
  ASSERT_EQ(qze.size(), 52u);
  ASSERT_EQ(qzc.size(), 52u);
  for (size_t i = 0; i < qze.size(); ++i) {
    if (i == 21) continue;
    EXPECT_EQ(qze[i], qzc[i]) << "line " << i + 1;
  }
  EXPECT_EQ(qze[21], "    agentName: \"Assistant OpenAI-e71d9\",");
  EXPECT_EQ(qzc[21], "    agentName: \"Assistant OpenAI-f3c60\",");
  EXPECT_EQ(qze[17],
            "  import Agent from "
            "'https://cdn.jsdelivr.net/npm/@agent-embed/js@latest/dist/web.js'");
}

TEST(PageFile, BytesAreBomThenEveryLineWithCrLf) {
  EXPECT_EQ(nolva::page::PageFileBytes({"a", "", " b "}),
            "\xEF\xBB\xBF"
            "a\r\n\r\n b \r\n");
  // Even an empty list of lines still yields the byte order mark on its own.
  EXPECT_EQ(nolva::page::PageFileBytes({}), "\xEF\xBB\xBF");
}

TEST(PageFile, SplitLinesKeepsEmptyLinesAndBlanks) {
  // A trailing newline adds no final empty line, a missing one still keeps the last line, and
  // empty input gives no lines at all.
  EXPECT_EQ(nolva::page::SplitLines("a\n\n  b\n"), (Lines{"a", "", "  b"}));
  EXPECT_EQ(nolva::page::SplitLines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(nolva::page::SplitLines(""), Lines{});
}

TEST(PageFile, FailureLeavesNothingBehindAndGivesTheReason) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& folder);
    WriteProblem problem;
    std::vector<std::string> left;
  };
  // Each case arranges one failure before the write: a directory already holding the page's name,
  // or the folder removed. left lists what must remain in the folder afterwards.
  const Case cases[] = {
      {"folder in the way",
       [](const fs::path& folder) { fs::create_directory(folder / "Nolva.html"); },
       WriteProblem::FolderInTheWay,
       {"Nolva.html"}},
      {"missing folder",
       [](const fs::path& folder) { fs::remove(folder); },
       WriteProblem::MissingFolder,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directory(folder);
    c.arrange(folder);
    const std::string path = Utf8(folder / "Nolva.html");
    const auto failure = nolva::page::WritePageFile(path, Template("QZE"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->path, path);
    EXPECT_EQ(failure->reason, SystemReason(c.problem));
    // With the folder removed there is nothing to list.
    if (fs::exists(folder)) {
      EXPECT_EQ(Entries(folder), c.left);
    }
  }
}

}  // namespace
