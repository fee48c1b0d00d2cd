#include "shell/gtk/gtk_app_handle.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/gtk/main_thread.hpp"

namespace dovra::shell {
namespace {

void set_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
}

}  // namespace

void GtkAppHandle::emit(std::string_view event, const Json& payload) { bridge_->emit(event, payload); }

void GtkAppHandle::emit_board_list(const BoardListSnapshot& list) { bridge_->emit_board_list(list.sequence, list.json); }

std::expected<std::filesystem::path, std::string> GtkAppHandle::app_data_dir() const {
  return default_app_data_dir();
}

std::expected<void, std::string> GtkAppHandle::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "no handler for this address";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<void, std::string> GtkAppHandle::write_clipboard(const std::string& text) {
  if (!on_main_thread()) {
    // The copy command runs on the main thread; from anywhere else the clipboard is
    // still only touched there.
    run_on_main([text] { set_clipboard_text(text); });
    return {};
  }
  if (gdk_display_get_default() == nullptr) {
    return std::unexpected(std::string("the clipboard is not available: no display"));
  }
  set_clipboard_text(text);
  return {};
}

}  // namespace dovra::shell
