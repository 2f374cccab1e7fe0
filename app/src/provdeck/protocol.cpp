#include "provdeck/protocol.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "provdeck/presets.h"
#include "vl_core/text.h"
#include "vl_core/try.h"

namespace provdeck::protocol {

namespace {

namespace sj = velmora::util::strict_json;

constexpr std::uint32_t kSupportedVersion = 1;

std::string trimmed(std::string_view text) {
    return std::string(vl_core::trim_white_space(text));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The members of a record that have several names: `slot` is the field each
// key fills, and a second key for a filled field is a duplicate.
struct AliasedKey {
    std::string_view key;
    std::size_t slot;
};

sj::Result<std::optional<std::string>> read_hints(sj::Reader& reader) {
    auto kind = TRY(reader.peek());
    if (kind == sj::ValueKind::Null) {
        TRY(reader.null_value());
        return std::optional<std::string>{};
    }
    static constexpr std::array<sj::Field, 2> kFields{{{"toolId"}, {"tool_id"}}};
    std::optional<std::string> tool_id;
    TRY(sj::read_record(reader, "struct Hints", kFields, [&](std::size_t) -> sj::Result<void> {
        if (tool_id) return std::unexpected(reader.error("duplicate field `toolId`"));
        tool_id = TRY(sj::read_string(reader));
        return {};
    }));
    return tool_id;
}

}  // namespace

sj::Result<Profile> deserialize_profile(sj::Reader& reader) {
    static constexpr std::array<AliasedKey, 13> kKeys{{{"name", 0},
                                                       {"provider", 1},
                                                       {"baseURL", 2},
                                                       {"baseUrl", 2},
                                                       {"base_url", 2},
                                                       {"apiKey", 3},
                                                       {"api_key", 3},
                                                       {"model", 4},
                                                       {"hints", 5},
                                                       {"toolId", 6},
                                                       {"tool_id", 6},
                                                       {"authType", 7},
                                                       {"auth_type", 7}}};
    static constexpr std::array<std::string_view, 8> kSlotNames{
        "name", "provider", "baseURL", "apiKey", "model", "hints", "toolId", "authType"};
    static const std::array<sj::Field, 13> kFields = [] {
        std::array<sj::Field, 13> fields{};
        for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = {kKeys[i].key, false};
        return fields;
    }();

    Profile profile;
    std::array<bool, 8> seen{};
    std::array<std::string*, 8> texts{&profile.name,    &profile.provider, &profile.base_url,
                                      &profile.api_key, &profile.model,    nullptr,
                                      &profile.tool_id, &profile.auth_type};
    TRY(sj::read_record(reader, "struct Profile", kFields, [&](std::size_t i) -> sj::Result<void> {
        std::size_t slot = kKeys[i].slot;
        if (seen[slot])
            return std::unexpected(
                reader.error(fmt::format("duplicate field `{}`", kSlotNames[slot])));
        seen[slot] = true;
        if (slot == 5) {
            profile.hints_tool_id = TRY(read_hints(reader));
            return {};
        }
        *texts[slot] = TRY(sj::read_string(reader));
        return {};
    }));
    return profile;
}

ModelDraft profile_to_model_draft(const Profile& profile) {
    ModelDraft draft;
    draft.name = trimmed(profile.name);
    draft.provider = trimmed(profile.provider);
    draft.base_url = trimmed(profile.base_url);
    draft.api_key = trimmed(profile.api_key);
    draft.model = trimmed(profile.model);
    std::string tool_id;
    if (profile.hints_tool_id) tool_id = trimmed(*profile.hints_tool_id);
    if (tool_id.empty()) tool_id = trimmed(profile.tool_id);

    std::string provider = vl_core::ascii_lower(draft.provider);
    std::string tool = vl_core::ascii_lower(tool_id);
    bool anthropic = contains(provider, "anthropic") || contains(provider, "claude") ||
                     vl_core::ascii_lower(draft.model).starts_with("claude-") ||
                     contains(tool, "claude") || contains(tool, "anthropic");
    draft.openai_protocol = !anthropic;
    return draft;
}

std::string choose_provider(const ModelDraft& draft) {
    std::string address = vl_core::ascii_lower(draft.base_url);
    if (draft.openai_protocol) {
        if (!address.empty())
            for (const auto& preset : presets::all_presets())
                if (preset.protocol == presets::Protocol::OpenAiCompatible &&
                    presets::matches_address(preset, address))
                    return std::string(preset.key);
        return "openai_compatible_custom";
    }
    const auto* official = presets::find_preset("anthropic_official");
    if (address.empty()) return "anthropic_official";
    for (std::string_view host : official->match_hosts)
        if (contains(address, fmt::format("://{}", host))) return "anthropic_official";
    return "claude_code";
}

namespace {

std::string json_error(const sj::ReadError& e) {
    return fmt::format("不是合法的 JSON：{}", e.text());
}

struct Envelope {
    std::string kind;
    std::uint32_t version = 1;
    // Where the data value begins in the text; none when absent or null.
    std::optional<std::size_t> data_offset;
};

sj::Result<Envelope> read_envelope(sj::Reader& reader) {
    static constexpr std::array<sj::Field, 3> kFields{{{"kind"}, {"v"}, {"data"}}};
    Envelope env;
    TRY(sj::read_record(reader, "struct Envelope", kFields, [&](std::size_t i) -> sj::Result<void> {
        switch (i) {
            case 0:
                env.kind = TRY(sj::read_string(reader));
                break;
            case 1:
                env.version = TRY(sj::read_u32(reader));
                break;
            default: {
                auto kind = TRY(reader.peek());
                std::size_t at = reader.offset();
                TRY(reader.skip_value());
                if (kind == sj::ValueKind::Null)
                    env.data_offset.reset();
                else
                    env.data_offset = at;
            }
        }
        return {};
    }));
    TRY(reader.finish());
    return env;
}

// The profiles of a bundle object, in order; elements that are not objects
// are passed over.
sj::Result<std::vector<Profile>> read_bundle(sj::Reader& reader) {
    static constexpr std::array<sj::Field, 2> kFields{{{"profiles"}, {"api_profiles"}}};
    std::vector<Profile> profiles;
    bool seen = false;
    TRY(sj::read_record(reader, "struct BundleData", kFields, [&](std::size_t) -> sj::Result<void> {
        if (seen) return std::unexpected(reader.error("duplicate field `profiles`"));
        seen = true;
        return sj::read_sequence(reader, [&](sj::Reader& r) -> sj::Result<void> {
            if (TRY(r.peek()) != sj::ValueKind::Object) return r.skip_value();
            profiles.push_back(TRY(deserialize_profile(r)));
            return {};
        });
    }));
    return profiles;
}

bool is_oauth(const Profile& profile) {
    return vl_core::ascii_lower(vl_core::trim_white_space(profile.auth_type)) == "oauth";
}

}  // namespace

std::expected<ImportedModels, std::string> parse_profile_text(std::string_view text) {
    std::string_view body = vl_core::trim_white_space(text);
    if (body.empty()) return std::unexpected("内容为空");

    sj::Reader reader(body);
    auto top = reader.peek();
    if (!top) return std::unexpected(json_error(top.error()));
    if (*top != sj::ValueKind::Object) {
        if (auto skipped = reader.skip_value(); !skipped)
            return std::unexpected(json_error(skipped.error()));
        if (auto end = reader.finish(); !end) return std::unexpected(json_error(end.error()));
        return std::unexpected("不是合法的 JSON：顶层必须是 JSON 对象");
    }
    auto env = read_envelope(reader);
    if (!env) return std::unexpected(json_error(env.error()));
    if (env->version > kSupportedVersion)
        return std::unexpected(
            fmt::format("协议版本 v{} 高于当前支持的 v{}", env->version, kSupportedVersion));
    bool bundle = env->kind == "provdeck.bundle";
    if (!bundle && env->kind != "provdeck")
        return std::unexpected(fmt::format("这段内容不是 provdeck（kind = {}）", env->kind));
    if (!env->data_offset) return std::unexpected("缺少 data 对象");

    // The data value read again on its own, now that the kind says what it holds.
    sj::Reader data(body.substr(*env->data_offset));
    ImportedModels out;
    out.bundle = bundle;
    std::vector<ModelDraft> drafts;
    if (!bundle) {
        auto kind = data.peek();
        if (!kind || *kind != sj::ValueKind::Object) return std::unexpected("缺少 data 对象");
        auto profile = deserialize_profile(data);
        if (!profile) return std::unexpected(json_error(profile.error()));
        drafts.push_back(profile_to_model_draft(*profile));
    } else {
        auto profiles = read_bundle(data);
        if (!profiles) return std::unexpected(json_error(profiles.error()));
        for (const Profile& profile : *profiles) {
            if (is_oauth(profile)) {
                ++out.skipped;
                continue;
            }
            drafts.push_back(profile_to_model_draft(profile));
        }
        if (drafts.empty())
            return std::unexpected(fmt::format(
                "打包里没有可导入的配置（跳过 {} 条设备绑定的 OAuth 档案）", out.skipped));
    }

    for (ModelDraft& draft : drafts) {
        std::string provider = choose_provider(draft);
        const presets::ProviderPreset* preset = presets::find_preset(provider);
        ImportedModel model;
        model.model_id = !draft.model.empty() ? draft.model : std::string(preset->model);
        if (model.model_id.empty()) {
            ++out.skipped;
            continue;
        }
        model.name = !draft.name.empty() ? draft.name : std::string(preset->label);
        model.api_url =
            !draft.base_url.empty() ? draft.base_url : std::string(preset->base_url.value_or(""));
        if (!draft.api_key.empty()) model.api_key = draft.api_key;
        model.provider = std::move(provider);
        out.models.push_back(std::move(model));
    }
    if (out.models.empty())
        return std::unexpected(
            "没有可导入的模型配置（来源没给模型名，或都是设备绑定的 OAuth 档案）");
    return out;
}

std::string profile_text(std::string_view name, std::string_view api_url, std::string_view api_key,
                         std::string_view model_id, std::optional<std::string_view> provider) {
    std::string_view id = provider.value_or("openai_compatible_custom");
    nlohmann::ordered_json data;
    data["name"] = std::string(name);
    data["provider"] = presets::uses_openai_protocol(id) ? "openai" : "anthropic";
    data["baseURL"] = std::string(api_url);
    data["apiKey"] = std::string(api_key);
    data["model"] = std::string(model_id);
    nlohmann::ordered_json envelope;
    envelope["kind"] = "provdeck";
    envelope["v"] = kSupportedVersion;
    envelope["data"] = std::move(data);
    // Texts arrive from the UI as JSON strings, hence valid UTF-8; replace
    // rather than throw should one ever not be.
    return envelope.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace provdeck::protocol
