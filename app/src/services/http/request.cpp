// General requests (placeholder until the transfer engine lands).
#include "services/http/client.h"

#include <boost/asio/use_awaitable.hpp>

namespace velmora::services::http {

ClientSettings install_proxy_rule(ClientSettings settings) {
    settings.proxy = ProxyRule::Program;
    return settings;
}

std::optional<std::string_view> HttpResponse::header(std::string_view) const {
    return std::nullopt;
}

std::vector<std::string> HttpError::chain() const {
    std::vector<std::string> parts{message};
    if (!detail.empty()) parts.push_back(detail);
    return parts;
}

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

void HttpClient::start(HttpRequest, std::function<void(HttpResult)> done) const {
    done(std::unexpected(HttpError{HttpErrorKind::BadRequest, 0, "not yet", "", false, 0}));
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest) const {
    co_return std::unexpected(HttpError{HttpErrorKind::BadRequest, 0, "not yet", "", false, 0});
}

HttpResult HttpClient::block(HttpRequest) const {
    return std::unexpected(HttpError{HttpErrorKind::BadRequest, 0, "not yet", "", false, 0});
}

const HttpClient& shared_http_client() {
    static const HttpClient client(install_proxy_rule({}));
    return client;
}

std::string describe_network_error(const HttpError& error) {
    return describe_network_error(error.chain(), error.timed_out, error.curl_code);
}

std::string describe_network_error(const std::vector<std::string>& chain, bool, int) {
    return chain.empty() ? std::string() : chain.front();
}

std::string redact_url(std::string_view url) {
    return std::string(url);
}

}  // namespace velmora::services::http
