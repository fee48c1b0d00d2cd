/*
 * Carries out one HTTP or HTTPS exchange as a coroutine. http_request bounds perform with one time
 * limit and prefixes every failure with the URL. perform parses the target, builds the message,
 * resolves and filters addresses, connects, optionally completes a TLS handshake and hands the
 * stream to exchange. Numeric hosts become an endpoint directly; names go through ResolverPool,
 * whose detached threads run the replaceable resolver or getaddrinfo and answer over a one-slot
 * channel held by the waiting coroutine. Timeouts in every phase are reported alike as "timed
 * out".
 */
#include "runtime/http.hpp"
#include "runtime/http_testing.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "host/product.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Endpoints = std::vector<tcp::endpoint>;
using Clock = std::chrono::steady_clock;


// Guards resolver_override, which pool threads read through current_resolver while
// set_blocking_resolver may replace it; returning a copy lets the lookup run without the lock
// held.
std::mutex resolver_mutex;
BlockingResolver resolver_override;

BlockingResolver current_resolver() {
  std::lock_guard lock(resolver_mutex);
  return resolver_override;
}

std::expected<Endpoints, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV because the service is always the port in digits; AI_ADDRCONFIG leaves out
  // address families the host has no configured address for.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected("could not resolve " + host + ": " + why);
  }
  Endpoints out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 results become endpoints; the raw socket address is copied and sized to
    // its own length, so either family fits.
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected("could not resolve " + host + ": no address");
  return out;
}

// Name lookups run on a small fixed pool of threads: a lookup cannot be interrupted
// (a .local name can hang in the system resolver for seconds), so the waiting side is
// cancelled instead and the thread's late answer dropped. The pool and its queue are
// bounded, and failures are remembered for a short while, so names that never
// resolve cost neither threads nor time again and again.
class ResolverPool {
public:
  using Result = std::expected<Endpoints, std::string>;
  using Channel = asio::experimental::concurrent_channel<void(error_code, Result)>;

  static ResolverPool& instance() {
    static auto* pool = new ResolverPool();  // its threads outlive static destruction
    return *pool;
  }

  // A remembered failure for `host`, if one is fresh.
  std::optional<std::string> cached_failure(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(host);
    if (it == failures_.end()) return std::nullopt;
    if (it->second.until <= Clock::now()) {
      failures_.erase(it);
      return std::nullopt;
    }
    return it->second.text;
  }

  // Queues a lookup whose answer is sent on `reply`; false when the queue is full.
  bool submit(std::string host, std::uint16_t port, const std::shared_ptr<Channel>& reply) {
    std::lock_guard lock(mutex_);
    // The limit counts queued jobs only, not lookups the threads are already running.
    if (jobs_.size() >= kResolverQueueLimit) return false;
    jobs_.push_back(Job{std::move(host), port, reply});
    if (threads_started_ < kResolverThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_started_;
      } catch (const std::system_error&) {
        // With no thread at all the job would never run, so it is withdrawn and the lookup fails;
        // otherwise it stays queued for a running thread. threads_started_ is not raised, so a
        // later submit tries to start a thread again.
        if (threads_started_ == 0) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    wake_.notify_one();
    return true;
  }

  void forget_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

private:
  struct Job {
    std::string host;
    std::uint16_t port;
    std::weak_ptr<Channel> reply;  // gone once the waiter has given up
  };
  struct Failure {
    std::string text;
    Clock::time_point until;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.reply.expired()) continue;  // nobody waits for this one any more
      auto resolver = current_resolver();
      Result result = resolver ? resolver(job.host, job.port) : system_resolve(job.host, job.port);
      // A failure is remembered even when nobody waits any more, so the next request for that name
      // fails at once.
      if (!result) remember_failure(job.host, result.error());
      // try_send never blocks this thread: the channel has one slot and gets one answer; if the
      // waiter has gone meanwhile, lock() yields nothing and the answer is dropped.
      if (auto reply = job.reply.lock()) reply->try_send(error_code{}, std::move(result));
    }
  }

  void remember_failure(const std::string& host, const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // At the cap, expired entries go first; if all are still fresh, the one expiring soonest is
    // dropped, which is the earliest recorded because every entry lives kResolverFailureMemory.
    if (failures_.size() >= kResolverFailuresKept) {
      std::erase_if(failures_, [now](const auto& kv) { return kv.second.until <= now; });
      if (failures_.size() >= kResolverFailuresKept) {
        failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
          return a.second.until < b.second.until;
        }));
      }
    }
    // A repeated failure of the same host overwrites its entry and so restarts its time.
    failures_[host] = Failure{text, now + kResolverFailureMemory};
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t threads_started_ = 0;
  std::map<std::string, Failure> failures_;
};

