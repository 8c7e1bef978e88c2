// Pieces of the GTK backend that its parts share.
#pragma once

#include <string>

namespace nolva::platform::gtk {

// Folder of the running executable.
std::string ExecutableFolder();

}  // namespace nolva::platform::gtk
