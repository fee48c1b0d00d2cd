#pragma once
// The window's implementation of the host interface: events go to the page through
// the bridge, links to the desktop's default handler, text to the GTK clipboard,
// notifications to the desktop's notification service.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "host/app_handle.hpp"
#include "shell/gtk/bridge.hpp"

namespace dovra::shell {

// Names a file that stands in for the save dialog's answer: the export tests set it,
// so no dialog waits for a person. Read once, when the window starts.
inline constexpr const char* kExportPathVariable = "DOVRA_EXPORT_PATH";

class GtkAppHandle final : public AppHandle {
public:
  // `parent` gives the window dialogs belong to (null when there is none);
  // `export_path`, when not empty, answers every save dialog instead of the user.
  GtkAppHandle(std::shared_ptr<PageBridge> bridge, std::function<GtkWindow*()> parent, std::string export_path)
      : bridge_(std::move(bridge)), parent_(std::move(parent)), export_path_(std::move(export_path)) {}

  void emit(std::string_view event, const Json& payload) override;
  void board_list_changed(const BoardListSource& take) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> write_clipboard(const std::string& text) override;
  // The desktop's own save dialog (a portal where there is one), on the main thread.
  void choose_save_path(const std::string& file_name, SavePathReply reply) override;
  // A GNotification from the window's application, sent on the main thread when the
  // window is not the active one; a newer one replaces the one still shown.
  std::expected<void, std::string> notify_desktop(const std::string& text) override;

private:
  std::shared_ptr<PageBridge> bridge_;
  std::function<GtkWindow*()> parent_;
  std::string export_path_;
};

}  // namespace dovra::shell
