#include "shell/gtk/web_settings.hpp"

namespace dovra::shell {

WebKitWebContext* new_page_context() { return webkit_web_context_new_ephemeral(); }

WebKitSettings* new_page_settings(bool automation, bool lean) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "enable-write-console-messages-to-stdout", automation ? TRUE : FALSE,
      nullptr);
  if (lean) {
    // A table of text gains nothing from the GPU compositor, which costs the web
    // process about 60 MB even for a static page. (Turning off WebGL, media, audio,
    // the back-forward cache or the caches' size showed no saving, so they stay.)
    g_object_set(settings, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  }
  return settings;
}

}  // namespace dovra::shell
