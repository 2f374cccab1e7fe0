// The LAN API's routes as the connection code calls them: the request guards,
// the route table and, per request, either an answer decided on the head or
// the work to run once the body has arrived. The work is plain blocking code
// (file operations of the local-directory backend over the vault), run on
// the server's blocking pool; a request that needs no file work, or reads
// one small file, is answered on the connection's thread instead.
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
#include "services/lan_server/upload.h"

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

// Whether the request carries the server's bearer token.
bool bearer_matches(const LanServerState& state, const http::fields& headers);

// The bearer token (then the lease named by x-vl-lease, if any, is renewed
// without marking it used): none to let the request pass, else 401.
std::optional<Answer> check_auth(const LanServerState& state, const http::fields& headers);
// check_auth, then the live lease named by x-vl-lease, renewed and marked
// used: none to pass, else the 401 or 423.
std::optional<Answer> require_lease(const LanServerState& state, const http::fields& headers);

// "[lan-sync] 处理请求失败: {}" with the error's display text, and 500 with a
// text of its own: the display text may name the vault's place on disk,
// which is no business of the client.
Answer internal_error(const AppError& error);
inline constexpr const char* kInternalErrorText = "处理请求失败，详情见电脑端的日志";

// A request that passed its guards: what to do with its body.
struct Planned {
    // Passed require_lease under this lease: it is kept alive while the body
    // arrives and must still be live once the body is complete.
    std::optional<std::string> write_lease;
    // Runs on the blocking pool once the whole body has arrived.
    std::function<Answer(Upload& body)> work;
    // Tried first, on the connection's thread, by a request that may need no
    // file work or only one small file read: its answer, or none to run
    // `work`. Empty: never.
    std::function<std::optional<Answer>()> quick;
};

// Route, path parameters, query and guards, decided on the request head.
std::variant<Answer, Planned> plan_request(std::shared_ptr<const LanServerState> state,
                                           const http::request_header<>& head);

}  // namespace velmora::services::lan_server
