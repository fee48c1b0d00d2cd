#include "app/links.hpp"

#include <cstring>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "board/board_url.hpp"
#include "record/board.hpp"
#include "runtime/process.hpp"

namespace dovra {

namespace {

namespace urls = boost::urls;

std::expected<void, std::string> open_with_fallback(AppHandle& app, const std::string& url) {
  auto opened = app.open_url(url);
  if (opened) return {};
  auto fallback = open_url_via_shell(url);
  if (fallback) return {};
  return std::unexpected("Failed to open " + url + ": " + opened.error() + "; fallback: " + fallback.error());
}

}  // namespace

std::expected<void, std::string> open_url_via_shell(const std::string& url) {
  // The opener inherits standard input, output and error.
  auto started = spawn_program(kFallbackOpener, {kFallbackOpener, url}, ChildStreams{});
  if (!started) return std::unexpected(std::string(std::strerror(started.error())));
  // Nobody looks at the outcome, but the child must not stay behind as a zombie.
  try {
    std::thread([pid = *started] { wait_for_child(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped at exit; the program was started all the same.
  }
  return {};
}

bool is_web_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::expected<void, std::string> open_external_url(AppHandle& app, std::string_view url) {
  const std::string trimmed = trimmed_utf8(url);
  if (trimmed.empty()) return std::unexpected(std::string("No URL"));
  if (!is_web_url(trimmed)) return std::unexpected(std::string("Unsupported URL"));
  return open_with_fallback(app, trimmed);
}

std::expected<void, std::string> open_board_url(AppHandle& app, std::string_view ip) {
  const std::string trimmed = trimmed_utf8(ip);
  if (trimmed.empty()) return std::unexpected(std::string("No IP address"));
  // Built like every URL to a board, so the same checks decide which origin the
  // browser opens: no port, user part, path, escape or address of this computer.
  auto url = board_url(trimmed, "/");
  if (!url) return std::unexpected(std::string("Unsupported URL"));
  return open_with_fallback(app, *url);
}

}  // namespace dovra
