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

// The parsed scene when the text is a JSON object with an "elements" array;
// InvalidInput otherwise. The elements themselves are not checked.
Result<nlohmann::json> validate_scene(std::string_view text);

// The non-blank texts of live text elements and names of live frames, in
// element order, joined by line feeds. Never fails; any other shape gives "".
std::string scene_search_text(const nlohmann::json& scene);

}  // namespace velmora::services::whiteboard
