#include "shell/gtk/web_settings.hpp"

namespace dovra::shell {

WebKitWebContext* new_page_context() { return webkit_web_context_new_ephemeral(); }

WebKitSettings* new_page_settings(bool automation) {
  return webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "enable-write-console-messages-to-stdout", automation ? TRUE : FALSE,
      nullptr);
}

}  // namespace dovra::shell
