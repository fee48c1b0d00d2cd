#pragma once
// Serves the embedded page (index.html, its script modules and styles.css, compiled
// into the executable with GResource) from the page's own URI scheme.

#include <webkit2/webkit2.h>

namespace dovra::shell {

// Registers the page scheme on `context` (secure and CORS-enabled, so module
// scripts load from it). Every answer carries the page's Content-Security-Policy.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace dovra::shell
