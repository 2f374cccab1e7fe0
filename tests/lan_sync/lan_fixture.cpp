/*
 * Builds a certificate and key in memory, hands them to the program's server through a set of
 * service functions, and talks to that server over blocking TLS. A test calls start first; the
 * port is then read from the running server, and each client connects and completes its handshake
 * while it is constructed. The service functions read the fixture's identity, token and port when
 * the server calls them, so changes made before a start take effect. A client holds one connection
 * and one read buffer, so replies must be read in the order of their requests. Failures to
 * connect, write or parse surface as exceptions.
 */
#include "lan_fixture.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace lan_test {

namespace lan = velmora::services::lan_server;

namespace {

// OpenSSL's two-pass encoding: the call with a null buffer returns the length, the second one
// fills the string. It moves the pointer it is given past the written bytes, which is why p is a
// separate variable.
std::string der_of_cert(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
}

// Wraps the key as PKCS#8, the form the server's certificate type is given here. The info
// structure is a new object owned by this function and is freed once encoded.
std::string pkcs8_of_key(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

}  // namespace

std::string fingerprint_of(std::string_view der) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    std::string out;
    char hex[4];
    for (unsigned char b : digest) {
        // The separator goes before every pair but the first: bytes 0A and FF give "0A:FF". A
        // whole digest is 64 digits and 31 colons, 95 characters.
        if (!out.empty()) out += ':';
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

TestIdentity make_test_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour in the past makes the certificate valid at once, even if two clocks
    // disagree a little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("lan test"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied here, so the CN entry has
    // to be in place already.
    X509_set_issuer_name(cert, name);
    // Signing comes after all the fields are set, since the signature covers them; a later change
    // would invalidate it. The DER and PEM forms are taken only afterwards.
    X509_sign(cert, key, EVP_sha256());
    TestIdentity id;
    id.cert_der = der_of_cert(cert);
    id.key_der = pkcs8_of_key(key);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // Yields a pointer into the BIO's own memory without a terminating zero, so the text is copied
    // by length before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    id.cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    id.fingerprint = fingerprint_of(id.cert_der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

TlsClient::TlsClient(std::uint16_t port, int tls_version) : ctx_(asio::ssl::context::tls_client) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    // Equal minimum and maximum pin a single version. This has to precede the creation of the
    // stream, whose SSL object takes its settings from the context at that moment.
    if (tls_version != 0) {
        SSL_CTX_set_min_proto_version(ctx_.native_handle(), tls_version);
        SSL_CTX_set_max_proto_version(ctx_.native_handle(), tls_version);
    }
    stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, ctx_);
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_->handshake(asio::ssl::stream_base::client);
}

TlsClient::~TlsClient() {
    // The overload with an error code keeps the destructor from throwing when the server has
    // already ended the connection. No TLS close notification is sent.
    beast::error_code ignored;
    stream_->next_layer().close(ignored);
}

Reply TlsClient::request(http::verb method, const std::string& target,
                         const std::map<std::string, std::string>& headers, std::string body) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // Applied after the Host field, so a test can replace Host by passing its own.
    for (const auto& [name, value] : headers) req.set(name, value);
    // PUT and POST get a Content-Length even when the body is empty. The decision must be made
    // before the body is moved out below.
    bool has_body = !body.empty() || method == http::verb::put || method == http::verb::post;
    req.body() = std::move(body);
    if (has_body) req.prepare_payload();
    http::write(*stream_, req);
    return read_reply(method == http::verb::head);
}

void TlsClient::send_raw(std::string_view bytes) {
    asio::write(*stream_, asio::buffer(bytes.data(), bytes.size()));
}

Reply TlsClient::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    // Not boost::none: with this Beast an empty limit refuses long bodies.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to a HEAD may state a length but carries no body; without the skip the read would
    // wait for bytes that never come.
    parser.skip(head);
    // Bytes received beyond this reply stay in the member buffer and start the next read, so
    // pipelined answers are not lost.
    http::read(*stream_, buffer_, parser);
    auto& res = parser.get();
    Reply reply;
    reply.status = res.result_int();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // Lower-casing makes lookups independent of the server's spelling. If a field is repeated,
        // the last value remains.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(field.value());
    }
    reply.body = std::move(res.body());
    reply.keep_alive = res.keep_alive();
    return reply;
}

namespace {

// Longer than any deadline of the server (60 s idle at most): a connection
// the server never ends fails the test instead of holding it.
constexpr auto kCloseLimit = std::chrono::minutes(2);

}  // namespace

