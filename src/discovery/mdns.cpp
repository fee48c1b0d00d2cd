#include "discovery/mdns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <expected>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "board/enrich.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

// A flood of announcements must not make the browse grow without bound: beyond this
// many services present at once, new ones are not resolved, and the services heard
// keep at most this many entries (the oldest give way).
constexpr std::size_t kMaxServices = 1024;

std::optional<asio::ip::address> to_asio_address(const AvahiAddress& address) {
  if (address.proto == AVAHI_PROTO_INET) {
    return asio::ip::address_v4(ntohl(address.data.ipv4.address));
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// A browse on the system's avahi-daemon, kept for the program's life. Avahi's own
// thread runs the callbacks and queues every resolved service; scans take them
// without waiting.
class AvahiBrowser {
public:
  // The poll thread, and a client connected to the daemon over the system bus.
  static std::expected<std::unique_ptr<AvahiBrowser>, std::string> create() {
    std::unique_ptr<AvahiBrowser> browser(new AvahiBrowser());
    browser->poll_ = avahi_threaded_poll_new();
    if (browser->poll_ == nullptr) return std::unexpected(std::string("cannot create avahi's event thread"));
    int error = 0;
    browser->client_ = avahi_client_new(avahi_threaded_poll_get(browser->poll_), AvahiClientFlags(0),
                                        &on_client_state, browser.get(), &error);
    if (browser->client_ == nullptr) return std::unexpected(describe_client_error(error));
    if (avahi_threaded_poll_start(browser->poll_) < 0) {
      return std::unexpected(std::string("cannot start avahi's event thread"));
    }
    browser->running_ = true;
    return browser;
  }

  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;

  ~AvahiBrowser() {
    // Stopping joins avahi's thread, so no callback runs once the client is freed.
    if (running_) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // also frees the browser and resolvers
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  std::expected<void, std::string> browse(const char* type, const char* domain) {
    avahi_threaded_poll_lock(poll_);
    AvahiServiceBrowser* browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type,
                                                             domain, AvahiLookupFlags(0), &on_browse, this);
    int error = browser == nullptr ? avahi_client_errno(client_) : 0;
    avahi_threaded_poll_unlock(poll_);
    if (browser == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
    return {};
  }

  // The daemon went away (or restarted): this browse hears nothing more.
  bool failed() const { return failed_.load(); }

  // Every service resolved since the last call.
  std::vector<ResolvedService> take_resolved() {
    std::lock_guard lock(mutex_);
    std::vector<ResolvedService> out(std::make_move_iterator(resolved_.begin()),
                                     std::make_move_iterator(resolved_.end()));
    resolved_.clear();
    return out;
  }

private:
  AvahiBrowser() = default;

  // Avahi reports a missing bus and a bus without the daemon alike ("Daemon not running").
  static std::string describe_client_error(int error) {
    return std::string("cannot reach avahi-daemon on the system bus (") + avahi_strerror(error) + ")";
  }

  // Runs on avahi's thread (or within avahi_client_new).
  static void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(userdata)->failed_ = true;
  }

  // Runs on avahi's thread with its lock held.
  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (event == AVAHI_BROWSER_REMOVE && self->services_present_ > 0) --self->services_present_;
    if (event != AVAHI_BROWSER_NEW) return;
    if (self->services_present_ >= kMaxServices) return;
    ++self->services_present_;
    // Only IPv4 addresses become candidates, so ask for the service's IPv4 address
    // even when it also has an IPv6 one (which avahi might otherwise return instead).
    avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                               AVAHI_PROTO_INET, AvahiLookupFlags(0), &on_resolve, self);
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char* host_name, const AvahiAddress* address,
                         std::uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && host_name != nullptr && address != nullptr) {
      ResolvedService service;
      service.host_name = host_name;
      if (auto a = to_asio_address(*address)) service.addresses.push_back(*a);
      std::lock_guard lock(self->mutex_);
      if (self->resolved_.size() < kMaxServices) self->resolved_.push_back(std::move(service));
    }
    avahi_service_resolver_free(resolver);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  std::size_t services_present_ = 0;  // touched only on avahi's thread
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::deque<ResolvedService> resolved_;
};

