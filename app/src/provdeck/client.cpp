// Address joining, the HTML test and the context-overflow test of
// provdeck/client.h.
#include "provdeck/client.h"

#include <array>

#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace provdeck::client {

namespace {

// Trimmed, then every trailing "#", then every trailing "/" removed.
std::string_view strip_base(std::string_view text) {
    text = vl_core::trim_white_space(text);
    while (text.ends_with('#')) text.remove_suffix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// A base that already names an endpoint ("…/chat/completions",
// "…/messages") loses that suffix and the slashes before it.
std::string_view strip_endpoint_suffix(std::string_view text) {
    for (std::string_view suffix :
         {std::string_view("chat/completions"), std::string_view("messages")}) {
        // The strict size test keeps the index of the byte before the suffix in range. That byte
        // must be a slash, so a last segment such as "mymessages" stays whole.
        if (text.size() > suffix.size() && text.ends_with(suffix) &&
            text[text.size() - suffix.size() - 1] == '/') {
            text.remove_suffix(suffix.size());
            while (text.ends_with('/')) text.remove_suffix(1);
            return text;
        }
    }
    return text;
}

}  // namespace

std::string versioned_base_url(std::string_view base) {
    std::string_view text = vl_core::trim_white_space(base);
    bool exact = text.ends_with('#');
    text = strip_endpoint_suffix(strip_base(text));
    if (exact || text.empty()) return std::string(text);
    auto slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (is_version_segment(last)) return std::string(text);
    return std::string(text) + "/v1";
}

std::optional<std::string> suggest_versioned_base_url(std::string_view base) {
    std::string_view text = vl_core::trim_white_space(base);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    auto slash = text.rfind('/');
    if (is_version_segment(slash == std::string_view::npos ? text : text.substr(slash + 1)))
        return std::nullopt;
    std::string with_slash = std::string(text) + "/";
    if (with_slash.find("/v1beta/") != std::string::npos ||
        with_slash.find("/v1/") != std::string::npos)
        return std::nullopt;
    return std::string(text) + "/v1";
}

bool is_version_segment(std::string_view segment) {
    // The size test is what refuses a bare "v", since the loop below would pass an empty rest.
    if (segment.size() < 2 || segment[0] != 'v') return false;
    for (char c : segment.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::string endpoint_url(std::string_view base, std::string_view segment) {
    std::string_view stripped = strip_base(base);
    std::string named = "/" + std::string(segment);
    if (stripped.ends_with(named)) return std::string(stripped);
    // Takes `base` as typed, not `stripped`, since versioned_base_url must still see a trailing
    // "#".
    std::string versioned = segment == "messages" ? versioned_base_url(base) : std::string(base);
    std::string joined(strip_endpoint_suffix(strip_base(versioned)));
    return joined + named;
}

bool looks_like_html(std::string_view body) {
    // Decoded first so that the 512 below counts characters and the cut never splits a multi-byte
    // one.
    std::u32string chars = vl_core::utf8::decode(body);
    std::size_t start = 0;
    while (start < chars.size() &&
           (chars[start] == U'\uFEFF' || vl_core::is_white_space(chars[start])))
        ++start;
    std::u32string head = chars.substr(start, 512);
    std::string lower = vl_core::to_lower(vl_core::utf8::encode(head));
    if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return true;
    // Lets a comment or XML prolog precede the tag; the leading "<" keeps out JSON that merely
    // quotes "<html".
    return lower.starts_with('<') && lower.find("<html") != std::string::npos;
}

bool is_context_length_error(unsigned status, std::string_view body) {
    if (status == 413) return true;
    if (status != 400 && status != 422) return false;
    std::string lower = vl_core::to_lower(body);
    auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    // Must run before the phrases: "max_tokens: too many tokens" would otherwise match one of
    // them.
    if ((has("max_tokens") || has("max_completion_tokens")) && !has("context") && !has("prompt") &&
        !has("input"))
        return false;
    // Compared with the lower-cased body, so a phrase holding a capital letter would never match.
    static constexpr std::array<std::string_view, 18> kPhrases = {
        "context_length_exceeded",
        "maximum context length",
        "context length",
        "context window",
        "prompt is too long",
        "prompt too long",
        "too many tokens",
        "exceeds the maximum number of tokens",
        "exceeded model token limit",
        "input is too long",
        "input length",
        "input tokens exceed",
        "请求内容过长",
        "超长",
        "输入长度",
        "超过最大长度",
        "上下文长度",
        "超出模型",
    };
    for (auto phrase : kPhrases)
        if (has(phrase)) return true;
    return false;
}

}  // namespace provdeck::client
