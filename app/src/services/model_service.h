// The endpoint check of the model service form: one GET of the endpoint's
// model list (no tokens spent) that measures the round trip, says whether
// the chosen model is offered, reads the limits the endpoint declares, and
// classifies a failure into a code with what the UI needs to offer a fix.
// Nothing is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/ai/chat_client.h"

namespace velmora::services::model_service {

struct VerifyArgs {
    std::string provider;
    std::string api_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model_id;
    std::optional<std::int64_t> saved_id;  // whose stored key is used when none is given
};

struct VerifyOk {
    std::uint32_t latency_ms = 0;
    std::vector<std::string> models;
    std::vector<std::string> dropped_models;
    bool model_in_list = true;
    std::optional<ai::TokenLimits> limits;
    std::vector<std::pair<std::string, ai::TokenLimits>> model_limits;
};

struct AuthFailed {
    std::string detail;
};
struct NotFound {
    std::string requested_url;
    std::optional<std::string> suggested_url;
};
struct Unreachable {
    bool proxy_hint = false;
};
struct Malformed {
    std::string detail;
};
using VerifyError = std::variant<AuthFailed, NotFound, Unreachable, Malformed>;

// "鉴权失败（…）：{}", "端点不存在：{}", "无法连接到端点{}", "端点返回了无法解析的内容：{}".
std::string verify_error_text(const VerifyError& error);

using VerifyOutcome = std::variant<VerifyOk, VerifyError>;

// {ok, result, error, actionable}; the error as {"code", its members...}.
nlohmann::ordered_json verify_outcome_to_json(const VerifyOutcome& outcome);

// The probe clients' time limits (10 s to connect, 20 s in all); tests
// shorten them.
struct ProbeTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
};

// Only a blank address and an unreadable saved row are errors; every answer
// of the endpoint, and no answer, is an outcome.
Result<VerifyOutcome> verify_endpoint(database::DbHandle& db, const VerifyArgs& args,
                                      const ProbeTimeouts& timeouts = {});

}  // namespace velmora::services::model_service
