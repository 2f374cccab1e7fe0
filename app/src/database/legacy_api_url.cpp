/*
 * Maps legacy provider texts and API URLs to their current forms by plain text rules, without
 * parsing the URL. Both public functions trim first; the URL one passes its last segment to
 * is_version_segment to decide whether "/v1" is added.
 */
#include "database/legacy_api_url.h"

#include <algorithm>
#include <array>

#include "vl_core/text.h"

namespace velmora::database::legacy_api_url {

std::string profile_for_provider(std::string_view provider) {
    std::string_view p = vl_core::trim_white_space(provider);
    if (p == "kimi") return "moonshot";
    if (p == "doubao") return "volcengine_ark";
    if (p == "openai") return "openai_official";
    static constexpr std::array<std::string_view, 17> kSameName = {
        "deepseek", "zhipu",      "qwen",   "siliconflow", "minimax", "qianfan",
        "stepfun",  "baichuan",   "mimo",   "gemini",      "xai",     "groq",
        "together", "openrouter", "ollama", "lmstudio",    "vllm"};
    if (std::find(kSameName.begin(), kSameName.end(), p) != kSameName.end()) return std::string(p);
    return "openai_compatible_custom";
}

// Accepts "v1" and "v2.5" but neither "v" nor "v1beta", so a URL ending in "v1beta" still gets
// "/v1".
static bool is_version_segment(std::string_view segment) {
    if (segment.size() < 2 || segment.front() != 'v') return false;
    return std::all_of(segment.begin() + 1, segment.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string strip_chat_completions(std::string_view url) {
    std::string_view u = vl_core::trim_white_space(url);
    if (u.empty()) return {};
    if (u.ends_with('#')) return std::string(u);
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    if (u.ends_with("/chat/completions")) return std::string(u);
    std::size_t slash = u.rfind('/');
    // Trailing slashes are already gone, so "host/api/v3/" gives "v3" and returns "host/api/v3",
    // while "host/api" becomes "host/api/v1".
    std::string_view last = slash == std::string_view::npos ? u : u.substr(slash + 1);
    if (is_version_segment(last)) return std::string(u);
    return std::string(u) + "/v1";
}

}  // namespace velmora::database::legacy_api_url
