/*
 * Builds the address lists for a network sweep and probes them. Interface addresses from
 * getifaddrs become subnets through subnets_of, and subnet_host_ips expands a subnet of at most
 * 256 addresses into host addresses. The ARP neighbour table comes from running the arp tool
 * through run_tool and parse_arp_output, either blocking or on a detached thread that
 * read_arp_neighbors polls. probe_ip_list then probes a list concurrently, at most kProbePermits
 * at a time, and collects the boards in address order.
 */
#include "discovery/subnet_scan.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "board/enrich.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The tool's output is small; a table flooded by a hostile network is cut here.
constexpr std::size_t kToolOutputCap = 1024 * 1024;

// Runs `program argument` from the search path and returns its standard output
// (standard error is discarded), or nothing when it could not be started. The child
// gets only standard input, output and error, and is killed at the time limit.
std::optional<std::string> run_tool(const std::string& program, const std::string& argument, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of any other child; this child gets the write end only as
  // the output stream passed in ChildStreams.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  // The parent closes its copy of the write end right after the spawn, whether or not it
  // succeeded; otherwise read would never see end of file when the child exits.
  auto started = spawn_program(program, {program, argument},
                               ChildStreams{.in = kNullStream, .out = pipe_fds[1], .err = kNullStream});
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  const pid_t pid = *started;

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  // Reads until end of file, a read error or the deadline; on time-out the child is killed and
  // whatever was read so far is returned.
  for (;;) {
    // The remaining time is truncated to whole milliseconds, so a deadline 0.6 ms away gives 0 and
    // counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the time-out is handled at the top
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is end of file: the child has closed its output, normally by exiting.
    if (n <= 0) break;
    // Past the cap the loop still reads and discards, so the child is never stalled on a full
    // pipe; e.g. with 1,048,000 bytes held, an 8192-byte read appends only 576.
    if (out.size() < kToolOutputCap) out.append(buffer, std::min<std::size_t>(n, kToolOutputCap - out.size()));
  }
  ::close(pipe_fds[0]);
  // Waits for the child, the killed one included, only after the read end is closed.
  wait_for_child(pid);
  return out;
}

// Netmask to prefix length, capped at 24: 0xFFFFFF00 has 24 leading ones and 8 trailing zeros, so
// it is contiguous and gives 24; 0xFFFF0000 gives 16; 0xFFFFFFFC gives 30, capped to 24;
// 0xFF00FF00 has 8 ones but 8 trailing zeros rather than 24, so it has holes and gives 24.
std::uint8_t prefix_of(std::uint32_t mask) {
  if (mask == 0) return 0;
  const int ones = std::countl_one(mask);
  const bool contiguous = std::countr_zero(mask) == 32 - ones;
  return contiguous ? static_cast<std::uint8_t>(std::min(ones, 24)) : 24;
}

}  // namespace

std::string subnet_text(const LocalSubnet& subnet) {
  return subnet.network.to_string() + "/" + std::to_string(subnet.prefix);
}

