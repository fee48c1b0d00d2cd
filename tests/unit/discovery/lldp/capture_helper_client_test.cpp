/*
 * Tests the client that reads frames from a capture helper program. FrameRecordReader turns a byte
 * stream of length-prefixed records into whole frames, however the stream is cut, and stops for
 * good at a length above kMaxFrame. capture_with_helper runs a helper on a device and hands each
 * frame to a callback. It then reports why the helper ended and whether it never captured at all.
 * find_capture_helper takes the helper's path only from an environment variable. The helpers are
 * shell scripts written into a temporary folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/lldp/capture_helper_client.hpp"
#include "discovery/lldp/helper_protocol.hpp"

namespace dovra {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace protocol = capture_protocol;

// A record is the header from encode_length followed by the frame bytes. The scripts below show
// this header as four bytes, high byte first.
Bytes record(const Bytes& frame) {
  auto header = protocol::encode_length(static_cast<std::uint32_t>(frame.size()));
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` in pieces cut at `cuts`; returns the frames and whether every feed succeeded.
std::pair<std::vector<Bytes>, bool> read_in_pieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  // A fresh reader for each call, so no partial record carries over between checks.
  FrameRecordReader reader;
  std::vector<Bytes> frames;
  bool ok = true;
  std::size_t from = 0;
  auto cut_points = cuts;
  cut_points.push_back(stream.size());
  for (std::size_t to : cut_points) {
    // feed is called first and its result is joined with ok afterwards. This way every piece is
    // still fed after a failure, which the checks need to show that later pieces deliver nothing.
    ok = reader.feed(std::span(stream).subspan(from, to - from),
                     [&](std::span<const std::uint8_t> f) { frames.emplace_back(f.begin(), f.end()); }) &&
         ok;
    from = to;
  }
  return {frames, ok};
}

TEST(FrameRecordReader, FramesComeOutWholeWhereverTheStreamIsCut) {
  // An empty frame in the middle checks that a zero length is a valid record.
  const Bytes a = {0x01, 0x80, 0xC2}, b = {0xAA}, empty = {};
  const Bytes stream = concat({record(a), record(empty), record(b)});
  const std::vector<Bytes> expected = {a, empty, b};
  EXPECT_EQ(read_in_pieces(stream, {}), std::make_pair(expected, true));
  // Every single cut point, including cuts inside a length header.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(read_in_pieces(stream, {cut}), std::make_pair(expected, true)) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(read_in_pieces(stream, every_byte), std::make_pair(expected, true));
}

TEST(FrameRecordReader, LengthsAboveTheMaximumBreakTheStreamForGood) {
  // A length of exactly kMaxFrame is still accepted.
  const Bytes largest(protocol::kMaxFrame, 0x42);
  EXPECT_EQ(read_in_pieces(record(largest), {}), std::make_pair(std::vector<Bytes>{largest}, true));

  auto too_long = protocol::encode_length(protocol::kMaxFrame + 1);
  const Bytes stream = concat({record({1}), Bytes(too_long.begin(), too_long.end()), record({2})});
  // The frame before the bad length is delivered; nothing after it, even in later pieces.
  EXPECT_EQ(read_in_pieces(stream, {}), std::make_pair(std::vector<Bytes>{{1}}, false));
  // record({1}) takes bytes 0 to 4 and the bad header takes bytes 5 to 8. Cutting at 7 therefore
  // splits the bad length across two pieces.
  EXPECT_EQ(read_in_pieces(stream, {7}), std::make_pair(std::vector<Bytes>{{1}}, false));
  const auto huge = protocol::encode_length(0xFFFFFFFF);
  // A stream holding only the largest possible length yields no frame and a failure.
  EXPECT_EQ(read_in_pieces(Bytes(huge.begin(), huge.end()), {}), std::make_pair(std::vector<Bytes>{}, false));
}

// Helpers played by shell scripts in a temporary directory.
class CaptureWithHelper : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/dovra-helper-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The counter gives each script its own file, and owner_all makes it executable.
  std::string script(const std::string& body) {
    const std::filesystem::path path = dir_ / ("helper" + std::to_string(++count_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  struct Run {
    HelperCaptureEnd end;
    std::vector<Bytes> frames;
  };
  // The device name is passed on to the helper and appears in its error lines.
  Run run(const std::string& helper, const std::string& device = "eth9") {
    Run result;
    result.end = capture_with_helper(helper, device, [&](std::span<const std::uint8_t> f) {
      result.frames.emplace_back(f.begin(), f.end());
    });
    return result;
  }

  std::filesystem::path dir_;
  int count_ = 0;
};

TEST_F(CaptureWithHelper, HowTheHelperEndsDecidesWhetherToCaptureInProcess) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Bytes> frames;
    bool never_captured;
    std::string error;
  };
  // Exit statuses 77, 64, 69 and 127 mean the helper never captured. Status 74 after frames, a
  // signal, or a plain exit do not. A "dovra-capture: " line on stderr becomes the error without
  // its prefix. Otherwise the error reports the status or signal. The first script sends "abc",
  // then three bytes of the next header. After a pause it sends the last header byte and "z", so
  // one record arrives split across two writes.
  const std::vector<Case> cases = {
      {"frames, then a failure after opening",
       "printf '\\000\\000\\000\\003abc\\000\\000\\000'; sleep 0.2; printf '\\001z'\n"
       "echo 'dovra-capture: eth9: The interface disappeared' >&2; exit 74",
       {{'a', 'b', 'c'}, {'z'}}, false, "eth9: The interface disappeared"},
      {"no right to capture", "echo 'dovra-capture: eth9: You do not have permission' >&2; exit 77", {}, true,
       "eth9: You do not have permission"},
      {"refused the interface name", "echo 'dovra-capture: not a network interface: \"eth9\"' >&2; exit 64", {},
       true, "not a network interface: \"eth9\""},
      {"could not open the interface", "exit 69", {}, true, "capture helper ended with status 69"},
      {"a library missing (the loader's status)", "exit 127", {}, true, "capture helper ended with status 127"},
      {"ended by a signal", "kill -9 $$", {}, false, "capture helper ended by signal 9"},
      {"output closed, no error line", "exit 0", {}, false, "capture helper ended with status 0"},
  };
  for (const Case& c : cases) {
    Run got = run(script(c.body));
    EXPECT_EQ(got.frames, c.frames) << c.what;
    EXPECT_EQ(got.end.never_captured, c.never_captured) << c.what;
    EXPECT_EQ(got.end.error, c.error) << c.what;
  }
}

TEST_F(CaptureWithHelper, AMissingHelperNeverCaptured) {
  Run got = run((dir_ / "absent").string());
  EXPECT_TRUE(got.end.never_captured);
  // The error carries the system's message for a path that does not exist.
  EXPECT_NE(got.end.error.find("No such file"), std::string::npos) << got.end.error;
}

TEST_F(CaptureWithHelper, AHelperThatBreaksTheFramingIsStoppedAtOnce) {
  // A length far above the maximum, then the helper would go on for ten minutes.
  const auto started = std::chrono::steady_clock::now();
  // After the frame 'x', the helper sends a length of 0xFFFFFFFF. exec makes the shell itself the
  // sleeping process, so the test finishes well inside a minute only if the client stops the
  // helper rather than waiting for it to exit.
  Run got = run(script("printf '\\000\\000\\000\\001x\\377\\377\\377\\377'; exec sleep 600"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(got.frames, (std::vector<Bytes>{{'x'}}));
  EXPECT_FALSE(got.end.never_captured);
  EXPECT_EQ(got.end.error, "capture helper sent a malformed frame record");
}

TEST_F(CaptureWithHelper, TheHelperGetsOnlyTheStandardStreamsAndNoBlockedSignals) {
  // What the app would hand on by accident: a descriptor without close-on-exec (the
  // async runtime's sockets are such) and the stop signals its shell blocks.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  // SIGTERM and SIGINT are blocked in this thread before the helper starts and unblocked right
  // after it ends.
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous);

  // The script reports on stderr, in its error line, its first argument, where its stdin points,
  // whether the inherited descriptor number is open, and its SigBlk mask. It exits with 74 so that
  // line becomes the error.
  const std::string report = "fd=absent; [ -e /proc/$$/fd/" + std::to_string(inherited) +
                             " ] && fd=inherited\n"
                             "blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
                             "echo \"dovra-capture: $1 stdin=$(readlink /proc/$$/fd/0) $fd $blocked\" >&2; exit 74";
  Run got = run(script(report), "eth9");

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(inherited);
  // The mask is all zeros, so no signal is blocked in the helper.
  EXPECT_EQ(got.end.error, "eth9 stdin=/dev/null absent 0000000000000000");
}

// The variable's earlier value is saved here and put back at the end, so other tests see the
// environment unchanged.
TEST(FindCaptureHelper, TheEnvironmentVariableNamesTheOnlyCandidate) {
  const char* previous = std::getenv(kCaptureHelperVariable);
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv(kCaptureHelperVariable, "/bin/true", 1);
  EXPECT_EQ(find_capture_helper(), std::optional<std::string>("/bin/true"));
  // Named but not there (or not a program): no helper at all, not another one.
  for (const char* unusable : {"/nonexistent/dovra-capture", "/etc/passwd", "/tmp"}) {
    ::setenv(kCaptureHelperVariable, unusable, 1);
    // A missing path, a file that is not a program, and a folder each give no helper at all.
    EXPECT_EQ(find_capture_helper(), std::nullopt) << unusable;
  }
  // Unset again if the variable was not set before.
  if (previous != nullptr) {
    ::setenv(kCaptureHelperVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(kCaptureHelperVariable);
  }
}

}  // namespace
}  // namespace dovra
