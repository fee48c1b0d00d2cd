/*
 * Runs scripts in the page and reads the messages the page posts. At compile time it picks the
 * evaluate_javascript call for WebKitGTK 2.40 and later, or the older run_javascript call. Both
 * completion callbacks release the returned value and hand any error to one reporter, which prints
 * it unless the call was cancelled.
 */
#include "shell/gtk/webkit_compat.hpp"

#include <cstdio>

namespace dovra::shell::compat {
namespace {

// Takes ownership of `error`: every non-null error is freed here, so the callers must not free or
// reuse it after this call.
void report_script_error(GError* error) {
  if (error == nullptr) return;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    std::fprintf(stderr, "Window: page script failed: %s\n", error->message);
  }
  g_error_free(error);
}

#if WEBKIT_CHECK_VERSION(2, 40, 0)
void script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  report_script_error(error);
}
#else
void script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitJavascriptResult* value =
      webkit_web_view_run_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) webkit_javascript_result_unref(value);
  report_script_error(error);
}
#endif

}  // namespace

void evaluate_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      /*world_name=*/nullptr, /*source_uri=*/nullptr,
                                      /*cancellable=*/nullptr, script_done, nullptr);
#else
  webkit_web_view_run_javascript(view, script.c_str(), nullptr, script_done, nullptr);
#endif
}

std::optional<std::string> posted_message_json(gpointer message) {
  // In the 4.1 API the signal carries a WebKitJavascriptResult (a JSCValue only in
  // the 6.0 API); its accessor is deprecated but the only way in.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(message));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (value == nullptr) return std::nullopt;
  // An indent of 0 gives compact JSON on one line; the returned buffer is copied into a
  // std::string and then freed with g_free.
  char* json = jsc_value_to_json(value, 0);
  if (json == nullptr) return std::nullopt;
  std::string text(json);
  g_free(json);
  return text;
}

}  // namespace dovra::shell::compat
