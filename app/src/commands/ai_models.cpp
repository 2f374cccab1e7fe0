// The model service commands of the settings page: the list, creating,
// changing and deleting a service, choosing the default, the one command
// that hands a stored key back to the form, the repair of a service stored
// in the legacy form, the provider presets the form offers, and services
// carried in and out as provider profile texts.
#include "database/ai_models.h"

#include <fmt/format.h>

#include <vector>

#include "commands/ai_args.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/legacy_api_url.h"
#include "provdeck/protocol.h"
#include "services/ai/provider_presets.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace db_ai = database::ai;

CommandResult list_ai_models(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (auto& m : TRY(db_ai::list_ai_models(*st->db)))
        out.push_back(db_ai::ai_model_to_json(db_ai::hide_key(std::move(m))));
    return out;
}

CommandResult create_ai_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(ai::arg_ai_model_input(inv, "input"));
    return db_ai::ai_model_to_json(db_ai::hide_key(TRY(db_ai::create_ai_model(*st->db, input))));
}

CommandResult update_ai_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(ai::arg_ai_model_input(inv, "input"));
    return db_ai::ai_model_to_json(
        db_ai::hide_key(TRY(db_ai::update_ai_model(*st->db, id, input))));
}

CommandResult delete_ai_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(db_ai::delete_ai_model(*st->db, id));
    return Json(nullptr);
}

CommandResult set_default_ai_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(db_ai::set_default_ai_model(*st->db, id));
    return Json(nullptr);
}

CommandResult get_ai_model_api_key(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto model = TRY(db_ai::get_ai_model(*st->db, id));
    return model.api_key ? Json(*model.api_key) : Json(nullptr);
}

// 128000 was the built-in default the migrations wrote into rows that still
// had the older one, so it does not stand for a window the user chose.
CommandResult fix_legacy_ai_model(Invocation& inv) {
    auto provider = TRY(arg_text(inv, "provider"));
    auto api_url = TRY(arg_text(inv, "apiUrl"));
    auto max_context = TRY(opt_int(inv, "maxContext"));
    Json out;
    out["provider"] = database::legacy_api_url::profile_for_provider(provider);
    out["api_url"] = database::legacy_api_url::strip_chat_completions(api_url);
    if (max_context && *max_context > 0 && *max_context != 128000)
        out["max_context"] = *max_context;
    else
        out["max_context"] = nullptr;
    return out;
}

CommandResult list_ai_provider_presets(Invocation&) {
    Json out = Json::array();
    for (const auto& preset : services::ai::list_provider_presets())
        out.push_back(TRY(services::ai::provider_preset_to_json(preset)));
    return out;
}

// Drafts for the user to confirm; nothing is stored until the UI saves them.
CommandResult parse_provdeck_text(Invocation& inv) {
    auto text = TRY(arg_text(inv, "text"));
    auto imported = provdeck::protocol::parse_profile_text(text);
    if (!imported) return std::unexpected(AppError::invalid_input(imported.error()));
    Json models = Json::array();
    for (const auto& m : imported->models) {
        Json j;
        j["name"] = m.name;
        j["provider"] = m.provider;
        j["api_url"] = m.api_url;
        j["api_key"] = m.api_key ? Json(*m.api_key) : Json(nullptr);
        j["model_id"] = m.model_id;
        models.push_back(std::move(j));
    }
    Json out;
    out["models"] = std::move(models);
    out["skipped"] = imported->skipped;
    out["bundle"] = imported->bundle;
    return out;
}

CommandResult ai_model_to_provdeck(Invocation& inv) {
    auto name = TRY(arg_text(inv, "name"));
    auto api_url = TRY(arg_text(inv, "apiUrl"));
    auto api_key = TRY(arg_text(inv, "apiKey"));
    auto model_id = TRY(arg_text(inv, "modelId"));
    auto provider = TRY(opt_text(inv, "provider"));
    std::optional<std::string_view> id;
    if (provider) id = *provider;
    return Json(provdeck::protocol::profile_text(name, api_url, api_key, model_id, id));
}

}  // namespace

void register_ai_model_commands(std::vector<CommandEntry>& table) {
    table.push_back({"list_ai_models", Mode::Sync, list_ai_models});
    table.push_back({"create_ai_model", Mode::Sync, create_ai_model});
    table.push_back({"update_ai_model", Mode::Sync, update_ai_model});
    table.push_back({"delete_ai_model", Mode::Sync, delete_ai_model});
    table.push_back({"set_default_ai_model", Mode::Sync, set_default_ai_model});
    table.push_back({"list_ai_provider_presets", Mode::Sync, list_ai_provider_presets});
    table.push_back({"fix_legacy_ai_model", Mode::Sync, fix_legacy_ai_model});
    table.push_back({"get_ai_model_api_key", Mode::Sync, get_ai_model_api_key});
    table.push_back({"parse_provdeck_text", Mode::Sync, parse_provdeck_text});
    table.push_back({"ai_model_to_provdeck", Mode::Sync, ai_model_to_provdeck});
}

}  // namespace velmora::commands
