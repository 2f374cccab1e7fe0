// Whiteboard scenes: the check a scene passes before it is stored, loaded or
// taken over from a sync pull, and the searchable text drawn from it (the
// words of text elements and the titles of frames), which search reads in
// place of the scene's JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::whiteboard {

// A JSON text the page sent, read with the bounded reader of outside JSON;
// InvalidInput "{what}不是合法 JSON: {cause}" when it is none, and
// "{what}嵌套过深（超过 256 层）{too_deep_note}" when it is nested beyond the
// bound. Members keep their order.
Result<nlohmann::ordered_json> read_page_json(std::string_view text, std::string_view what,
                                              std::string_view too_deep_note = {});

// The parsed scene when the text is a JSON object with an "elements" array;
// InvalidInput otherwise. The elements themselves are not checked. Members
// keep the editor's order, so a scene written back reads as it came in.
Result<nlohmann::ordered_json> validate_scene(std::string_view text);

// The non-blank texts of live text elements and names of live frames, in
// element order, joined by line feeds. Never fails; any other shape gives "".
std::string scene_search_text(const nlohmann::ordered_json& scene);
std::string scene_search_text(const nlohmann::json& scene);

// A JSON parser's message as the user is shown it: the position and the
// cause, without the library's identifier.
std::string parser_message(const char* what);

}  // namespace velmora::services::whiteboard
