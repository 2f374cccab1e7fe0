#include "provdeck/models.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include "vl_core/text.h"

namespace provdeck::models {

namespace {

using nlohmann::json;

const json* list_of(const json& body) {
    if (body.is_array()) return &body;
    if (body.is_object()) {
        auto it = body.find("data");
        if (it != body.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

constexpr std::array<std::string_view, 32> kNotChat{
    "embedding",  "embed",      "bge-",      "gte-",       "e5-",       "rerank",
    "whisper",    "sensevoice", "cosyvoice", "tts",        "asr",       "stable-diffusion",
    "sdxl",       "kolors",     "flux",      "image",      "dall-e",    "seedream",
    "seedance",   "t2i",        "i2v",       "t2v",        "img2video", "cogvideo",
    "hailuo",     "minimax-h3", "speech",    "transcribe", "captioner", "ocr",
    "moderation", "guard"};

constexpr std::array<std::string_view, 4> kContextKeys{"context_length", "context_window",
                                                       "max_context_length", "max_input_tokens"};
constexpr std::array<std::string_view, 3> kOutputKeys{"max_completion_tokens", "max_output_tokens",
                                                      "max_tokens"};

template <std::size_t N>
std::optional<std::uint32_t> first_count(const json& object,
                                         const std::array<std::string_view, N>& keys) {
    if (!object.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        if (auto v = limit_value(*it)) return v;
    }
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::uint32_t> declared(const json& element,
                                      const std::array<std::string_view, N>& keys) {
    if (auto top = element.find("top_provider"); top != element.end())
        if (auto v = first_count(*top, keys)) return v;
    return first_count(element, keys);
}

}  // namespace

std::vector<std::string> model_ids(const json& body) {
    std::vector<std::string> out;
    const json* list = list_of(body);
    if (list == nullptr) return out;
    std::unordered_set<std::string> seen;
    for (const json& element : *list) {
        const json* id = &element;
        if (element.is_object()) {
            auto it = element.find("id");
            if (it == element.end()) continue;
            id = &*it;
        }
        if (!id->is_string()) continue;
        std::string text(vl_core::trim_white_space(id->get_ref<const std::string&>()));
        if (text.empty() || !seen.insert(text).second) continue;
        out.push_back(std::move(text));
    }
    return out;
}

bool is_chat_model(std::string_view id) {
    std::string lower(vl_core::trim_white_space(id));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.empty() || lower.starts_with("lora/")) return false;
    for (std::string_view part : kNotChat)
        if (lower.find(part) != std::string::npos) return false;
    return true;
}

ChatModels chat_model_ids(const std::vector<std::string>& ids) {
    ChatModels out;
    for (const std::string& id : ids) (is_chat_model(id) ? out.models : out.dropped).push_back(id);
    if (out.models.empty()) return {ids, {}};
    return out;
}

std::optional<std::uint32_t> limit_value(const json& value) {
    double number = 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u == 0 || u > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i <= 0 || i > 0xFFFFFFFFll) return std::nullopt;
        return static_cast<std::uint32_t>(i);
    }
    if (value.is_number_float()) {
        number = std::trunc(value.get<double>());
        if (!(number > 0) || number >= 4294967296.0) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = vl_core::trim_white_space(value.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::vector<DeclaredLimits> model_limits(const json& body) {
    std::vector<DeclaredLimits> out;
    const json* list = list_of(body);
    if (list == nullptr) return out;
    for (const json& element : *list) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        DeclaredLimits limits{id->get<std::string>(), declared(element, kContextKeys),
                              declared(element, kOutputKeys)};
        if (limits.context_window || limits.max_output) out.push_back(std::move(limits));
    }
    return out;
}

}  // namespace provdeck::models
