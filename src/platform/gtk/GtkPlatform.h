// The GTK side of the program: the display, and the main window built from
// its stored description and bound to TNolvaFrm.
#pragma once

#include <memory>
#include <string>

namespace nolva {
class TNolvaFrm;
}

namespace nolva::platform::gtk {

class EngineProbe;

// Connects to the display (X11 preferred, so that the window can place
// itself, also under Wayland through XWayland). False when there is none.
bool OpenDisplay(const char* applicationName);

// Folder of the running executable.
std::string ExecutableFolder();

class MainForm {
 public:
  // Creates NolvaFrm, hidden, from its stored description; its web view
  // comes up once `engine` has found the engine working.
  explicit MainForm(std::unique_ptr<EngineProbe> engine);
  ~MainForm();
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  TNolvaFrm& Form();

  // Shows the window and runs the event loop until the window is closed.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolva::platform::gtk