// Without avahi every scan finds nothing; the reason is written once per run.
void report_unavailable_once(const std::string& why) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::cerr << ("mDNS: browsing unavailable: " + why + "\n") << std::flush;
}

}  // namespace

std::expected<std::string, std::string> avahi_daemon_version() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (poll == nullptr) return std::unexpected(std::string("cannot create avahi's event loop"));
  int error = 0;
  // Fails at once, without starting the daemon, when it does not hold its bus name.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  std::expected<std::string, std::string> result = std::unexpected(std::string(avahi_strerror(error)));
  if (client != nullptr) {
    const char* version = avahi_client_get_version_string(client);
    result = std::string(version != nullptr ? version : "version unknown");
    avahi_client_free(client);
  }
  avahi_simple_poll_free(poll);
  return result;
}

asio::awaitable<std::expected<std::string, std::string>> check_avahi_daemon(std::chrono::milliseconds limit) {
  using Result = std::expected<std::string, std::string>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result)>;
  static std::atomic<bool> in_flight{false};
  const Result late = std::unexpected("no answer within " + std::to_string(limit.count()) + " ms");
  if (in_flight.exchange(true)) co_return late;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  try {
    std::thread([channel] {
      Result result = avahi_daemon_version();
      in_flight = false;
      channel->try_send(boost::system::error_code{}, std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    in_flight = false;
    co_return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
  auto answer = co_await with_timeout(channel->async_receive(asio::use_awaitable), limit);
  if (!answer) co_return late;
  co_return std::move(*answer);
}

std::string strip_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

void add_mdns_candidates(std::vector<MdnsCandidate>& candidates, const ResolvedService& service,
                         const std::set<std::string>& skip) {
  const std::string hostname = strip_trailing_dots(service.host_name);
  for (const auto& address : service.addresses) {
    if (!address.is_v4()) continue;
    std::string ip = address.to_v4().to_string();
    // A record may name loopback or broadcast: such an address is this computer or nobody.
    if (!is_contactable_address(ip) || skip.contains(ip)) continue;
    if (std::ranges::any_of(candidates, [&](const MdnsCandidate& c) { return c.ip == ip; })) continue;
    candidates.push_back({std::move(ip), hostname});
  }
}

std::vector<MdnsCandidate> choose_mdns_candidates(const std::vector<MdnsCandidate>& heard,
                                                  const MdnsProbeTimes& probed, std::size_t limit) {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Ranked {
    TimePoint last_probed;  // the minimum for a candidate never probed
    std::size_t heard;      // its place in the order first heard
  };
  std::vector<Ranked> ranked;
  ranked.reserve(heard.size());
  for (std::size_t i = 0; i < heard.size(); ++i) {
    auto at = probed.find(heard[i].ip);
    ranked.push_back({at == probed.end() ? TimePoint::min() : at->second, i});
  }
  std::ranges::sort(ranked, [](const Ranked& a, const Ranked& b) {
    if (a.last_probed != b.last_probed) return a.last_probed < b.last_probed;
    return a.heard > b.heard;  // heard later first
  });
  std::vector<MdnsCandidate> chosen;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) chosen.push_back(heard[ranked[i].heard]);
  return chosen;
}

namespace {

// When this process's passes last probed each address. Bounded: a flood of addresses
// only makes it forget the oldest, which then count as never probed.
class ProbeMemory {
public:
  MdnsProbeTimes snapshot() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  void record(const std::string& ip) {
    std::lock_guard lock(mutex_);
    times_[ip] = std::chrono::steady_clock::now();
    if (times_.size() <= kKept) return;
    auto oldest = std::ranges::min_element(times_, {}, [](const auto& kv) { return kv.second; });
    times_.erase(oldest);
  }

private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mutex_;
  MdnsProbeTimes times_;
};

ProbeMemory& probe_memory() {
  static ProbeMemory memory;
  return memory;
}

}  // namespace

namespace {

using SharedBrowser = std::shared_ptr<AvahiBrowser>;

// The one browse of the program and every service it resolved, newest last. Made on
// first use and made again only after the daemon went away; never destroyed (the
// program ends with it).
struct MdnsWatch {
  std::mutex open_mutex;  // held by the thread that opens a browse
  std::mutex mutex;
  SharedBrowser browser;
  std::deque<ResolvedService> heard;

  // Moves what the browse resolved into `heard`: an address heard again moves to the end.
  void take_from(AvahiBrowser& from) {
    std::vector<ResolvedService> fresh = from.take_resolved();
    std::lock_guard lock(mutex);
    for (ResolvedService& service : fresh) {
      std::erase_if(heard, [&](const ResolvedService& old) {
        return std::ranges::any_of(old.addresses, [&](const auto& a) { return std::ranges::count(service.addresses, a) > 0; });
      });
      heard.push_back(std::move(service));
      if (heard.size() > kMaxServices) heard.pop_front();
    }
  }
};

MdnsWatch& watch() {
  static MdnsWatch* const instance = new MdnsWatch();
  return *instance;
}

// The browse, opened if there is none (or it failed). Connecting to avahi-daemon and
// starting the browse are D-Bus round trips that can block: they run on a thread of
// their own, never on a thread of the async runtime.
asio::awaitable<std::expected<SharedBrowser, std::string>> shared_browser() {
  using Result = std::expected<SharedBrowser, std::string>;
  {
    std::lock_guard lock(watch().mutex);
    if (watch().browser && !watch().browser->failed()) co_return watch().browser;
  }
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  try {
    std::thread([channel] {
      std::lock_guard opening(watch().open_mutex);
      SharedBrowser stale;
      {
        std::lock_guard lock(watch().mutex);
        if (watch().browser && !watch().browser->failed()) {
          channel->try_send(boost::system::error_code{}, Result(watch().browser));
          return;
        }
        stale = std::move(watch().browser);
      }
      stale.reset();  // frees the failed client here, on this thread
      auto browser = AvahiBrowser::create();
      if (!browser) {
        channel->try_send(boost::system::error_code{}, Result(std::unexpected(browser.error())));
        return;
      }
      SharedBrowser shared(std::move(*browser));
      if (auto started = shared->browse(kMdnsServiceType, kMdnsDomain); !started) {
        channel->try_send(boost::system::error_code{},
                          Result(std::unexpected("cannot browse for web servers: " + started.error())));
        return;
      }
      {
        std::lock_guard lock(watch().mutex);
        watch().browser = shared;
      }
      channel->try_send(boost::system::error_code{}, Result(std::move(shared)));
    }).detach();
  } catch (const std::system_error& e) {
    co_return Result(std::unexpected(std::string("cannot start a thread: ") + e.what()));
  }
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Result(std::unexpected(ec.message()));
  co_return std::move(result);
}

}  // namespace

asio::awaitable<std::vector<Board>> scan_mdns_boards(std::set<std::string>& skip) {
  auto browser = co_await shared_browser();
  if (!browser) {
    report_unavailable_once(browser.error());
    co_return std::vector<Board>{};
  }
  const auto deadline = std::chrono::steady_clock::now() + kMdnsBrowseWindow;
  while (std::chrono::steady_clock::now() < deadline) {
    watch().take_from(**browser);
    co_await sleep_for(kMdnsPollPause);
  }
  std::vector<MdnsCandidate> candidates;
  {
    std::lock_guard lock(watch().mutex);
    for (const ResolvedService& service : watch().heard) add_mdns_candidates(candidates, service, skip);
  }

  std::vector<Board> found;
  for (const MdnsCandidate& candidate : choose_mdns_candidates(candidates, probe_memory().snapshot())) {
    // Two candidates can lead to the same board: once it answered, its address is skipped.
    if (skip.contains(candidate.ip)) continue;
    probe_memory().record(candidate.ip);
    auto board = co_await probe_quorvane_at(candidate.ip, candidate.hostname);
    if (!board) continue;
    skip.insert(board->ip);
    found.push_back(std::move(*board));
  }
  co_return found;
}

asio::awaitable<void> merge_mdns_boards(BoardMap boards, KnownBoardsStore known) {
  std::set<std::string> skip = live_ips(boards);
  std::vector<Board> found = co_await scan_mdns_boards(skip);
  upsert_and_remember_all(boards, known, std::move(found));
}

}  // namespace dovra
