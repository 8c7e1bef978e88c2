// The unit tests' view of a POSIX system: templates from the program's
// GResource, fixtures from the source tree, strerror's words.
#include <cerrno>
#include <cstring>

#include "TestPlatform.h"
#include "platform/gtk/PageProducer.h"

namespace nolva::test {

const page::Lines& Template(std::string_view edition) {
  static const page::Lines qze = page::LoadTemplate("/org/nolva/page/QZEScripts.html");
  static const page::Lines qzc = page::LoadTemplate("/org/nolva/page/QZCScripts.html");
  return edition == "QZE" ? qze : qzc;
}

std::string Fixture(std::string_view edition) {
  return ReadFile(fs::path(NOLVA_FIXTURES_DIR) / "page" / (std::string(edition) + ".Nolva.html"));
}

std::string SystemReason(WriteProblem problem) {
  return std::strerror(problem == WriteProblem::FolderInTheWay ? EISDIR : ENOENT);
}

}  // namespace nolva::test