// A blocking read has no time limit of its own, so a second thread shuts the socket down after the
// limit, which makes the pending read return. Shutdown instead of close leaves the descriptor with
// the stream that owns it.
beast::error_code TlsClient::read_until_closed(bool& gave_up) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    gave_up = false;
    const int fd = stream_->lowest_layer().native_handle();
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate also covers a connection that ends before the watchdog starts to wait,
        // when the notification would otherwise be missed.
        if (!ended.wait_for(lock, kCloseLimit, [&] { return done; })) {
            gave_up = true;
            ::shutdown(fd, SHUT_RDWR);
        }
    });
    beast::error_code ec;
    char buf[256];
    while (!ec) stream_->read_some(asio::buffer(buf), ec);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    // The watchdog refers to locals and writes gave_up, so it must have finished before this
    // returns or the caller looks at the flag.
    watchdog.join();
    return ec;
}

// Any end that came from the other side counts, an orderly close as well as a reset; read_to_end
// tells them apart.
bool TlsClient::closed_by_server() {
    bool gave_up = false;
    read_until_closed(gave_up);
    return !gave_up;
}

beast::error_code TlsClient::read_to_end() {
    bool gave_up = false;
    auto ec = read_until_closed(gave_up);
    // After giving up, the error only reflects our own shutdown, so it is replaced by timed_out.
    return gave_up ? beast::error_code(asio::error::timed_out) : ec;
}

std::string TlsClient::negotiated_protocol() const {
    return SSL_get_version(const_cast<asio::ssl::stream<tcp::socket>&>(*stream_).native_handle());
}

std::string TlsClient::peer_fingerprint() const {
    // This call returns a counted reference, hence the free below. Without a certificate the
    // result is an empty string.
    X509* cert = SSL_get1_peer_certificate(
        const_cast<asio::ssl::stream<tcp::socket>&>(*stream_).native_handle());
    if (cert == nullptr) return {};
    std::string der = der_of_cert(cert);
    X509_free(cert);
    return fingerprint_of(der);
}

std::string TlsClient::alpn() const {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(const_cast<asio::ssl::stream<tcp::socket>&>(*stream_).native_handle(),
                           &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
}

std::map<std::string, std::string> auth(const std::string& token,
                                        const std::optional<std::string>& lease) {
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token}};
    if (lease) headers["x-vl-lease"] = *lease;
    return headers;
}

void LanServerTest::SetUp() {
    DbTest::SetUp();
}

void LanServerTest::TearDown() {
    lan::stop_lan_server(runtime_);
}

// The functions capture the fixture itself, so the server has to be stopped while the fixture
// still exists; TearDown does that.
lan::LanServices LanServerTest::services() {
    lan::LanServices s;
    s.load_or_create_lan_cert =
        [this](velmora::database::DbHandle&) -> velmora::Result<lan::LanCertificate> {
        return lan::LanCertificate{identity_.cert_der, identity_.key_der};
    };
    s.cert_fingerprint = [](std::string_view der) { return fingerprint_of(der); };
    s.configured_port = [this](velmora::database::DbHandle&) { return configured_port_; };
    s.load_or_create_token = [this](velmora::database::DbHandle&) -> velmora::Result<std::string> {
        return token_;
    };
    s.device_name = [] { return std::string("测试电脑"); };
    return s;
}

void LanServerTest::start(lan::ConnectionLimits limits) {
    auto started = lan::start_lan_server([this] { ++after_sync_calls_; }, dir_.path().string(),
                                         runtime_, *db_, services(), limits);
    // A fatal failure here only leaves start; the test body goes on unless it checks for it.
    ASSERT_TRUE(started.has_value()) << started.error().display();
}

std::uint16_t LanServerTest::port() const {
    auto handle = lan::running_server(const_cast<lan::LanRuntime&>(runtime_));
    // The configured port is 0 by default, so the real number can only come from the running
    // server; 0 means none is running.
    return handle ? handle->port() : 0;
}

std::string LanServerTest::take_lease() {
    auto c = client();
    auto reply = c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // Parsing without exceptions turns a malformed body into a value that is no object, and the
    // caller gets an empty id next to the failed status check.
    auto json = nlohmann::json::parse(reply.body, nullptr, false);
    return json.is_object() ? json.value("lease_id", std::string()) : std::string();
}

}  // namespace lan_test
