// The prompt template commands: the list (optionally only the enabled
// templates) and one template, creating, changing, deleting and switching
// templates, built-in ones included. Input is checked before the database
// is touched.
#include "database/prompts.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace prompts = database::prompts;
using namespace records;

// The input as decoded, before any check on its values. Create and update share it, so title and
// prompt must be sent on an update too; the template's id is a separate argument.
struct PromptTemplateInput {
    std::string title;
    std::optional<std::string> description;
    std::string prompt;
    std::optional<std::string> output_mode;
    std::optional<std::string> icon;
    std::optional<std::int32_t> sort_order;
    std::optional<bool> enabled;
};

// The numbers are positions in the name list: prompt is 2 and enabled is 6. A name inserted in the
// middle shifts the indexes after it, and an array input depends on the same order.
Decoded<PromptTemplateInput> prompt_input_from_json(const RawJson& value) {
    RecordReader record(
        value, "PromptTemplateInput",
        {"title", "description", "prompt", "outputMode", "icon", "sortOrder", "enabled"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    PromptTemplateInput input;
    input.title = TRY(required_field<std::string>(record, 0, decode_string));
    input.description = TRY(optional_field(record, 1, decode_string));
    input.prompt = TRY(required_field<std::string>(record, 2, decode_string));
    input.output_mode = TRY(optional_field(record, 3, decode_string));
    input.icon = TRY(optional_field(record, 4, decode_string));
    input.sort_order = TRY(optional_field(record, 5, decode_i32));
    input.enabled = TRY(optional_field(record, 6, decode_bool));
    return input;
}

// The checks shared by create and update, in the order the UI expects the
// messages; the values as stored.
Result<prompts::PromptWrite> checked_write(const PromptTemplateInput& input) {
    // Both trimmed views point into input, which has to outlive them; the owned copies are made
    // only when w is filled in below.
    std::string_view title = vl_core::trim_white_space(input.title);
    if (title.empty()) return fail(AppError::custom("标题不能为空"));
    std::string_view prompt = vl_core::trim_white_space(input.prompt);
    if (prompt.empty()) return fail(AppError::custom("Prompt 内容不能为空"));
    // A missing mode becomes "replace" before the check, so the default passes through the same
    // test as a given value. The comparison is exact: "Append" and "" are both refused.
    std::string mode = input.output_mode.value_or("replace");
    if (mode != "replace" && mode != "append" && mode != "popup")
        return fail(AppError::custom(
            fmt::format("output_mode 非法：{}，只接受 replace/append/popup", mode)));
    prompts::PromptWrite w;
    w.title = std::string(title);
    // A missing description is stored as empty text, while icon, sort_order and enabled stay
    // unset, leaving the database layer to see that they were not given.
    w.description = input.description.value_or("");
    w.prompt = std::string(prompt);
    // The move has to come after the error message above, which still prints mode.
    w.output_mode = std::move(mode);
    w.icon = input.icon;
    w.sort_order = input.sort_order;
    w.enabled = input.enabled;
    return w;
}

CommandResult list_prompts(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto only_enabled = TRY(opt_bool(inv, "onlyEnabled"));
    Json out = Json::array();
    // With onlyEnabled left out, the filter is off and disabled templates are listed too.
    for (const auto& t : TRY(prompts::list_prompt_templates(*st->db, only_enabled.value_or(false))))
        out.push_back(prompts::serialize_prompt_template_json(t));
    return out;
}

CommandResult get_prompt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return prompts::serialize_prompt_template_json(TRY(prompts::get_prompt_template(*st->db, id)));
}

// Decodes, checks, inserts, then reads the new row back by its id, so the answer shows the
// template as stored, with the trimmed texts and whatever the insert settled for unset fields.
CommandResult create_prompt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(read_record_arg(inv, "input", &prompt_input_from_json));
    auto w = TRY(checked_write(input));
    auto id = TRY(prompts::insert_prompt_template(*st->db, w));
    return prompts::serialize_prompt_template_json(TRY(prompts::get_prompt_template(*st->db, id)));
}

CommandResult update_prompt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(read_record_arg(inv, "input", &prompt_input_from_json));
    auto w = TRY(checked_write(input));
    // False from the update means that no template has this id. It is turned into an error here,
    // ahead of the read-back, so the message names the id.
    if (!TRY(prompts::update_prompt_template(*st->db, id, w)))
        return std::unexpected(AppError::custom(fmt::format("Prompt #{} 不存在", id)));
    return prompts::serialize_prompt_template_json(TRY(prompts::get_prompt_template(*st->db, id)));
}

CommandResult delete_prompt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(prompts::delete_prompt_template(*st->db, id));
    return Json(nullptr);
}

// Changes the switch alone and so skips checked_write. The answer is null, not the template; a
// caller that needs the new state has to fetch it.
CommandResult set_prompt_enabled(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto enabled = TRY(arg_bool(inv, "enabled"));
    TRY(prompts::set_prompt_template_enabled(*st->db, id, enabled));
    return Json(nullptr);
}

}  // namespace

// Commands that write are Sync, the two that only read are Async.
void register_prompt_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_prompt", Mode::Sync, create_prompt});
    table.push_back({"update_prompt", Mode::Sync, update_prompt});
    table.push_back({"delete_prompt", Mode::Sync, delete_prompt});
    table.push_back({"set_prompt_enabled", Mode::Sync, set_prompt_enabled});
    table.push_back({"list_prompts", Mode::Async, list_prompts});
    table.push_back({"get_prompt", Mode::Async, get_prompt});
}

}  // namespace velmora::commands
