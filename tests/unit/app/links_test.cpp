/*
 * Tests that open_external_url and open_board_url trim, validate and normalise text before handing
 * it to the app's opener, and that when the opener fails they fall back to a program found on
 * PATH. FakePath replaces PATH with a temporary directory that may hold a shell script named
 * kFallbackOpener, which writes its arguments to a log, so the fallback can be observed without
 * starting a real program. RecordingApp stands in for the opener: open_result_ sets its outcome
 * and opened_ records each URL it is asked for. The last two tests call open_url_via_shell
 * directly to check how arguments and descriptors reach the program.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/links.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory to put on PATH instead of the real one, optionally holding a fake
// fallback program that writes its arguments, one per line, to a file. The real
// program is never started by these tests.
class FakePath {
public:
  // With a program, the script prints each argument on its own line; without one, nothing is
  // written, so no fallback can be found on PATH.
  explicit FakePath(bool with_program)
      : FakePath(std::string(with_program ? "for a in \"$@\"; do printf '%s\\n' \"$a\"; done" : "")) {}

  // A fake program whose standard output (`script`'s) ends up in the log.
  explicit FakePath(const std::string& script) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/dovra-links-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (!script.empty()) {
      const auto program = dir_ / kFallbackOpener;
      // The script writes to args.tmp and then renames it to args, so the log only ever appears
      // complete and arguments() cannot read a half-written file.
      std::ofstream(program) << "#!/bin/sh\n{ " << script << "; } > '" << (dir_ / "args.tmp").string()
                             << "'\n/bin/mv '" << (dir_ / "args.tmp").string() << "' '" << log().string() << "'\n";
      ::chmod(program.c_str(), 0755);
    }
    // The old PATH, or the fact that there was none, is kept so the destructor can put back
    // exactly what was there.
    if (const char* old = ::getenv("PATH")) saved_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(dir_);
  }

  // The arguments the fake program was started with, waiting up to 5 s for it to
  // run; nothing if it did not run.
  std::optional<std::string> arguments() const {
    // Polls every 50 ms up to 100 times (about 5 s), because the fallback runs as a separate
    // process and may finish after the call returns.
    for (int i = 0; i < 100 && !fs::exists(log()); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(log())) return std::nullopt;
    std::ifstream in(log());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

private:
  fs::path log() const { return dir_ / "args"; }
  fs::path dir_;
  // Empty when PATH was unset at construction.
  std::optional<std::string> saved_;
};

// Whether FakePath provides the fallback program; Missing leaves PATH with nothing to run.
enum class Fallback { Starts, Missing };

// The defaults describe a working opener and no fallback program, so most cases set only input and
// outcome.
struct LinkCase {
  const char* name;
  std::expected<void, std::string> (*open)(AppHandle&, std::string_view);
  const char* input;
  bool opener_works = true;
  Fallback fallback = Fallback::Missing;
  const char* opened = nullptr;  // URL handed to the opener; nullptr: opener not asked
  const char* error = nullptr;   // nullptr: success
};

TEST(OpenLinks, Cases) {
  const LinkCase cases[] = {
      {.name = "external url is trimmed", .open = open_external_url, .input = " \t https://example.com/dl?v=1 \n",
       .opened = "https://example.com/dl?v=1"},
      {.name = "Unicode spaces count as white space", .open = open_external_url,
       .input = "\u00a0http://example.com/\u2003", .opened = "http://example.com/"},
      {.name = "empty url", .open = open_external_url, .input = "", .error = "No URL"},
      {.name = "blank url", .open = open_external_url, .input = " \t\r\n ", .error = "No URL"},
      {.name = "javascript url", .open = open_external_url, .input = "javascript:alert(1)", .error = "Unsupported URL"},
      {.name = "file url", .open = open_external_url, .input = "file:///etc/passwd", .error = "Unsupported URL"},
      {.name = "option-like text", .open = open_external_url, .input = "-x", .error = "Unsupported URL"},
      {.name = "no scheme", .open = open_external_url, .input = "example.com/download", .error = "Unsupported URL"},
      {.name = "web scheme without host", .open = open_external_url, .input = "https:/download",
       .error = "Unsupported URL"},
      {.name = "board address is trimmed", .open = open_board_url, .input = "  192.168.1.20  ",
       .opened = "http://192.168.1.20/"},
      {.name = "board host name", .open = open_board_url, .input = "quorvane-board.local",
       .opened = "http://quorvane-board.local/"},
      {.name = "empty address", .open = open_board_url, .input = "", .error = "No IP address"},
      {.name = "blank address", .open = open_board_url, .input = "   ", .error = "No IP address"},
      {.name = "address with an option smuggled in", .open = open_board_url, .input = "x/ -foo",
       .error = "Unsupported URL"},
      {.name = "address with a path", .open = open_board_url, .input = "198.51.100.7/admin",
       .error = "Unsupported URL"},
      {.name = "address with a user part", .open = open_board_url, .input = "evil.invalid@198.51.100.7",
       .error = "Unsupported URL"},
      {.name = "address with a query", .open = open_board_url, .input = "198.51.100.7?x", .error = "Unsupported URL"},
      // The board chooses no origin: not this computer, nor a port or an escaped host.
      {.name = "loopback", .open = open_board_url, .input = "127.0.0.1", .error = "Unsupported URL"},
      {.name = "this network", .open = open_board_url, .input = "0.0.0.0", .error = "Unsupported URL"},
      {.name = "address with a port", .open = open_board_url, .input = "198.51.100.7:8080", .error = "Unsupported URL"},
      {.name = "bracketed IPv6 loopback", .open = open_board_url, .input = "[::1]", .error = "Unsupported URL"},
      {.name = "escaped host", .open = open_board_url, .input = "%31%32%37.0.0.1", .error = "Unsupported URL"},
      {.name = "opener fails, fallback starts", .open = open_external_url, .input = "https://example.com/",
       .opener_works = false, .fallback = Fallback::Starts, .opened = "https://example.com/"},
      {.name = "both fail", .open = open_external_url, .input = " https://example.com/ ", .opener_works = false,
       .opened = "https://example.com/",
       .error = "Failed to open https://example.com/: no default handler; fallback: No such file or directory"},
      {.name = "both fail for a board", .open = open_board_url, .input = "198.51.100.7", .opener_works = false,
       .opened = "http://198.51.100.7/",
       .error = "Failed to open http://198.51.100.7/: no default handler; fallback: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePath path(c.fallback == Fallback::Starts);
    test::RecordingApp app;
    // Makes the opener fail so the fallback is tried.
    if (!c.opener_works) app.open_result_ = std::unexpected(std::string("no default handler"));

    auto result = c.open(app, c.input);

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    // The opener is asked once with the normalised URL, even when the fallback then runs; rejected
    // input never reaches it.
    EXPECT_EQ(app.opened_, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
    if (c.fallback == Fallback::Starts) {
      // The URL reaches the program unchanged, as its only argument.
      EXPECT_EQ(path.arguments(), std::optional<std::string>(std::string(c.opened) + "\n"));
    }
  }
}

TEST(OpenUrlViaShell, PassesTheTextAsOneArgumentWithoutAShell) {
  FakePath path(true);
  // Spaces, ";", "$(...)" and quotes would be split or run by a shell; the script must receive the
  // whole text as one argument, unchanged.
  const std::string url = "https://example.com/a b;$(echo injected)?q='1'";
  ASSERT_TRUE(open_url_via_shell(url));
  EXPECT_EQ(path.arguments(), std::optional<std::string>(url + "\n"));
}

TEST(OpenUrlViaShell, TheProgramInheritsNoOtherDescriptor) {
  // Sockets of the async runtime are not close-on-exec; this one stands in for them.
  // (Numbered well above what the listing program opens for itself.)
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  // F_DUPFD returns the lowest free descriptor at or above 50, keeping the copy apart from 0 to 2
  // and from what ls opens itself.
  const int leaked = ::fcntl(socket, F_DUPFD, 50);
  ::close(socket);
  ASSERT_GE(leaked, 50);
  FakePath path(std::string("/bin/ls /proc/self/fd"));  // ls lists its own descriptors
  ASSERT_TRUE(open_url_via_shell("https://example.com/"));
  auto listed = path.arguments();
  ::close(leaked);
  ASSERT_TRUE(listed);
  std::istringstream lines(*listed);
  std::vector<int> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
  // The standard descriptors 0, 1 and 2 must still be open in the program, while the duplicated
  // socket must not be.
  EXPECT_THAT(fds, ::testing::IsSupersetOf({0, 1, 2}));
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(leaked))) << *listed;
}

}  // namespace
}  // namespace dovra
