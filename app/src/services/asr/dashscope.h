// Speech recognition through DashScope's OpenAI-compatible endpoint: the
// check of a key and region against the model list, and the transcription
// of one recording sent inline as a data URL. The two endpoint addresses are
// settings with DashScope's public hosts as defaults, so a test (or a
// private gateway) can stand in for the service.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/asr/config.h"

namespace velmora::services::asr {

inline constexpr std::string_view kMainlandBaseUrl = "https://dashscope.aliyuncs.com";
inline constexpr std::string_view kInternationalBaseUrl = "https://dashscope-intl.aliyuncs.com";
// Settings that replace the two hosts when not empty (scheme and host, no path).
inline constexpr std::string_view kMainlandBaseUrlKey = "asr.dashscope_base_url";
inline constexpr std::string_view kInternationalBaseUrlKey = "asr.dashscope_intl_base_url";

struct DashScopeHosts {
    std::string mainland{kMainlandBaseUrl};
    std::string international{kInternationalBaseUrl};
};

// The two endpoints as stored, trailing "/" removed; the defaults for rows
// that are absent or empty.
Result<DashScopeHosts> load_dashscope_hosts(database::DbHandle& db);

// "singapore" and "intl" (exactly) pick the international endpoint, every
// other region the mainland one.
std::string dashscope_base_url(std::string_view region, const DashScopeHosts& hosts = {});

struct AsrTestResult {
    bool ok = false;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> message;
};
// Keys ok, latencyMs, message (null when none).
nlohmann::ordered_json to_json(const AsrTestResult& result);

// One GET of the region's model list with the given key; every outcome of
// the service or the network is a result (a 401/403 or a 5xx is not ok,
// anything else that answers is). The body is never read.
AsrTestResult test_connection(const AsrConfig& config, const DashScopeHosts& hosts);

struct TranscribeRequest {
    std::string audio_base64;
    std::string mime;
    std::optional<std::string> language;  // none, "" and "auto" give no hint
};

struct TranscribeResult {
    std::string text;
    std::uint64_t latency_ms = 0;
    std::string model;
};
// Keys text, latencyMs, model.
nlohmann::ordered_json to_json(const TranscribeResult& result);

// The chat-completions body of one recording: model, messages (one user
// message with the audio as a data URL), stream false and the recognition
// options. DashScope reads "asr_options" as a top-level member.
nlohmann::ordered_json transcription_body(std::string_view model, const TranscribeRequest& request);

// Transcribes with the stored configuration (which must be on and hold a
// key): one POST, no retry, the recognised text returned as received.
Result<TranscribeResult> transcribe_audio(database::DbHandle& db, const TranscribeRequest& request);

}  // namespace velmora::services::asr