asio::awaitable<std::expected<Endpoints, std::string>> resolve(std::string host, std::uint16_t port) {
  auto& pool = ResolverPool::instance();
  if (auto failure = pool.cached_failure(host)) co_return std::unexpected(*failure);
  auto channel = std::make_shared<ResolverPool::Channel>(co_await asio::this_coro::executor, 1);
  if (!pool.submit(host, port, channel)) {
    co_return std::unexpected("could not resolve " + host + ": too many name lookups in progress");
  }
  auto [ec, result] = co_await channel->async_receive(kNoThrow);
  // Cancelling the wait, as a time limit around this coroutine does, ends the receive with
  // operation_aborted, which is reported as "timed out".
  if (ec) co_return std::unexpected(ec == asio::error::operation_aborted ? std::string("timed out") : ec.message());
  co_return std::move(result);
}

std::string describe(const error_code& ec, std::size_t body_limit) {
  if (ec == http::error::body_limit) {
    return "response body is larger than " + std::to_string(body_limit) + " bytes";
  }
  return ec.message();
}

// beast::error::timeout comes from a stream's own expiry, operation_aborted from cancellation by
// an outer limit; both mean time ran out.
bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

// "<phase>: <cause>", except that running out of time reads the same in every phase:
// the stream's own expiry and the overall time limit fall due at the same moment.
std::string phase_failure(std::string_view phase, const error_code& ec, std::size_t body_limit) {
  if (is_timeout(ec)) return "timed out";
  return std::string(phase) + ": " + describe(ec, body_limit);
}

template <class Stream>
asio::awaitable<std::expected<HttpResponse, std::string>> exchange(
    Stream& stream, const http::request<http::string_body>& request, std::size_t body_limit) {
  auto [write_ec, written] = co_await http::async_write(stream, request, kNoThrow);
  (void)written;
  if (write_ec) co_return std::unexpected(phase_failure("sending the request", write_ec, body_limit));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body fails the read with http::error::body_limit, which describe turns into a size
  // message.
  parser.body_limit(body_limit);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  (void)read;
  if (read_ec) co_return std::unexpected(phase_failure("reading the response", read_ec, body_limit));

  auto& message = parser.get();
  co_return HttpResponse{message.result_int(), std::string(message.reason()),
                         std::move(message.body())};
}

std::string tls_failure(SSL* ssl, const error_code& ec) {
  if (is_timeout(ec)) return "timed out";
  std::string text = "TLS handshake failed: " + describe(ec, 0);
  // After a failed handshake, a verify result other than X509_V_OK points to the certificate, and
  // OpenSSL's text for it is appended.
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + ::X509_verify_cert_error_string(verify) + ")";
  return text;
}

