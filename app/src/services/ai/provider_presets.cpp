/*
 * Copies the preset table and writes a single preset as the JSON record of the settings UI. Absent
 * optional values become explicit nulls, so a finished record has the same keys for every preset,
 * in the order of the assignments, because the JSON type is the ordered one. Only the thinking_off
 * text can make the conversion fail, and then no record is returned at all.
 */
#include "services/ai/provider_presets.h"

#include <fmt/format.h>

namespace velmora::services::ai {

namespace {

using Json = nlohmann::ordered_json;
namespace presets = provdeck::presets;

// Null means absent; a text that is present but empty stays an empty string.
Json text_or_null(const std::optional<std::string_view>& v) {
    return v ? Json(std::string(*v)) : Json(nullptr);
}

Json count_or_null(const std::optional<std::uint32_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Names a parsed value in the error of thinking_off_json, which calls it for non-objects only;
// that is why the last line can take whatever is left to be an array.
std::string_view kind_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "布尔（boolean）";
    if (v.is_number()) return "数字（number）";
    if (v.is_string()) return "字符串（string）";
    return "数组（array）";
}

// No text is a valid case and gives null. Otherwise there are two ways to fail: "{" is refused by
// the parser, whose exception becomes an error here, while "[]" parses and is then refused as an
// array.
Result<Json> thinking_off_json(const std::optional<std::string_view>& text) {
    if (!text) return Json(nullptr);
    Json parsed;
    try {
        parsed = Json::parse(*text);
    } catch (const Json::exception& e) {
        return fail(AppError::custom(fmt::format("非法 JSON（{}）", e.what())));
    }
    if (!parsed.is_object())
        return fail(AppError::custom(
            fmt::format("thinking_off 必须是 JSON 对象，实际是{}：{}", kind_name(parsed), *text)));
    return parsed;
}

}  // namespace

std::vector<presets::ProviderPreset> list_provider_presets() {
    auto all = presets::all_presets();
    return {all.begin(), all.end()};
}

Result<Json> provider_preset_to_json(const presets::ProviderPreset& p) {
    Json models = Json::array();
    for (const auto& option : p.models) {
        Json m;
        m["value"] = std::string(option.value);
        m["label"] = std::string(option.label);
        m["contextWindow"] = count_or_null(option.context_window);
        m["maxOutput"] = count_or_null(option.max_output);
        models.push_back(std::move(m));
    }
    Json hosts = Json::array();
    for (std::string_view host : p.match_hosts) hosts.push_back(std::string(host));
    Json extra_fields = Json::array();
    for (const auto& field : p.extra_fields) {
        Json f;
        f["key"] = std::string(field.key);
        f["labelKey"] = std::string(field.label_key);
        f["label"] = std::string(field.label);
        f["placeholder"] = text_or_null(field.placeholder);
        f["required"] = field.required;
        extra_fields.push_back(std::move(f));
    }
    // Written as [key, value] pairs rather than as an object, which keeps the table's order and
    // would keep a repeated key.
    Json default_extra = Json::array();
    for (const auto& [key, value] : p.default_extra)
        default_extra.push_back(Json::array({std::string(key), std::string(value)}));

    Json j;
    j["key"] = std::string(p.key);
    j["vendorId"] = std::string(p.vendor_id);
    j["kind"] = "chat";
    j["groupKey"] = std::string(presets::group_key(p.group));
    j["groupLabel"] = std::string(presets::group_label(p.group));
    j["labelKey"] = fmt::format("providerTemplate.{}.label", p.text_name);
    j["label"] = std::string(p.label);
    // hintKey and hint are null together, so a preset without a hint offers no key to translate.
    j["hintKey"] =
        p.hint ? Json(fmt::format("providerTemplate.{}.hint", p.text_name)) : Json(nullptr);
    j["hint"] = text_or_null(p.hint);
    j["baseUrl"] = text_or_null(p.base_url);
    j["model"] = std::string(p.model);
    j["models"] = std::move(models);
    // Any protocol other than Anthropic is written as openai_compatible; a new enum value would
    // take that name unless it gets a case here.
    j["protocol"] = p.protocol == presets::Protocol::Anthropic ? "anthropic" : "openai_compatible";
    j["matchHosts"] = std::move(hosts);
    j["extraFields"] = std::move(extra_fields);
    j["defaultExtra"] = std::move(default_extra);
    j["applyUrl"] = text_or_null(p.apply_url);
    j["isLocal"] = p.is_local;
    j["verifiedAt"] = text_or_null(p.verified_at);
    j["thinkingOff"] = TRY(thinking_off_json(p.thinking_off));
    return j;
}

}  // namespace velmora::services::ai
