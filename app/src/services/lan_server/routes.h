// The LAN API's routes as the connection code calls them: the request guards,
// the route table and, per request, either an answer decided on the head or
// the work to run once the body has arrived. The work is plain blocking code
// (file operations of the local-directory backend over the vault), run on
// the server's blocking pool unless it is known to be quick.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "services/lan_server/state.h"

namespace velmora::services::lan_server {

namespace http = boost::beast::http;

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

// One answer: status, content type (empty: none) and body.
struct Answer {
    http::status status = http::status::ok;
    std::string content_type;
    std::string body;
};

Answer text_answer(http::status status, std::string body);
Answer empty_answer(http::status status);

// The bearer token (then the lease named by x-vl-lease, if any, is renewed
// without marking it used): none to let the request pass, else 401.
std::optional<Answer> check_auth(const LanServerState& state, const http::fields& headers);
// check_auth, then the live lease named by x-vl-lease, renewed and marked
// used: none to pass, else the 401 or 423.
std::optional<Answer> require_lease(const LanServerState& state, const http::fields& headers);

// "[lan-sync] 处理请求失败: {}" and 500 with the error's display text.
Answer internal_error(const AppError& error);

// A request that passed its guards: what to do with its body.
struct Planned {
    // Passed require_lease under this lease: it is kept alive while the body
    // arrives and must still be live once the body is complete.
    std::optional<std::string> write_lease;
    // Runs on the blocking pool with the whole body.
    std::function<Answer(std::string body)> work;
    // The work touches no file or reads one small file: it runs on the
    // connection's thread instead.
    bool on_io_thread = false;
};

// Route, path parameters, query and guards, decided on the request head.
std::variant<Answer, Planned> plan_request(std::shared_ptr<const LanServerState> state,
                                           const http::request_header<>& head);

}  // namespace velmora::services::lan_server
