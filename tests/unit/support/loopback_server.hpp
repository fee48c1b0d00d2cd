#pragma once
// A scriptable HTTP(S) server on 127.0.0.1 for client tests. Each accepted
// connection is handed to the test's handler, which reads the request and answers
// however the case needs: normally, slowly, never, or with too much.

#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "board/board_testing.hpp"
#include "runtime/runtime.hpp"

namespace dovra::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One accepted connection, plain or TLS.
class ServerConnection {
public:
  using Recorder = std::function<void(const ServerConnection&, const std::string&)>;

  ServerConnection(tcp::socket socket, asio::ssl::context* tls, Recorder recorder)
      : recorder_(std::move(recorder)) {
    if (tls != nullptr) {
      tls_.emplace(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  asio::awaitable<void> handshake() {
    if (tls_) co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  }

  // The address the client connected to (useful when listening on every address).
  asio::ip::address local_address() const {
    return tls_ ? tls_->lowest_layer().local_endpoint().address() : plain_->local_endpoint().address();
  }

  // The server name the client sent in its TLS hello; empty when none.
  std::string server_name() const {
    if (!tls_) return {};
    const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
  }

  // The raw request: head and, when a Content-Length is given, the body.
  asio::awaitable<std::string> read_request() {
    const std::size_t head_end = co_await read_until("\r\n\r\n");
    std::size_t want = head_end;
    std::string head = buffer_.substr(0, head_end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      want += std::stoul(lower.substr(at + 17));
    }
    while (buffer_.size() < want) co_await read_some();
    std::string request = buffer_.substr(0, want);
    buffer_.erase(0, want);
    if (recorder_) recorder_(*this, request);
    co_return request;
  }

  asio::awaitable<void> write(std::string data) {
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(data), asio::use_awaitable);
    } else {
      co_await asio::async_write(*plain_, asio::buffer(data), asio::use_awaitable);
    }
  }

  // Keeps the connection open, sending nothing, until the client goes away.
  asio::awaitable<void> hold() {
    for (;;) co_await read_some();
  }

private:
  asio::awaitable<std::size_t> read_until(std::string_view marker) {
    for (;;) {
      if (auto at = buffer_.find(marker); at != std::string::npos) co_return at + marker.size();
      co_await read_some();
    }
  }

  asio::awaitable<void> read_some() {
    char chunk[4096];
    std::size_t n = 0;
    if (tls_) {
      n = co_await tls_->async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } else {
      n = co_await plain_->async_read_some(asio::buffer(chunk), asio::use_awaitable);
    }
    buffer_.append(chunk, n);
  }

  Recorder recorder_;
  mutable std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
  std::string buffer_;
};

class LoopbackServer {
public:
  using Handler = std::function<asio::awaitable<void>(ServerConnection&)>;

  // `tls`: serve HTTPS with this context (it must outlive the server). `where`: the
  // listening address (127.0.0.1 on a free port unless a test needs another).
  explicit LoopbackServer(Handler handler, asio::ssl::context* tls = nullptr,
                          tcp::endpoint where = {asio::ip::make_address("127.0.0.1"), 0})
      : handler_(std::move(handler)), tls_(tls), acceptor_(io_, where) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string host() const { return acceptor_.local_endpoint().address().to_string(); }
  std::string url(std::string_view path = "/", std::string_view scheme = "http",
                  std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }

  // Every request the handlers read, in arrival order, and the TLS server names sent.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
  }
private:
  void record(const ServerConnection& connection, const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    server_names_.push_back(connection.server_name());
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      ServerConnection connection(std::move(socket), tls_,
                                  [this](const ServerConnection& c, const std::string& r) { record(c, r); });
      co_await connection.handshake();
      co_await handler_(connection);
    } catch (const std::exception&) {
      // The client went away or refused the handshake: nothing to answer.
    }
  }

  Handler handler_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> server_names_;
};

// Where a test board listens: port 80 (board URLs carry no port) of a loopback address
// of this process's own, so that test processes running side by side do not meet.
// Port 80 needs the private network namespace, and the tests that use it the
// loopback-port-80 lock.
inline tcp::endpoint board_endpoint() {
  static std::atomic<unsigned> next{0};
  const auto pid = static_cast<unsigned>(::getpid());
  const asio::ip::address_v4::bytes_type bytes{127, static_cast<unsigned char>(pid >> 8),
                                               static_cast<unsigned char>(pid), static_cast<unsigned char>(1 + next++ % 250)};
  const asio::ip::address_v4 address(bytes);
  // Boards are never contacted at loopback, except these test boards.
  allow_test_board_address(address.to_string());
  return {address, 80};
}

// A complete response with a Content-Length.
inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 std::string_view content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
         std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Runs an awaitable on the process runtime and waits for its result.
template <typename T>
T run_on_runtime(asio::awaitable<T> op) {
  start_runtime(2);
  return asio::co_spawn(runtime_executor(), std::move(op), asio::use_future).get();
}

// Wall time of f().
template <typename F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

}  // namespace dovra::test
