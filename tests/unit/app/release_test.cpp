/*
 * Tests fetch_latest_release against local HTTPS servers, using a throw-away PKI built once per
 * test program with the openssl command-line tool. Each case starts a LoopbackServer with a TLS
 * context that presents one of three certificates and a handler coroutine, then runs the fetch on
 * the test runtime with or without the test CA as an extra trust anchor. Success cases check the
 * parsed manifest, the request line and, when connecting by name, the TLS server name; failure
 * cases check an exact error or a fragment of it. A stalling server checks the overall time limit,
 * and status_with_reason is checked for known and unknown codes.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/release.hpp"
#include "support/loopback_server.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ServerConnection;
using test::run_on_runtime;
using test::time_of;
using ::testing::HasSubstr;

// A throw-away certificate authority and server certificates, made with the
// openssl tool in a temporary directory for this test program only.
class TestPki {
public:
  TestPki() {
    char tmpl[] = "/tmp/dovra-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Shared options for a P-256 key without a passphrase, so openssl runs without prompting.
    const auto ec_key = std::string(" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes");
    run("openssl req -x509" + ec_key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Dovra Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    issue("wrong-name", "subjectAltName=DNS:elsewhere.invalid");
    run("openssl req -x509" + ec_key + " -keyout self-signed.key -out self-signed.pem -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  }
  ~TestPki() { fs::remove_all(dir_); }

  std::string ca() const { return (dir_ / "ca.pem").string(); }

  // A server context presenting the certificate `name` ("good", "wrong-name", "self-signed").
  std::unique_ptr<asio::ssl::context> server_context(const std::string& name) const {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file((dir_ / (name + ".pem")).string());
    context->use_private_key_file((dir_ / (name + ".key")).string(), asio::ssl::context::pem);
    return context;
  }

private:
  // Writes the extensions file, makes a key and signing request, then has the CA sign it with
  // those extensions; -CAcreateserial creates the serial file on first use.
  void issue(const std::string& name, const std::string& alt_names) {
    std::ofstream(dir_ / (name + ".ext")) << alt_names << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
        ".pem -extfile " + name + ".ext");
  }
  // Runs inside the temporary directory so relative file names resolve there, discards output, and
  // throws on a non-zero status so a failing openssl stops the tests instead of leaving files
  // absent.
  void run(const std::string& command) const {
    const std::string full = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  fs::path dir_;
};

// Built on first use and shared by all tests, so keys are generated once per run; the static is
// destroyed at exit, which removes the directory.
const TestPki& pki() {
  static TestPki instance;
  return instance;
}

// Handler that reads one request and writes the canned response; the response is captured by value
// so it lives as long as the handler.
auto serve(std::string response) {
  return [response](ServerConnection& c) -> asio::awaitable<void> {
    co_await c.read_request();
    co_await c.write(response);
  };
}

// Promises a 100-byte body, sends only part of it and then holds the connection, so the client can
// end only by timing out.
asio::awaitable<void> stall(ServerConnection& c) {
  co_await c.read_request();
  co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":");
  co_await c.hold();
}

constexpr const char* kManifestPath = "/fun-stuff/quorvane-dovra/latest.json";

// Codes without a standard phrase, even inside the 2xx or 5xx range, get a placeholder instead of
// a generic class phrase.
TEST(LatestRelease, StatusWithReasonPhrase) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

struct FetchCase {
  const char* name;
  const char* certificate;
  LoopbackServer::Handler handler;
  bool trust_test_ca = true;
  const char* host = "127.0.0.1";
  // Set for a success case; unset means the fetch must fail.
  std::optional<LatestRelease> expected{};
  const char* error = "";  // exact text when it starts with "Version", else a part of it
};

TEST(FetchLatestRelease, AgainstLocalHttpsServers) {
  // The 301 case expects "Moved Permanently" although the server says "Moved", so the error phrase
  // comes from the code, not the response line; the redirect itself is not followed.
  const FetchCase cases[] = {
      {.name = "valid manifest, by name",
       .certificate = "good",
       .handler = serve(test::http_response(200, "OK", R"({"version":"v0.4.0","release_page":"https://example.com/dl"})")),
       .host = "localhost",
       .expected = LatestRelease{"v0.4.0", "https://example.com/dl"}},
      {.name = "extra members",
       .certificate = "good",
       .handler = serve(test::http_response(200, "OK", R"({"version":"1.0.0","release_page":"p","size":12})")),
       .expected = LatestRelease{"1.0.0", "p"}},
      {.name = "not found",
       .certificate = "good",
       .handler = serve(test::http_response(404, "Missing", "no such file", "text/plain")),
       .error = "Version check failed: HTTP 404 Not Found"},
      {.name = "redirect is not followed",
       .certificate = "good",
       .handler = serve("HTTP/1.1 301 Moved\r\nLocation: https://example.com/\r\nContent-Length: 0\r\n\r\n"),
       .error = "Version check failed: HTTP 301 Moved Permanently"},
      {.name = "missing release page",
       .certificate = "good",
       .handler = serve(test::http_response(200, "OK", R"({"version":"1.0.0"})")),
       .error = "missing member \"release_page\""},
      {.name = "self-signed certificate",
       .certificate = "self-signed",
       .handler = serve(test::http_response(200, "OK", "{}")),
       .error = "certificate verify failed"},
      {.name = "certificate for another host",
       .certificate = "wrong-name",
       .handler = serve(test::http_response(200, "OK", "{}")),
       .error = "certificate verify failed"},
      {.name = "test CA not trusted by the system store",
       .certificate = "good",
       .handler = serve(test::http_response(200, "OK", "{}")),
       .trust_test_ca = false,
       .error = "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context is held for the whole loop body, as long as the server that uses it through its
    // raw pointer.
    auto context = pki().server_context(c.certificate);
    LoopbackServer server(c.handler, context.get());
    const std::string url = server.url(kManifestPath, "https", c.host);
    // With nullopt only the system trust store is used, and it does not contain the test CA.
    auto got = run_on_runtime(fetch_latest_release(url, c.trust_test_ca ? std::optional(pki().ca()) : std::nullopt));
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->version, c.expected->version);
      EXPECT_EQ(got->release_page, c.expected->release_page);
      // The manifest must be requested by its path over HTTP/1.1.
      EXPECT_THAT(server.requests().at(0), ::testing::StartsWith(std::string("GET ") + kManifestPath + " HTTP/1.1\r\n"));
      // Only the by-name case checks the TLS server name, which must be the host given in the URL.
      if (std::string(c.host) == "localhost") {
        EXPECT_EQ(server.server_names().at(0), "localhost");
      }
    } else if (std::string_view(c.error).starts_with("Version")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), HasSubstr(c.error));
    }
  }
}

TEST(FetchLatestRelease, StalledServerTimesOutAfterTheLimit) {
  auto context = pki().server_context("good");
  LoopbackServer server(stall, context.get());
  const std::string url = server.url(kManifestPath, "https");
  std::expected<LatestRelease, std::string> got;
  // time_of measures how long the whole fetch takes, including the timeout.
  auto took = time_of([&] { got = run_on_runtime(fetch_latest_release(url, pki().ca())); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "request to " + url + " failed: timed out");
  EXPECT_LT(took, kReleaseCheckLimit + 5s);  // loose: a loaded machine is slow, a missing limit is endless
}

}  // namespace
}  // namespace dovra
