#include "app/links.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

extern char** environ;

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
  std::string program = kFallbackOpener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The opener inherits standard input, output and error, and nothing else: the
  // runtime's sockets are not close-on-exec.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Nobody looks at the outcome, but the child must not stay behind as a zombie.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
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

std::string trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::expected<void, std::string> open_external_url(AppHandle& app, std::string_view url) {
  const std::string trimmed = trim_white_space(url);
  if (trimmed.empty()) return std::unexpected(std::string("No URL"));
  if (!is_web_url(trimmed)) return std::unexpected(std::string("Unsupported URL"));
  return open_with_fallback(app, trimmed);
}

std::expected<void, std::string> open_board_url(AppHandle& app, std::string_view ip) {
  const std::string trimmed = trim_white_space(ip);
  if (trimmed.empty()) return std::unexpected(std::string("No IP address"));
  const std::string url = "http://" + trimmed + "/";
  // The address must make up the whole authority: no user part, no path, query
  // or fragment smuggled in through it.
  auto parsed = urls::parse_uri(url);
  if (!parsed || !is_web_url(url) || parsed->has_userinfo() || parsed->encoded_path() != "/" ||
      parsed->has_query() || parsed->has_fragment()) {
    return std::unexpected(std::string("Unsupported URL"));
  }
  return open_with_fallback(app, url);
}

}  // namespace dovra
