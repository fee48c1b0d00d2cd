#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "shell/cli/descriptor_writer.hpp"

namespace dovra::cli {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::string read_all() {
    ::close(write_end);
    write_end = -1;
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
};

// Far more than a pipe holds, with a pattern that shows a chunk lost or doubled.
std::string long_text() {
  std::string text;
  for (int n = 0; text.size() < (1u << 20); ++n) text += std::to_string(n) + ',';
  return text;
}

TEST(DescriptorWriter, WritesAllOfALongTextToAReader) {
  Pipe pipe;
  const std::string text = long_text();
  auto reading = std::async(std::launch::async, [&] {
    std::string all;
    char buf[4096];
    while (all.size() < text.size()) {
      const ssize_t n = ::read(pipe.read_end, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  });
  DescriptorWriter writer(pipe.write_end);
  EXPECT_TRUE(writer.write(text));
  EXPECT_TRUE(writer.write(""));
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reading.get(), text);
}

// Nobody reads: the write waits, and interrupt() ends it from another thread; what
// reached the pipe is a prefix of the text.
TEST(DescriptorWriter, InterruptEndsAWriteNobodyReads) {
  Pipe pipe;
  DescriptorWriter writer(pipe.write_end);
  const std::string text = long_text();
  auto writing = std::async(std::launch::async, [&] { return writer.write(text); });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout) << "the pipe took a megabyte";
  writer.interrupt();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "interrupt() did not end the write";
  EXPECT_FALSE(writing.get());
  EXPECT_FALSE(writer.write("later"));
  const std::string reached = pipe.read_all();
  EXPECT_FALSE(reached.empty());
  EXPECT_EQ(reached, text.substr(0, reached.size()));
}

TEST(DescriptorWriter, AClosedReaderFailsTheWrite) {
  // As a program that ignores SIGPIPE sees it; dovra-cli keeps the default and ends.
  struct sigaction ignore {}, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  Pipe pipe;
  ::close(pipe.read_end);
  pipe.read_end = -1;
  DescriptorWriter writer(pipe.write_end);
  EXPECT_FALSE(writer.write("anyone?\n"));
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace dovra::cli
