// The GTK 3 + WebKitGTK layer: application, menu bar, the main window with its web view,
// the app scheme, the page scripts and downloads.
#pragma once

#include <string>

#include "app_context.hpp"

namespace korvana::shell {

// Opens the main window for `context` and runs the event loop until the last window is
// closed or Quit is chosen. Returns the loop's exit status; sets `error` (and returns
// nonzero) when the application cannot be started.
int run_application(const AppContext& context, std::string& error);

}  // namespace korvana::shell
