// What the unit tests need of the system they run on. The portable part is
// here; the page templates, the fixtures and the system's words for a failed
// write come from TestPlatformPosix.cpp or tests/win32/unit/TestPlatformWin32.cpp.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "page/PageFile.h"

namespace nolva::test {

namespace fs = std::filesystem;

// Paths and the program's UTF-8 strings; fs::path::string() would go through
// the ANSI code page on Windows.
inline std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

inline fs::path PathFromUtf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(Utf8(entry.path().filename()));
  return names;
}

// Sets a variable of this process's environment, which the processes it
// starts inherit.
inline void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// A new folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "nolva-") {
    std::random_device random;
    do {
      path_ = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    // Folders made read-only by a test must open again to be removed.
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(path_, ignored), end; it != end;
         it.increment(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The template of `edition` ("QZE" or "QZC") as the program carries it.
const page::Lines& Template(std::string_view edition);

// The bytes of tests/fixtures/page/<edition>.Nolva.html.
std::string Fixture(std::string_view edition);

enum class WriteProblem { FolderInTheWay, MissingFolder };

// The system's reason the page writer reports for `problem`.
std::string SystemReason(WriteProblem problem);

}  // namespace nolva::test
