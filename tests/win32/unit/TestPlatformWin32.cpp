// The unit tests' view of Windows: the templates as the program carries them
// (the very files src/page/*.html) and the fixtures, both compiled in, and
// the system's own message for an error.
#include <windows.h>

#include "TestPlatform.h"

namespace nolva::test {

namespace data {
extern const std::string_view kQZETemplate;
extern const std::string_view kQZCTemplate;
extern const std::string_view kQZEFixture;
extern const std::string_view kQZCFixture;
}  // namespace data

const page::Lines& Template(std::string_view edition) {
  static const page::Lines qze = page::SplitLines(data::kQZETemplate);
  static const page::Lines qzc = page::SplitLines(data::kQZCTemplate);
  return edition == "QZE" ? qze : qzc;
}

std::string Fixture(std::string_view edition) {
  return std::string(edition == "QZE" ? data::kQZEFixture : data::kQZCFixture);
}

// FormatMessageW's text as one line, without its final period.
std::string SystemReason(WriteProblem problem) {
  // What Windows documents for a rename onto a folder, and for a file
  // created in a folder that does not exist.
  const DWORD error =
      problem == WriteProblem::FolderInTheWay ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  return Utf8(fs::path(text));
}

}  // namespace nolva::test
