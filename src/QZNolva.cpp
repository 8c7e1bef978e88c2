// Entry point. Only the host application starts the program, with "AUTO" and
// an edition code; any other start ends at once, silently, with exit code 0,
// before anything of the desktop is touched.
#include <span>

#include "Admission.h"
#include "Nolva.h"
#include "platform/Desktop.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = nolva::platform::Arguments(argc, argv);
  const auto start = nolva::AdmitHostStart(args);
  if (!start) return 0;

  nolva::platform::Prepare();
  if (!nolva::platform::OpenDisplay("Nolva")) return 1;

  nolva::platform::MainForm NolvaFrm;
  NolvaFrm.Form().SetCaption(nolva::CaptionText);
  NolvaFrm.Form().QZE = start->QZE;
  NolvaFrm.Run();
  return 0;
}
