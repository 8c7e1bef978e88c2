// Entry point. Only the host application starts the program, with "AUTO" and
// an edition code; any other start ends at once, silently, with exit code 0,
// before anything of the desktop is touched.
#include <cstdio>
#include <span>
#include <utility>

#include "Admission.h"
#include "Nolva.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/GtkWebBrowser.h"

int main(int argc, char** argv) {
  const auto start = nolva::AdmitHostStart(std::span<const char* const>(argv + 1, argc - 1));
  if (!start) return 0;

  // The engine check runs alongside the start of the desktop side.
  auto engine = nolva::platform::gtk::StartEngineProbe();
  if (!nolva::platform::gtk::OpenDisplay("Nolva")) {
    std::fputs("Nolva: nu s-a putut deschide niciun ecran grafic (verificați DISPLAY).\n", stderr);
    return 1;
  }

  nolva::platform::gtk::MainForm NolvaFrm(std::move(engine));
  NolvaFrm.Form().SetCaption(nolva::CaptionText);
  NolvaFrm.Form().QZE = start->QZE;
  NolvaFrm.Run();
  return 0;
}
