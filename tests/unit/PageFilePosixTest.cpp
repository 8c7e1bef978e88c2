// The page writer where only POSIX can arrange the failure: a folder the
// user may not write to (as an ordinary user even when the tests run as
// root) and a file-size limit that stops the write half-way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "TestPlatform.h"
#include "page/PageFile.h"

namespace fs = std::filesystem;
using nolva::page::Lines;
using nolva::test::ReadFile;
using nolva::test::TempDir;
using nolva::test::Template;

namespace {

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

TEST(PageFilePosix, AReadOnlyFolderLeavesNothingBehindAndGivesTheReason) {
  TempDir dir;
  const fs::path folder = UserFolder(dir);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path path = folder / "Nolva.html";
  EXPECT_EQ(WriteInChild(path, Template("QZE")), path.string() + "|Permission denied");
  EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{});
}

TEST(PageFilePosix, AFailedWriteLeavesTheOldPageWhole) {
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

// Until it is placed, the page has no name in the folder.
TEST(PageFilePosix, APreparedPageHasNoName) {
  TempDir dir;
  const fs::path path = dir.path() / "Nolva.html";
  ASSERT_EQ(nolva::page::WritePageFile(path, {"old"}), std::nullopt);
  auto prepared = nolva::page::PreparePageFile(path, {"new"});
  ASSERT_FALSE(prepared.failure.has_value());
  EXPECT_EQ(EntriesOf(dir.path()), std::vector<std::string>{"Nolva.html"});
}

}  // namespace