std::optional<std::string> arp_tool_on_path() {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  // An empty PATH element stands for the current directory, and the loop runs while start <= size
  // so a trailing ':' yields one too; e.g. "/bin:" tries /bin/arp, then ./arp.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string dir(dirs.substr(start, end - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/arp";
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> arp_tool_elsewhere() {
  for (const char* candidate : {"/usr/sbin/arp", "/sbin/arp"}) {
    if (is_executable_file(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::vector<Ipv4> arp_neighbor_ips(std::chrono::milliseconds limit) {
  std::set<Ipv4> found;
  // "-an" runs first; "-a", which looks names up, runs only when the first run listed nothing. A
  // run that could not start leaves the set unchanged.
  for (const char* argument : {"-an", "-a"}) {
    if (auto output = run_tool("arp", argument, limit)) parse_arp_output(*output, found);
    if (!found.empty()) break;
  }
  return {found.begin(), found.end()};
}

asio::awaitable<std::vector<Ipv4>> read_arp_neighbors(std::chrono::milliseconds limit) {
  // The tool runs on a thread of its own, which never touches the runtime: it leaves
  // its result here, and the task looks for it. So the thread may outlive whoever
  // waited (an io_context that is gone) without harm.
  struct Result {
    std::mutex mutex;
    std::optional<std::vector<Ipv4>> found;
  };
  // Owned jointly by the thread and this coroutine, so whichever ends last frees it.
  auto result = std::make_shared<Result>();
  try {
    // The run ends on its own within twice `limit`, so the thread does too.
    std::thread([result, limit] {
      std::vector<Ipv4> found = arp_neighbor_ips(limit);
      std::lock_guard lock(result->mutex);
      result->found = std::move(found);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started; the caller then gets an
    // empty list.
    co_return std::vector<Ipv4>{};
  }
  constexpr auto kLookEvery = std::chrono::milliseconds(20);
  // Each of up to two tool runs may take `limit`, so waiting stops after 2 × limit plus a second;
  // with the default 5000 ms that is 11 s, checked every 20 ms.
  const auto give_up = std::chrono::steady_clock::now() + 2 * limit + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < give_up) {
    co_await sleep_for(kLookEvery);
    std::lock_guard lock(result->mutex);
    // The lock is held only for the check and the move, never across the sleep.
    if (result->found) co_return std::move(*result->found);
  }
  // Reached when the thread has not reported by give_up; it may still write its result later, into
  // the shared Result that nobody reads.
  co_return std::vector<Ipv4>{};
}

std::vector<LocalSubnet> subnets_of(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<LocalSubnet> out;
  for (const InterfaceAddress& entry : interfaces) {
    if (!entry.ipv4) continue;
    const std::uint32_t address = entry.address.to_uint();
    if ((address >> 24) == 127 || (address >> 16) == 0xA9FE || address == 0) continue;
    const std::uint8_t prefix = prefix_of(entry.netmask.to_uint());
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    LocalSubnet subnet{entry.address, Ipv4(address & mask), prefix};
    // Two interface addresses on one subnet give one entry, keeping the local address of the
    // first.
    const bool duplicate = std::any_of(out.begin(), out.end(), [&](const LocalSubnet& s) {
      return s.network == subnet.network && s.prefix == subnet.prefix;
    });
    if (!duplicate) out.push_back(subnet);
  }
  return out;
}

std::vector<LocalSubnet> local_subnets() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    // Non-IPv4 addresses and those without a netmask are passed on marked ipv4 = false, which
    // subnets_of skips; entries with no address at all are dropped here.
    if (ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_netmask == nullptr) {
      interfaces.push_back({.ipv4 = false, .address = {}, .netmask = {}});
      continue;
    }
    // ntohl turns the network-order address into the host-order integer Ipv4 is built from.
    auto v4 = [](const sockaddr* sa) { return Ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr)); };
    interfaces.push_back({.ipv4 = true, .address = v4(ifa->ifa_addr), .netmask = v4(ifa->ifa_netmask)});
  }
  ::freeifaddrs(list);
  // The list is already freed; the addresses were copied into Ipv4 values.
  return subnets_of(interfaces);
}

std::vector<Ipv4> subnet_host_ips(const LocalSubnet& subnet) {
  const unsigned host_bits = subnet.prefix > 32 ? 0 : 32u - subnet.prefix;
  // Only /24 to /30 pass: 9 or more host bits (over 256 addresses) or fewer than 2 (/31, /32) give
  // nothing, which also keeps the shift below in range.
  if (subnet.prefix > 31 || host_bits >= 9 || host_bits < 2) return {};
  const std::uint32_t block = std::uint32_t{1} << host_bits;
  const std::uint32_t network = subnet.network.to_uint();
  std::vector<Ipv4> hosts;
  hosts.reserve(block - 2);
  for (std::uint32_t n = network + 1; n <= network + block - 2; ++n) {
    if (n != subnet.ip.to_uint()) hosts.emplace_back(n);
  }
  return hosts;
}

asio::awaitable<std::vector<Board>> probe_ip_list(std::vector<Ipv4> ips, std::set<std::string> skip) {
  // A channel with kProbePermits slots is the semaphore: sending takes a permit
  // (waiting while all are taken), receiving gives one back.
  using Permits = asio::experimental::concurrent_channel<void(error_code)>;
  using Results = asio::experimental::concurrent_channel<void(error_code, std::size_t, std::optional<Board>)>;
  auto executor = co_await asio::this_coro::executor;

  // Skip entries are matched against the dotted-decimal text of each address.
  std::vector<std::string> targets;
  for (const Ipv4& ip : ips) {
    std::string text = ip.to_string();
    if (!skip.contains(text)) targets.push_back(std::move(text));
  }
  if (targets.empty()) co_return std::vector<Board>{};

  auto permits = std::make_shared<Permits>(executor, kProbePermits);
  // One slot per target, so each completion's try_send finds room without waiting.
  auto results = std::make_shared<Results>(executor, targets.size());
  // Every task is started before the first result is awaited.
  for (std::size_t index = 0; index < targets.size(); ++index) {
    asio::co_spawn(
        executor,
        [](std::string target, std::shared_ptr<Permits> permits) -> asio::awaitable<std::optional<Board>> {
          // Waits here while kProbePermits probes are already in flight.
          co_await permits->async_send(error_code{}, asio::use_awaitable);
          std::optional<Board> board;
          try {
            board = co_await probe_quorvane_at_with_timeout(target, target, true);
          } catch (...) {
            // A throwing probe still gives its permit back, so queued tasks can proceed, before
            // the exception reaches the completion handler.
            permits->try_receive([](error_code) {});
            throw;
          }
          permits->try_receive([](error_code) {});
          co_return board;
        }(targets[index], permits),
        [results, index](std::exception_ptr error, std::optional<Board> board) {
          // A task that ended abnormally contributes nothing.
          results->try_send(error_code{}, index, error ? std::nullopt : std::move(board));
        });
  }

  // Results arrive in completion order; storing them by index restores the order of the addresses.
  std::vector<std::optional<Board>> slots(targets.size());
  // One result per spawned task is awaited; the completion handler sends it whether the task
  // returned or threw.
  for (std::size_t received = 0; received < targets.size(); ++received) {
    auto [index, board] = co_await results->async_receive(asio::use_awaitable);
    slots[index] = std::move(board);
  }
  std::vector<Board> found;
  for (auto& slot : slots) {
    if (slot) found.push_back(std::move(*slot));
  }
  co_return found;
}

}  // namespace dovra
