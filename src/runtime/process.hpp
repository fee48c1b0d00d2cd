#pragma once
// Starting child programs: the tools the app reads (arp), the capture helper and the
// desktop's URL opener. Every child gets only standard input, output and error (the
// runtime's sockets are not close-on-exec), no blocked signals and the usual signals
// at their defaults, whatever the starting thread had.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace dovra {

// Where one of the child's standard streams goes: a descriptor of ours (duplicated
// onto it), the parent's own stream, or /dev/null.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

struct ChildStreams {
  int in = kInheritStream;
  int out = kInheritStream;
  int err = kInheritStream;
};

// Starts `program` with `argv` (argv[0] included). A program without a slash is looked
// up on PATH. Returns the child's pid, or the errno of the failed start.
std::expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& argv,
                                        const ChildStreams& streams);

// Waits for the child to end, resuming after signals; returns its wait status.
int wait_for_child(pid_t pid);

// A regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace dovra
