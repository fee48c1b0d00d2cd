/*
 * Starts child programs with posix_spawn and waits for them. spawn_program builds spawn file
 * actions: each standard stream is redirected, opened on /dev/null or inherited, and every
 * descriptor above standard error is closed. It also builds spawn attributes that clear the signal
 * mask and reset a fixed set of signals to their defaults. wait_for_child collects the wait status
 * of a pid that spawn_program returned, and is_executable_file checks a candidate program path.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace dovra {

namespace {

// kNullStream opens /dev/null on the child's descriptor with the given flags. A target of 0 or
// more is duplicated onto it. kInheritStream, or any other negative value, adds no action, so the
// child keeps the parent's stream.
void direct_stream(posix_spawn_file_actions_t& actions, int child_fd, int target, int null_flags) {
  if (target == kNullStream) {
    ::posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", null_flags, 0);
  } else if (target >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, target, child_fd);
  }
}

}  // namespace

std::expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& argv,
                                        const ChildStreams& streams) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  direct_stream(actions, STDIN_FILENO, streams.in, O_RDONLY);
  direct_stream(actions, STDOUT_FILENO, streams.out, O_WRONLY);
  direct_stream(actions, STDERR_FILENO, streams.err, O_WRONLY);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Shells block their stop signals in every thread, and may ignore some.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // `none` becomes the child's whole signal mask, so nothing stays blocked. `defaults` lists the
  // signals whose dispositions go back to SIG_DFL, which undoes any SIG_IGN the parent had set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes mutable char pointers, so the arguments are copied and pointers are taken
  // into the copy. Nothing is appended to `arguments` afterwards, so those pointers stay valid;
  // the array ends with the nullptr that exec requires.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // For example, "arp" is searched for on PATH with posix_spawnp, while "./arp" or "/usr/sbin/arp"
  // is used as given.
  const bool search = program.find('/') == std::string::npos;
  const int error = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ)
                           : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value rather than errno, and that number is
  // passed on as the error.
  if (error != 0) return std::unexpected(error);
  return pid;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  // Only EINTR restarts the wait; any other failure ends the loop, and the status is returned as
  // it stands.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path yield false instead of throwing;
  // access() then checks execute permission for this process's real user.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace dovra
