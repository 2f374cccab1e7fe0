// The note template commands: the list and one template, creating, changing
// and deleting templates, a note made from a template, and a template's text
// rendered for a chosen date.
#include "services/templates.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/note_templates.h"
#include "database/notes.h"
#include "services/note.h"
#include "state/app_state.h"
#include "util/json_mismatch.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace tpl = database::note_templates;
using RawJson = nlohmann::json;

// NoteTemplateInput from an object (other keys ignored) or from an array of
// name, description and content in this order.
std::expected<tpl::NoteTemplateInput, std::string> template_input_from_json(const RawJson& v) {
    static constexpr std::array<std::string_view, 3> kKeys{"name", "description", "content"};
    if (v.is_array() && v.size() != kKeys.size())
        return std::unexpected(fmt::format(
            "invalid length {}, expected struct NoteTemplateInput with 3 elements", v.size()));
    if (!v.is_array() && !v.is_object()) return util::invalid_type(v, "struct NoteTemplateInput");
    std::array<std::string, 3> fields;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const RawJson* field = nullptr;
        if (v.is_array()) {
            field = &v[i];
        } else if (auto it = v.find(std::string(kKeys[i])); it != v.end()) {
            field = &*it;
        }
        if (field == nullptr) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
        if (!field->is_string()) return util::invalid_type(*field, "a string");
        fields[i] = field->get<std::string>();
    }
    return tpl::NoteTemplateInput{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

ArgResult<tpl::NoteTemplateInput> arg_template_input(const Invocation& inv, std::string_view key) {
    auto value = TRY(arg_value(inv, key));
    auto input = template_input_from_json(value);
    if (!input) return std::unexpected(invalid_args(inv, key, input.error()));
    return std::move(*input);
}

Result<void> check_name(const tpl::NoteTemplateInput& input) {
    if (vl_core::trim_white_space(input.name).empty())
        return fail(AppError::invalid_input("模板名称不能为空"));
    return {};
}

// The given title trimmed, unless it is blank; else the template's name as stored.
std::string choose_title(const std::optional<std::string>& title, const tpl::NoteTemplate& t) {
    if (title) {
        auto trimmed = vl_core::trim_white_space(*title);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return t.name;
}

// ---- reading -------------------------------------------------------------------

CommandResult list_templates(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& t : TRY(tpl::list_templates(*st->db))) out.push_back(tpl::to_json(t));
    return out;
}

CommandResult get_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return tpl::to_json(TRY(tpl::get_template(*st->db, id)));
}

// ---- writing -------------------------------------------------------------------

CommandResult create_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(arg_template_input(inv, "input"));
    TRY(check_name(input));
    auto id = TRY(tpl::insert_template(*st->db, input));
    return tpl::to_json(TRY(tpl::get_template(*st->db, id)));
}

CommandResult update_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(arg_template_input(inv, "input"));
    TRY(check_name(input));
    if (!TRY(tpl::update_template(*st->db, id, input)))
        return std::unexpected(AppError::not_found(fmt::format("模板 {} 不存在", id)));
    return tpl::to_json(TRY(tpl::get_template(*st->db, id)));
}

CommandResult delete_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(tpl::delete_template(*st->db, id));
    return Json(nullptr);
}

// ---- notes from templates ----------------------------------------------------------

CommandResult create_note_from_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto template_id = TRY(arg_int(inv, "templateId"));
    auto title = TRY(opt_text(inv, "title"));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    auto t = TRY(tpl::get_template(*st->db, template_id));
    std::string chosen = choose_title(title, t);
    database::notes::NoteInput input;
    input.content = services::templates::render_template_variables(t.content, chosen, std::nullopt);
    input.title = std::move(chosen);
    input.folder_id = folder_id;
    return database::notes::to_json(TRY(services::note::create_note(*st->db, input)));
}

CommandResult render_template_content(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto template_id = TRY(arg_int(inv, "templateId"));
    auto title = TRY(opt_text(inv, "title"));
    auto for_date = TRY(opt_text(inv, "forDate"));
    auto t = TRY(tpl::get_template(*st->db, template_id));
    // A date that does not read as one renders today's values, without an error.
    auto date = for_date ? services::templates::parse_date(*for_date) : std::nullopt;
    return Json(
        services::templates::render_template_variables(t.content, choose_title(title, t), date));
}

}  // namespace

void register_template_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_template", Mode::Sync, create_template});
    table.push_back({"update_template", Mode::Sync, update_template});
    table.push_back({"delete_template", Mode::Sync, delete_template});
    table.push_back({"create_note_from_template", Mode::Sync, create_note_from_template});
    table.push_back({"render_template_content", Mode::Sync, render_template_content});
    table.push_back({"list_templates", Mode::Async, list_templates});
    table.push_back({"get_template", Mode::Async, get_template});
}

}  // namespace velmora::commands
