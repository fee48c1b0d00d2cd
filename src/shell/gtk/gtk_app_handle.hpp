#pragma once
// The window's implementation of the host interface: events go to the page through
// the bridge, links to the desktop's default handler, text to the GTK clipboard.

#include <memory>

#include "app/app_handle.hpp"
#include "shell/gtk/bridge.hpp"

namespace dovra::shell {

class GtkAppHandle final : public AppHandle {
public:
  explicit GtkAppHandle(std::shared_ptr<PageBridge> bridge) : bridge_(std::move(bridge)) {}

  void emit(std::string_view event, const Json& payload) override;
  void emit_board_list(const BoardListSnapshot& list) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> write_clipboard(const std::string& text) override;

private:
  std::shared_ptr<PageBridge> bridge_;
};

}  // namespace dovra::shell
