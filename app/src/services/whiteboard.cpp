#include "services/whiteboard.h"

#include <fmt/format.h>

#include "vl_core/text.h"

namespace velmora::services::whiteboard {

namespace {

// nlohmann's messages start with an identifier in brackets
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ...");
// the user is shown only the position and the cause.
std::string parser_description(const char* what) {
    std::string_view text(what);
    if (text.starts_with('[')) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

Result<nlohmann::json> validate_scene(std::string_view text) {
    nlohmann::json scene;
    try {
        scene = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::invalid_input(
            fmt::format("白板内容不是合法 JSON: {}", parser_description(e.what()))));
    }
    if (!scene.is_object()) return fail(AppError::invalid_input("白板内容必须是 JSON 对象"));
    auto elements = scene.find("elements");
    if (elements == scene.end() || !elements->is_array()) {
        return fail(AppError::invalid_input("白板内容缺少 elements 数组，可能已损坏"));
    }
    return scene;
}

namespace {

// The string member `key` of an object, or null.
const std::string* string_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::string scene_search_text(const nlohmann::json& scene) {
    if (!scene.is_object()) return {};
    auto elements = scene.find("elements");
    if (elements == scene.end() || !elements->is_array()) return {};

    std::string out;
    bool first = true;
    for (const auto& element : *elements) {
        if (!element.is_object()) continue;
        auto deleted = element.find("isDeleted");
        if (deleted != element.end() && deleted->is_boolean() && deleted->get<bool>()) continue;

        const std::string* type = string_member(element, "type");
        if (!type) continue;
        const std::string* words = nullptr;
        if (*type == "text")
            words = string_member(element, "text");
        else if (*type == "frame")
            words = string_member(element, "name");
        if (!words || vl_core::trim_white_space(*words).empty()) continue;

        if (!first) out.push_back('\n');
        out += *words;
        first = false;
    }
    return out;
}

}  // namespace velmora::services::whiteboard
