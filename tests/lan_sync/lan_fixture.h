// Tools of the LAN server tests: a throwaway server identity (a P-256
// self-signed certificate made here), a blocking TLS client that speaks raw
// HTTP/1.1 to the server on 127.0.0.1, and a fixture that starts the program's
// server over a fresh data folder and database.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db_fixture.h"
#include "services/lan_server/server.h"

namespace lan_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestIdentity {
    std::string cert_der;
    std::string key_der;  // PKCS#8
    std::string cert_pem;
    std::string fingerprint;  // "AB:CD:..."
};

// A fresh P-256 key and a self-signed certificate over it.
TestIdentity make_test_identity();

// SHA-256 of the DER as upper-case hex pairs joined by ":".
std::string fingerprint_of(std::string_view der);

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool keep_alive = true;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One TLS connection to 127.0.0.1:port; certificate not verified (the
// tests check the fingerprint where it matters).
class TlsClient {
  public:
    explicit TlsClient(std::uint16_t port, int tls_version = 0);  // 0: 1.2 or 1.3
    ~TlsClient();

    // Sends the request and reads its answer.
    Reply request(http::verb method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}, std::string body = {});
    void send_raw(std::string_view bytes);
    // Reads one answer; for a HEAD request pass head = true.
    Reply read_reply(bool head = false);
    // Whether the server closed the connection (reads until EOF or error);
    // false when it still holds it after two minutes.
    bool closed_by_server();
    // Reads until the connection ends: how it ended (asio::error::eof when
    // the server sent its TLS close notification first, timed_out when it
    // still holds the connection after two minutes).
    beast::error_code read_to_end();
    std::string negotiated_protocol() const;
    std::string peer_fingerprint() const;
    std::string alpn() const;

  private:
    // Reads until the connection ends; gave_up when the server still held
    // it after the limit (the connection is shut down then).
    beast::error_code read_until_closed(bool& gave_up);

    asio::io_context io_;
    asio::ssl::context ctx_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
    beast::flat_buffer buffer_;
};

// The headers of a request with the token (and the lease when given).
std::map<std::string, std::string> auth(const std::string& token,
                                        const std::optional<std::string>& lease = std::nullopt);

// The program's server on a free port over a fresh data folder.
class LanServerTest : public test_support::DbTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts (or restarts) the server through start_lan_server.
    void start(velmora::services::lan_server::ConnectionLimits limits = {});
    velmora::services::lan_server::LanServices services();

    std::uint16_t port() const;
    std::string vault() const { return (dir_.path() / "lan-vault").string(); }
    TlsClient client() { return TlsClient(port()); }
    // POST /lease; the id.
    std::string take_lease();

    velmora::services::lan_server::LanRuntime runtime_;
    TestIdentity identity_ = make_test_identity();
    std::string token_ = std::string(64, 'a');
    std::uint16_t configured_port_ = 0;
    std::atomic<int> after_sync_calls_{0};
};

}  // namespace lan_test
