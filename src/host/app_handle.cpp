/*
 * Supplies the default per-user data directory, kAppIdentifier under GLib's user data directory,
 * and the compact JSON serialisation every shell shares.
 */
#include "host/app_handle.hpp"

#include <glib.h>

namespace dovra {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') {
    return std::unexpected("no user data directory is known for this account");
  }
  return std::filesystem::path(base) / kAppIdentifier;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dovra
