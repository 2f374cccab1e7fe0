// Provider profile texts: a model service written as a short JSON text
// (kind "provdeck") or a list of them (kind "provdeck.bundle"), as this
// program and desktop AI client tools exchange them. Reading is strict: a
// field given twice (also under two of its names) or a value of the wrong
// type refuses the whole text, so a half-understood profile is never
// imported. Pure functions; failures are the message the UI shows after
// "参数无效: ".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strict_json.h"

namespace provdeck::protocol {

// One profile as written; absent fields are empty texts.
struct Profile {
    std::string name;
    std::string provider;  // protocol family as the producing tool wrote it
    std::string base_url;
    std::string api_key;
    std::string model;
    std::optional<std::string> hints_tool_id;  // hints.toolId
    std::string tool_id;
    std::string auth_type;
};

// A profile ready to become a model service: every text trimmed.
struct ModelDraft {
    std::string name;
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;
    bool openai_protocol = true;
};

struct ImportedModel {
    std::string name;
    std::string provider;  // a preset id
    std::string api_url;
    std::optional<std::string> api_key;
    std::string model_id;
};

struct ImportedModels {
    std::vector<ImportedModel> models;
    std::size_t skipped = 0;  // OAuth profiles of a bundle and drafts without a model
    bool bundle = false;
};

// Reads one profile object at the reader's cursor.
velmora::util::strict_json::Result<Profile> deserialize_profile(
    velmora::util::strict_json::Reader& reader);

ModelDraft profile_to_model_draft(const Profile& profile);

// The preset id a draft is saved under: by its address among the
// OpenAI-compatible presets, or the official or relay Anthropic preset.
std::string choose_provider(const ModelDraft& draft);

// A pasted text read into model drafts for the user to confirm.
std::expected<ImportedModels, std::string> parse_profile_text(std::string_view text);

// One service as a single-profile text, pretty-printed; the key in plain
// text. `provider` is a preset id (none: the custom OpenAI-compatible one).
std::string profile_text(std::string_view name, std::string_view api_url, std::string_view api_key,
                         std::string_view model_id, std::optional<std::string_view> provider);

}  // namespace provdeck::protocol
