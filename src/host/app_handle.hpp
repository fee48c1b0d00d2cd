#pragma once
// The host interface the core talks to. The GTK window and the headless CLI each
// implement it; tests use a recording implementation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/product.hpp"

namespace dovra {

// A "boards-updated" payload, already written as JSON text, with the number of its
// snapshot: numbers grow in the order the snapshots were taken.
struct BoardListSnapshot {
  std::uint64_t sequence = 0;
  std::string json;
};

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Broadcasts an event to every listener. Fire-and-forget: failures are dropped.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The board list changed: "boards-updated" is due. `take` makes the current list when
  // called, from any thread, as often as the shell likes. By default it is taken and
  // broadcast through emit() at once; a shell that passes JSON on as text, or shows only
  // the latest list, overrides this and may take the list later, and less often than
  // the list changes.
  using BoardListSource = std::function<BoardListSnapshot()>;
  virtual void board_list_changed(const BoardListSource& take) { emit("boards-updated", Json::parse(take().json)); }

  // The per-user application data directory (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  virtual std::string version() const { return std::string(kAppVersion); }

  // Hands a URL to the desktop's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Replaces the clipboard with plain text.
  virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;

  // Asks the user where to save a file (the desktop's save dialog), suggesting
  // `file_name`. `reply` gets the chosen path, nothing when the user cancelled, or an
  // error text; it may run on any thread, before or after this returns.
  using SavePath = std::expected<std::optional<std::filesystem::path>, std::string>;
  using SavePathReply = std::function<void(SavePath)>;
  virtual void choose_save_path(const std::string& file_name, SavePathReply reply) {
    (void)file_name;
    reply(std::unexpected(std::string("No save dialog in this shell")));
  }

  // Shows `text` as a desktop notification when the user is looking elsewhere (the
  // window is not focused); otherwise does nothing. `text` is one line of checked,
  // bounded text. Any thread. An error when this shell has no desktop to notify.
  virtual std::expected<void, std::string> notify_desktop(const std::string& text) {
    (void)text;
    return std::unexpected(std::string("No desktop notifications in this shell"));
  }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// "<XDG data home>/com.quorvane.dovra", the directory both shells use.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

// Serialises a payload the way every shell sends it: compact, and invalid UTF-8
// replaced rather than thrown on.
std::string dump_json(const Json& value);

}  // namespace dovra
