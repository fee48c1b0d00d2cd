#pragma once
// Every difference between WebKitGTK releases that the window shell cares about
// lives here, so the rest of the shell calls one API.

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace dovra::shell::compat {

// Runs `script` in the page's main world; the result is ignored, a failure other
// than a cancelled call is written as one line to standard error. Main thread only.
void evaluate_script(WebKitWebView* view, const std::string& script);

// The JSON text of a value posted to a script message handler, or nothing when
// the value cannot be written as JSON. `message` is the signal's argument of
// "script-message-received".
std::optional<std::string> posted_message_json(gpointer message);

}  // namespace dovra::shell::compat
