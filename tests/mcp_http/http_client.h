// A blocking HTTP/1.1 client for the MCP HTTP server tests: one request per
// connection, or an event stream read line by line.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mcp_http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline Reply to_reply(const http::response<http::string_body>& res) {
    Reply out;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string().data(), f.name_string().size());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(f.value().data(), f.value().size());
    }
    out.body = res.body();
    return out;
}

inline Reply request(unsigned port, http::verb method, const std::string& target,
                     const Headers& headers, const std::string& body = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == http::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return to_reply(res);
}

// A connection that sends raw bytes, for clients that break the rules
// (slow heads, repeated fields) and for requests answered later.
class RawConnection {
  public:
    explicit RawConnection(unsigned port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // Errors are ignored: the server may have closed the connection.
    void send(std::string_view bytes) {
        beast::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    Reply read_reply() {
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        return to_reply(res);
    }
    // Whether the server closes the connection within `limit` (anything it
    // sends before is dropped).
    bool closed_within(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char sink[4096];
            ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, 0);
            if (n <= 0) return true;
        }
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

inline Headers mcp_headers(const std::string& token, const std::string& session = {}) {
    Headers h = {{"Host", "127.0.0.1"},
                 {"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.push_back({"Mcp-Session-Id", session});
    return h;
}

inline const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Initializes a session and answers its id ("" when it failed).
inline std::string open_session(unsigned port, const std::string& token) {
    Reply r = request(port, http::verb::post, "/mcp", mcp_headers(token), kInitialize);
    if (r.status != 200) return {};
    std::string id = r.header("mcp-session-id");
    request(port, http::verb::post, "/mcp", mcp_headers(token, id), kInitialized);
    return id;
}

// An open GET event stream of a session.
class EventStream {
  public:
    EventStream(unsigned port, const std::string& token, const std::string& session)
        : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::string req = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
                          "\r\n\r\n";
        asio::write(socket_, asio::buffer(req));
    }
    // The bytes up to and including the next "\n\n" (an event or comment),
    // or what came before the stream ended; `ended` tells which.
    std::string next(bool& ended) {
        beast::error_code ec;
        std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(data_), "\n\n", ec);
        ended = static_cast<bool>(ec);
        if (ec) n = data_.size();
        std::string out = data_.substr(0, n);
        data_.erase(0, n);
        return out;
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    std::string data_;
};

}  // namespace mcp_http_test