asio::awaitable<std::expected<HttpResponse, std::string>> perform(HttpRequest request,
                                                                  std::optional<Clock::time_point> deadline) {
  auto target = parse_url_target(request.url);
  if (!target) co_return std::unexpected(target.error());

  // string_to_verb accepts any standard method name, not only GET and POST; anything else is
  // refused before any network use.
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return std::unexpected("unsupported method \"" + request.method + "\"");

  // 11 is HTTP/1.1.
  http::request<http::string_body> message{verb, target->path, 11};
  message.set(http::field::host, target->host_header);
  message.set(http::field::user_agent, std::string(kProductName) + "/" + std::string(kAppVersion));
  // set() replaces a field, so caller headers can override Host and User-Agent, while Connection
  // is set afterwards and always stays close.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.set(http::field::connection, "close");
  message.body() = std::move(request.body);
  // prepare_payload sets the body length headers; a GET with an empty body is sent without them.
  if (verb != http::verb::get || !message.body().empty()) message.prepare_payload();

  auto found = co_await resolve_endpoints(target->host, target->port);
  if (!found) co_return std::unexpected(found.error());
  // The filter sees every endpoint, literal addresses included, because resolve_endpoints returns
  // those too.
  if (request.accept_address) {
    std::erase_if(*found, [&](const tcp::endpoint& e) { return !request.accept_address(e.address().to_string()); });
    if (found->empty()) co_return std::unexpected(target->host + " has no address that may be contacted");
  }
  const Endpoints endpoints = std::move(*found);

  auto executor = co_await asio::this_coro::executor;
  // Shared by the plain and TLS paths: async_connect tries the endpoints in order until one
  // connects, and the absolute expiry set here also bounds the later handshake, write and read on
  // that stream.
  auto connect = [&](beast::tcp_stream& stream) -> asio::awaitable<std::expected<void, std::string>> {
    if (deadline) stream.expires_at(*deadline);
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
    (void)endpoint;
    if (ec) co_return std::unexpected(phase_failure("connecting", ec, 0));
    co_return std::expected<void, std::string>{};
  };

  if (!target->tls) {
    beast::tcp_stream stream(executor);
    if (auto connected = co_await connect(stream); !connected) co_return std::unexpected(connected.error());
    co_return co_await exchange(stream, message, request.body_limit);
  }

  // A fresh context per request; a given ca_file replaces the system store rather than adding to
  // it.
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  if (request.ca_file) {
    context.load_verify_file(*request.ca_file, ec);
    if (ec) co_return std::unexpected("loading CA file " + *request.ca_file + ": " + ec.message());
  } else {
    context.set_default_verify_paths(ec);
    if (ec) co_return std::unexpected("loading the system certificate store: " + ec.message());
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // The server name is sent only for host names, not for literal addresses; the verification
  // callback below checks the certificate against either.
  if (!target->host_is_address &&
      !::SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    co_return std::unexpected(std::string("could not set the TLS server name"));
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  if (auto connected = co_await connect(beast::get_lowest_layer(stream)); !connected) {
    co_return std::unexpected(connected.error());
  }
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (handshake_ec) co_return std::unexpected(tls_failure(stream.native_handle(), handshake_ec));
  // No TLS shutdown: the request asked for Connection: close and the body is complete.
  co_return co_await exchange(stream, message, request.body_limit);
}

}  // namespace

void set_blocking_resolver(BlockingResolver resolver) {
  {
    std::lock_guard lock(resolver_mutex);
    resolver_override = std::move(resolver);
  }
  ResolverPool::instance().forget_failures();
}

asio::awaitable<std::expected<Endpoints, std::string>> resolve_endpoints(std::string host, std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, port)};
  co_return co_await resolve(std::move(host), port);
}

asio::awaitable<std::expected<HttpResponse, std::string>> http_request(HttpRequest request) {
  // Copied because request is moved into perform while the failure texts still need the URL.
  const std::string url = request.url;
  const auto limit = request.timeout;
  auto failed = [&url](const std::string& cause) {
    return std::unexpected("request to " + url + " failed: " + cause);
  };
  std::expected<HttpResponse, std::string> result;
  try {
    if (limit) {
      // The same limit serves as the stream's absolute deadline and as the bound of with_timeout;
      // an empty result from with_timeout is reported as "timed out".
      auto timed = co_await with_timeout(perform(std::move(request), Clock::now() + *limit), *limit);
      if (!timed) co_return failed("timed out");
      result = std::move(*timed);
    } else {
      result = co_await perform(std::move(request), std::nullopt);
    }
  } catch (const std::exception& e) {
    // Exceptions thrown inside perform become ordinary failure texts carrying the URL.
    co_return failed(e.what());
  }
  if (!result) co_return failed(result.error());
  co_return result;
}

std::expected<UrlTarget, std::string> parse_url_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL (" + parsed.error().message() + ")");
  const urls::url_view& u = *parsed;
  UrlTarget t;
  switch (u.scheme_id()) {
    case urls::scheme::http:
    case urls::scheme::ws: t.tls = false; break;
    case urls::scheme::https:
    case urls::scheme::wss: t.tls = true; break;
    default: return std::unexpected("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
  }
  // IP literals are stored in plain form, IPv6 without brackets, so make_address can take them
  // later; any other host type is refused.
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_address = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_address = true;
      break;
    case urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return std::unexpected(std::string("URL has no usable host"));
  }
  if (t.host.empty()) return std::unexpected(std::string("URL has no host"));
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    t.port = u.port_number();
    if (t.port == 0) return std::unexpected("invalid port \"" + std::string(u.port()) + "\"");
  }
  // The Host header keeps the URL's encoded form, with brackets and any explicit port, e.g.
  // "[::1]:8080", while host has neither.
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

}  // namespace dovra
