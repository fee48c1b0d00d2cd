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

// One id for every notification: a newer summary replaces the one still shown.
constexpr const char* kNotificationId = "updates-finished";

// Some notification services read the body as markup, where a tag could add a link
// or an image; the text is plain (and may hold a board's name), so no tag may start
// in it: each "<" becomes the look-alike U+2039.
std::string without_tags(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\u2039";
    } else {
      out += c;
    }
  }
  return out;
}

void send_notification(GtkWindow* window, const std::string& text) {
  if (window == nullptr || gtk_window_is_active(window)) return;  // the user is looking at it
  GtkApplication* application = gtk_window_get_application(window);
  // Without a session bus there is nobody to send it to.
  if (application == nullptr || g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr) return;
  GNotification* notification = g_notification_new(std::string(kProductName).c_str());
  g_notification_set_body(notification, without_tags(text).c_str());
  g_application_send_notification(G_APPLICATION(application), kNotificationId, notification);
  g_object_unref(notification);
}

struct SaveDialogAnswer {
  AppHandle::SavePathReply reply;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveDialogAnswer> answer(static_cast<SaveDialogAnswer*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  answer->reply(std::move(chosen));
}

}  // namespace

void GtkAppHandle::choose_save_path(const std::string& file_name, SavePathReply reply) {
  if (!export_path_.empty()) {
    reply(std::filesystem::path(export_path_));
    return;
  }
  run_on_main([parent = parent_, file_name, reply = std::move(reply)]() mutable {
    if (gdk_display_get_default() == nullptr) {
      reply(std::unexpected(std::string("the save dialog is not available: no display")));
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Export", parent ? parent() : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, file_name.c_str());
    if (const auto dot = file_name.rfind('.'); dot != std::string::npos) {
      GtkFileFilter* filter = gtk_file_filter_new();
      const std::string extension = file_name.substr(dot + 1);
      std::string upper = extension;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_set_name(filter, (upper + " files").c_str());
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new SaveDialogAnswer{std::move(reply)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

std::expected<void, std::string> GtkAppHandle::notify_desktop(const std::string& text) {
  run_on_main([parent = parent_, text] { send_notification(parent ? parent() : nullptr, text); });
  return {};
}

void GtkAppHandle::emit(std::string_view event, const Json& payload) { bridge_->emit(event, payload); }

void GtkAppHandle::board_list_changed(const BoardListSource& take) { bridge_->board_list_changed(take); }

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
