#pragma once
// The product's shell: one GTK window holding the embedded page.

namespace dovra::shell {

// Prepares the back end, builds the application and its window, runs the setup
// hook and then the GTK main loop; stops the async runtime and returns the process
// exit status. When the back end cannot start, prints its error to standard error and
// fails before any window exists. Command-line arguments are ignored.
int run_window_shell();

// WebDriver may drive the window only when the environment says so: the window test
// tier sets DOVRA_AUTOMATION=1. A command-line switch would open that to anyone who
// can start the installed program with arguments.
inline constexpr const char* kAutomationVariable = "DOVRA_AUTOMATION";
bool automation_requested(const char* value);

}  // namespace dovra::shell
