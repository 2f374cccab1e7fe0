/*
 * Parses scene JSON, checks its outer shape and draws the searchable words out of it.
 * read_page_json is the one way in for text: it turns the bounded reader's errors into messages
 * for the user, and validate_scene adds the shape check on top. The search text works on an
 * already parsed scene, makes its own checks and answers odd shapes with an empty string instead
 * of an error. No state is kept between calls.
 */
#include "services/whiteboard.h"

#include <fmt/format.h>

#include "vl_core/json_input.h"
#include "vl_core/text.h"

namespace velmora::services::whiteboard {

// nlohmann's messages start with an identifier in brackets
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ...");
// the user is shown only the position and the cause.
std::string parser_message(const char* what) {
    std::string_view text(what);
    if (text.starts_with('[')) {
        // Without a closing "] " the message is left whole.
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

Result<nlohmann::ordered_json> read_page_json(std::string_view text, std::string_view what,
                                              std::string_view too_deep_note) {
    // Its nesting is bounded while it is parsed, before anything walks or
    // copies it.
    auto parsed = vl_core::read_ordered_json_input(text);
    if (parsed) return std::move(*parsed);
    // Kept apart from other parse errors, so the user reads the depth limit and the caller's note
    // rather than a parser message.
    if (parsed.error().kind == vl_core::OrderedJsonInputError::Kind::TooDeep) {
        return fail(AppError::invalid_input(fmt::format("{}嵌套过深（超过 {} 层）{}", what,
                                                        vl_core::kMaxJsonDepth, too_deep_note)));
    }
    return fail(
        AppError::invalid_input(fmt::format("{}不是合法 JSON: {}", what, parsed.error().message)));
}

Result<nlohmann::ordered_json> validate_scene(std::string_view text) {
    nlohmann::ordered_json scene = TRY(read_page_json(text, "白板内容", "，可能已损坏"));
    if (!scene.is_object()) return fail(AppError::invalid_input("白板内容必须是 JSON 对象"));
    // The object check has to come first; a missing member and one of another type give the same
    // error.
    auto elements = scene.find("elements");
    if (elements == scene.end() || !elements->is_array()) {
        return fail(AppError::invalid_input("白板内容缺少 elements 数组，可能已损坏"));
    }
    return scene;
}

namespace {

// The string member `key` of an object, or null.
template <class JsonT>
const std::string* string_member(const JsonT& obj, const char* key) {
    // The pointer leads into `obj`, so it is valid only while that value lives unchanged.
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->template get_ptr<const std::string*>();
}

// A template because ordered_json and json are distinct types; both public overloads end here. A
// text "A", a deleted text "B" and a frame named "C" give "A\nC".
template <class JsonT>
std::string search_text_of(const JsonT& scene) {
    if (!scene.is_object()) return {};
    auto elements = scene.find("elements");
    if (elements == scene.end() || !elements->is_array()) return {};

    std::string out;
    bool first = true;
    for (const auto& element : *elements) {
        if (!element.is_object()) continue;
        // Only a boolean true hides an element; a missing flag or one of another type leaves it
        // live.
        auto deleted = element.find("isDeleted");
        if (deleted != element.end() && deleted->is_boolean() && deleted->template get<bool>())
            continue;

        const std::string* type = string_member(element, "type");
        if (!type) continue;
        const std::string* words = nullptr;
        if (*type == "text")
            words = string_member(element, "text");
        else if (*type == "frame")
            words = string_member(element, "name");
        // Trimming only decides whether there are words; they are added below with their own
        // blanks.
        if (!words || vl_core::trim_white_space(*words).empty()) continue;

        if (!first) out.push_back('\n');
        out += *words;
        first = false;
    }
    return out;
}

}  // namespace

std::string scene_search_text(const nlohmann::ordered_json& scene) {
    return search_text_of(scene);
}

std::string scene_search_text(const nlohmann::json& scene) {
    return search_text_of(scene);
}

}  // namespace velmora::services::whiteboard
