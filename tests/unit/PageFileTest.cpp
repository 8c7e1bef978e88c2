#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "page/PageFile.h"
#include "platform/gtk/PageProducer.h"

namespace fs = std::filesystem;
using nolva::page::Lines;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class TempDir {
 public:
  TempDir() {
    g_autofree char* dir = g_dir_make_tmp("nolva-page-XXXXXX", nullptr);
    path_ = dir;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  fs::path path_;
};

const Lines& Template(const char* name) {
  static const Lines qze = nolva::page::LoadTemplate("/org/nolva/page/QZEScripts.html");
  static const Lines qzc = nolva::page::LoadTemplate("/org/nolva/page/QZCScripts.html");
  return std::string_view(name) == "QZE" ? qze : qzc;
}

TEST(PageFile, EachEditionIsWrittenByteForByteAsTheFixture) {
  TempDir dir;
  for (const char* edition : {"QZE", "QZC"}) {
    SCOPED_TRACE(edition);
    const fs::path path = dir.path() / "Nolva.html";
    ASSERT_EQ(nolva::page::WritePageFile(path, Template(edition)), std::nullopt);
    const std::string fixture =
        ReadFile(fs::path(NOLVA_FIXTURES_DIR) / "page" / (std::string(edition) + ".Nolva.html"));
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(ReadFile(path), fixture);
  }
  // Replacing leaves only the page itself.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Nolva.html"});
}

TEST(PageFile, TemplatesAre52LinesDifferingOnlyInTheAgent) {
  const Lines& qze = Template("QZE");
  const Lines& qzc = Template("QZC");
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
  EXPECT_EQ(nolva::page::PageFileBytes({}), "\xEF\xBB\xBF");
}

TEST(PageFile, SplitLinesKeepsEmptyLinesAndBlanks) {
  EXPECT_EQ(nolva::page::SplitLines("a\n\n  b\n"), (Lines{"a", "", "  b"}));
  EXPECT_EQ(nolva::page::SplitLines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(nolva::page::SplitLines(""), Lines{});
}

// Runs the write in a child process, as an ordinary user when the tests run
// as root (root writes into read-only folders), under an optional file-size
// limit; returns the failure's reason, or "" on success.
std::string WriteInChild(const fs::path& path, const Lines& lines,
                         rlim_t sizeLimit = RLIM_INFINITY) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    struct rlimit limit = {sizeLimit, sizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    const auto failure = nolva::page::WritePageFile(path, lines);
    const std::string reason = failure ? failure->path + "|" + failure->reason : "";
    if (write(pipeFds[1], reason.data(), reason.size()) < 0) _exit(3);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// A folder the child of WriteInChild may write to.
fs::path UserFolder(const TempDir& dir) {
  const fs::path folder = dir.path() / "app";
  fs::create_directory(folder);
  if (geteuid() == 0) {
    EXPECT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  return folder;
}

std::vector<std::string> EntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(PageFile, FailureLeavesNothingBehindAndGivesTheReason) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& folder);
    const char* reason;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"read-only folder",
       [](const fs::path& folder) {
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Permission denied",
       {}},
      {"folder in the way",
       [](const fs::path& folder) { fs::create_directory(folder / "Nolva.html"); },
       "Is a directory",
       {"Nolva.html"}},
      {"missing folder",
       [](const fs::path& folder) { fs::remove(folder); },
       "No such file or directory",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = UserFolder(dir);
    c.arrange(folder);
    const fs::path path = folder / "Nolva.html";
    EXPECT_EQ(WriteInChild(path, Template("QZE")), path.string() + "|" + c.reason);
    if (fs::exists(folder)) {
      EXPECT_EQ(EntriesOf(folder), c.left);
    }
  }
}

TEST(PageFile, AFailedWriteLeavesTheOldPageWhole) {
  TempDir dir;
  const fs::path folder = UserFolder(dir);
  const fs::path path = folder / "Nolva.html";
  ASSERT_EQ(WriteInChild(path, {"old"}), "");
  const std::string before = ReadFile(path);

  const Lines huge(1, std::string(64 * 1024, 'x'));
  EXPECT_EQ(WriteInChild(path, huge, 1024), path.string() + "|File too large");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"Nolva.html"});
}

}  // namespace
