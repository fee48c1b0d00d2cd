#pragma once
// The product's shell: one GTK window holding the embedded page.

namespace dovra::shell {

// Prepares the back end, builds the application and its window, runs the setup
// hook and then the GTK main loop; returns the process exit status. When the back
// end cannot start, prints its error to standard error and fails before any window
// exists. The only argument looked at is "--automation" (given by WebKit's
// WebDriver), which lets WebDriver drive the window; all others are ignored.
int run_window_shell(int argc, char** argv);

}  // namespace dovra::shell
