// What the entry point sees of the platform: the same declarations for every
// backend, each implemented once in src/platform/<backend>/.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nolva {
class TNolvaFrm;
}

namespace nolva::platform {

// The arguments after the program path, as the platform splits its command
// line, in UTF-8 (or, on Linux, as the bytes given).
std::vector<std::string> Arguments(int argc, char** argv);

// Starts what is best started early, before the display is opened (on Linux,
// the check of the web engine's helper processes).
void Prepare();

// Connects to the desktop and names the application. False, after telling the
// user how, when there is no desktop to show a window on.
bool OpenDisplay(const char* applicationName);

class MainForm {
 public:
  // Creates NolvaFrm, hidden, from its stored description.
  MainForm();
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

}  // namespace nolva::platform
