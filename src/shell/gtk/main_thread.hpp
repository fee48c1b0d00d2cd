#pragma once
// The one way into the GTK main thread. Answers of task commands and events
// emitted by the back end arrive on worker threads; each is handed to the main
// loop here and runs there. Nothing else touches GTK from another thread.

#include <functional>

namespace dovra::shell {

// Runs `work` on the GTK main thread: at once when called there, otherwise as
// soon as the main loop gets to it (in the order of the calls from one thread).
// Work posted after the main loop has ended never runs.
void run_on_main(std::function<void()> work);

// True on the thread that runs the GTK main loop.
bool on_main_thread();

}  // namespace dovra::shell
