#pragma once
// How the window's web view is set up: the web context and the view settings. Kept
// in one place so that the benchmark's minimal window (bench/minimal_window.cpp) is
// built with exactly the same choices.

#include <webkit2/webkit2.h>

namespace dovra::shell {

// A new web context for the page: ephemeral (nothing of the page is kept on disk).
WebKitWebContext* new_page_context();

// A new settings object for the page's web view. `automation`: the window test
// tier drives the window; the page's console then goes to standard output. `lean`:
// the choices made for a page that is one table of text (drawn without the GPU
// compositor); the app always uses them, the benchmark turns them off to show what
// they save.
WebKitSettings* new_page_settings(bool automation, bool lean = true);

}  // namespace dovra::shell
