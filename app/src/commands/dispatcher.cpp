// The dispatcher: exact-name lookup over the command table, the synchronous
// and asynchronous entries, the argument readers and the answers.
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <limits>

#include "commands/registry.h"
#include "state/app_state.h"
#include "util/json_mismatch.h"
#include "util/json_text.h"
#include "vl_core/log.h"
#include "vl_core/try.h"

namespace velmora::commands {

namespace {

constexpr const char* kLogTarget = "velmora_lib::commands::dispatcher";

using RawJson = nlohmann::json;
using Reason = std::expected<void, std::string>;

// ---- mismatch reasons ------------------------------------------------------
// A failed decode names what was found and what the reader expected, in the
// form "invalid type: string \"5\", expected i64".

using util::invalid_type;

// ---- decoders, one per kind ------------------------------------------------

std::expected<std::string, std::string> decode_text(const RawJson& v) {
    // Each typed decoder checks the kind first, because get would throw on a mismatch instead of
    // giving a reason that the readers can wrap with invalid_args.
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

// Only integer tokens count: 5.5 and 5.0 are floating point, "5" is a string.
std::expected<std::int64_t, std::string> decode_int(const RawJson& v) {
    // The JSON library stores a parsed integer without a minus sign as unsigned, and
    // is_number_integer is true for both sorts. So -5 is taken here and 5 by the branch below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 gets a reason of its own, as the
        // cast below would turn it into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    return invalid_type(v, "i64");
}

// Only true and false count; 0, 1 and "true" are refused.
std::expected<bool, std::string> decode_bool(const RawJson& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Stops at the first item that fails and gives that item's reason for the whole list, without its
// position: [1, "2"] read as integers fails with the reason for "2". An empty array is a valid,
// empty list.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> decode_list(const RawJson& v, Decode decode) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(TRY(decode(item)));
    return out;
}

// Lets each kind of value through, null included. So arg_value hands an explicit null to its
// caller as JSON null, while opt_value has already turned it into an empty optional.
std::expected<RawJson, std::string> decode_any(const RawJson& v) {
    return v;
}

// ---- lookup ----------------------------------------------------------------

// The value under `key`, or null when the payload holds no such key (a
// payload that is not an object holds none).
ArgResult<const RawJson*> lookup(const Invocation& inv, std::string_view key) {
    // A bytes payload has no keys to look in. This is an error for optional arguments too, not the
    // same as an absent key.
    if (std::holds_alternative<RawBytes>(inv.payload)) {
        return std::unexpected(invalid_args(
            inv, key,
            fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload",
                inv.command, key)));
    }
    const auto& payload = std::get<RawJson>(inv.payload);
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(std::string(key));
    if (it == payload.end()) return nullptr;
    // Points into the invocation's own payload, so it must not be used once the invocation has
    // been moved or destroyed.
    return &*it;
}

// An explicit null counts as present and goes to the decoder: for arg_text, {"rel": null} fails as
// an invalid type, whereas {} fails as a missing required key. The result type comes from the
// decoder's return type, so a new kind of argument needs only a new decoder.
template <class Decode>
auto read_required(const Invocation& inv, std::string_view key, Decode decode)
    -> ArgResult<typename std::invoke_result_t<Decode, const RawJson&>::value_type> {
    const RawJson* value = TRY(lookup(inv, key));
    if (value == nullptr) {
        return std::unexpected(invalid_args(
            inv, key, fmt::format("command {} missing required key {}", inv.command, key)));
    }
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args(inv, key, decoded.error()));
    return std::move(*decoded);
}

// A missing key and an explicit null both give an empty optional. A value of the wrong kind is
// still an error, so a caller's value_or default cannot hide a mistyped argument.
template <class Decode>
auto read_optional(const Invocation& inv, std::string_view key, Decode decode)
    -> ArgResult<std::optional<typename std::invoke_result_t<Decode, const RawJson&>::value_type>> {
    const RawJson* value = TRY(lookup(inv, key));
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args(inv, key, decoded.error()));
    return std::move(*decoded);
}

// ---- answer text -----------------------------------------------------------

// Texts from this long on make an answer worth writing by hand.
constexpr std::size_t kLongText = 64 * 1024;

// What a walk over a value found: whether util::JsonText writes it exactly
// as the JSON library would (it writes no floating-point numbers in the
// library's layout, nor unsigned ones beyond the signed range, nor binary
// values), whether it holds a long text, and its texts' bytes.
struct TextScan {
    // The two flags each change in one direction only, so the order in which the tree is walked
    // does not matter.
    bool writable = true;
    bool long_text = false;
    std::size_t text_bytes = 0;
    // Counts containers as well as plain values; answer_text uses it to allow room for quotes,
    // commas, brackets and numbers.
    std::size_t nodes = 0;
};

// Adds to what found already holds, so each tree needs a fresh TextScan. It recurses once per
// level of nesting, as write does.
void scan(const Json& value, TextScan& found) {
    ++found.nodes;
    switch (value.type()) {
        case Json::value_t::object:
            for (const auto& [key, member] : value.items()) {
                // Keys add to the byte count, but a long key does not set long_text.
                found.text_bytes += key.size();
                scan(member, found);
            }
            break;
        case Json::value_t::array:
            for (const auto& item : value) scan(item, found);
            break;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const Json::string_t&>();
            found.text_bytes += text.size();
            found.long_text = found.long_text || text.size() >= kLongText;
            break;
        }
        // write sends unsigned numbers through the signed overload, which gives the same digits
        // only up to 9223372036854775807.
        case Json::value_t::number_unsigned:
            found.writable = found.writable && value.get<std::uint64_t>() <=
                                                   static_cast<std::uint64_t>(
                                                       std::numeric_limits<std::int64_t>::max());
            break;
        // One such value anywhere rules out the hand-written form for the whole answer: a single
        // 0.5 beside a long note sends everything through dump.
        case Json::value_t::number_float:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            found.writable = false;
            break;
        default:
            break;
    }
}

// Call this only for a tree that scan found writable. The default branch is meant for null, and a
// floating-point number that reached it would come out as null without any error. A kind added
// here must be allowed in scan as well, and the other way round.
void write(util::JsonText& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            out.begin_object();
            for (const auto& [key, member] : value.items()) {
                out.key(key);
                write(out, member);
            }
            out.end_object();
            break;
        case Json::value_t::array:
            out.begin_array();
            for (const auto& item : value) write(out, item);
            out.end_array();
            break;
        case Json::value_t::string:
            out.value(value.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::boolean:
            out.value(value.get<bool>());
            break;
        case Json::value_t::number_integer:
            out.value(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            // The cast keeps the value, since scan has ruled out anything beyond the signed range.
            out.value(static_cast<std::int64_t>(value.get<std::uint64_t>()));
            break;
        default:
            out.null();
            break;
    }
}

}  // namespace

// ---- readers ---------------------------------------------------------------

CommandError invalid_args(const Invocation& inv, std::string_view key, std::string_view reason) {
    return CommandError(
        fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason));
}

ArgResult<std::string> arg_text(const Invocation& inv, std::string_view key) {
    return read_required(inv, key, decode_text);
}

ArgResult<std::int64_t> arg_int(const Invocation& inv, std::string_view key) {
    return read_required(inv, key, decode_int);
}

ArgResult<bool> arg_bool(const Invocation& inv, std::string_view key) {
    return read_required(inv, key, decode_bool);
}

ArgResult<std::vector<std::int64_t>> arg_int_list(const Invocation& inv, std::string_view key) {
    // The lambda fixes the item type and the item decoder, because read_required calls its decoder
    // with the JSON value alone.
    return read_required(inv, key,
                         [](const RawJson& v) { return decode_list<std::int64_t>(v, decode_int); });
}

ArgResult<std::vector<std::string>> arg_text_list(const Invocation& inv, std::string_view key) {
    return read_required(inv, key,
                         [](const RawJson& v) { return decode_list<std::string>(v, decode_text); });
}

ArgResult<std::optional<std::string>> opt_text(const Invocation& inv, std::string_view key) {
    return read_optional(inv, key, decode_text);
}

ArgResult<std::optional<std::int64_t>> opt_int(const Invocation& inv, std::string_view key) {
    return read_optional(inv, key, decode_int);
}

ArgResult<std::optional<bool>> opt_bool(const Invocation& inv, std::string_view key) {
    return read_optional(inv, key, decode_bool);
}

ArgResult<nlohmann::json> arg_value(const Invocation& inv, std::string_view key) {
    return read_required(inv, key, decode_any);
}

ArgResult<std::optional<nlohmann::json>> opt_value(const Invocation& inv, std::string_view key) {
    return read_optional(inv, key, decode_any);
}

// managed_state gives this error both when the invocation carries no registry and when the
// registry lacks the object.
CommandError state_not_managed(const Invocation& inv, std::string_view key) {
    return CommandError(fmt::format(
        "state not managed for field `{}` on command `{}`. The application state must be "
        "registered at start-up before this command can be used.",
        key, inv.command));
}

ArgResult<state::AppState*> app_state(const Invocation& inv, std::string_view key) {
    auto found = managed_state<state::AppState>(inv, key);
    if (!found) return std::unexpected(found.error());
    // The registry keeps the object alive for the rest of the process.
    return found->get();
}

// The caller must know that the handle is set: the assert is the only check and is compiled out
// under NDEBUG. A body that can run without a window uses checked_app_handle.
state::AppHandle& app_handle(const Invocation& inv) {
    assert(inv.app != nullptr && "the shell hands every invocation its application handle");
    return *inv.app;
}

// Gives a pointer because std::expected cannot hold a reference; on success it is not null.
ArgResult<state::AppHandle*> checked_app_handle(const Invocation& inv) {
    if (inv.app == nullptr)
        return std::unexpected(CommandError(
            fmt::format("命令 `{}` 需要应用窗口，当前宿主没有提供应用窗口", inv.command)));
    return inv.app;
}

std::string answer_text(const Json& value) {
    // The JSON library takes every byte of a text through its UTF-8 decoder,
    // which makes a note of 100 MB cost more than its read from the
    // database; util::JsonText copies runs of plain bytes and gives the same
    // text for valid UTF-8.
    TextScan found;
    scan(value, found);
    // Both conditions must hold. The length is judged per text, not in total: one text of 65536
    // bytes is enough, while a thousand texts of 1 KB still go through dump.
    if (found.writable && found.long_text) {
        util::JsonText out;
        // Estimates the final size so that a long answer need not be copied again as it grows: the
        // texts, a sixteenth more for escapes, 24 bytes per value and 16 spare. An object with one
        // text of 160000 bytes under "body" has 160004 text bytes and 2 nodes, which gives 160004
        // + 10000 + 48 + 16 = 170068.
        out.reserve(found.text_bytes + found.text_bytes / 16 + found.nodes * 24 + 16);
        write(out, value);
        return out.take();
    }
    // Replacing invalid UTF-8 keeps the answer deliverable: a call must never
    // go unanswered because a text could not be serialised.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- answers ---------------------------------------------------------------

void answer(Invocation& inv, const CommandResult& result) {
    // A moved-from std::function is left in an unspecified state, so the explicit reset is what
    // makes a second answer find nothing. It comes before the call, so the handle is already used
    // up while the reply runs.
    Reply reply = std::move(inv.reply);
    inv.reply = nullptr;
    if (!reply) return;
    if (result) {
        reply(true, answer_text(*result));
    } else {
        // Wrapping the text in a Json value has it quoted and escaped, so a failure is valid JSON
        // just as a success is.
        reply(false, answer_text(Json(result.error().text)));
    }
}

// The text is passed on without being parsed or checked, so the caller must supply complete, valid
// JSON.
void answer_json_text(Invocation& inv, std::string json_text) {
    Reply reply = std::move(inv.reply);
    inv.reply = nullptr;
    if (reply) reply(true, std::move(json_text));
}

// ---- the dispatcher --------------------------------------------------------

Dispatcher::Dispatcher(state::Runtime& runtime) : Dispatcher(runtime, command_table()) {}

// The index keys are views of the entries' names, which are views themselves, so the characters
// must outlive the dispatcher, as string literals do. The index holds positions in entries_, which
// therefore must not be reordered after this.
Dispatcher::Dispatcher(state::Runtime& runtime, std::vector<CommandEntry> entries)
    : runtime_(runtime), entries_(std::move(entries)) {
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // try_emplace leaves an existing key alone, so the first entry of a name wins. The later
        // one stays in entries() but is never found by name.
        if (!index_.try_emplace(entries_[i].name, i).second) {
            vl_core::log::warn(kLogTarget, "[commands] duplicate command name {} ignored",
                               entries_[i].name);
        }
    }
}

// The pointer stays good as long as the dispatcher lives, because entries_ is not changed after
// construction.
const CommandEntry* Dispatcher::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// The invocation is taken by value, so for an unknown name it is destroyed on return with its
// reply uncalled; the caller needs its own means to answer.
bool Dispatcher::dispatch_command(Invocation inv) {
    const CommandEntry* entry = find(inv.command);
    if (entry == nullptr) return false;

    // Copied out so that the task captures a plain function pointer and does not depend on the
    // dispatcher's table.
    Body body = entry->body;
    if (entry->mode == Mode::Sync) {
        // A fault thrown by the body passes through unanswered on purpose:
        // the crash handler records it, and no made-up answer reaches the UI.
        CommandResult result = body(inv);
        // Does nothing when the body has already answered through answer_json_text, since that
        // used up the reply handle.
        answer(inv, result);
        return true;
    }

    // Nothing is read here: the task owns the whole invocation and reads its
    // own arguments when it first runs.
    runtime_.spawn([body, inv = std::move(inv)]() mutable {
        // The lambda is mutable because the body and the answer both change the invocation, if
        // only to use up its reply.
        CommandResult result = body(inv);
        answer(inv, result);
    });
    // True says only that the task was handed over; its result reaches the UI later, through the
    // reply.
    return true;
}

// Each call appends its group to the same table, and a group not called here cannot be reached
// through the default dispatcher. The order decides which entry is used when two groups register
// the same name: the earlier one.
std::vector<CommandEntry> command_table() {
    std::vector<CommandEntry> table;
    register_config_commands(table);
    register_vault_commands(table);
    register_system_commands(table);
    register_import_commands(table);
    register_notes_commands(table);
    register_notes_search_commands(table);
    register_snapshot_commands(table);
    register_whiteboard_commands(table);
    register_trash_commands(table);
    register_template_commands(table);
    register_popout_commands(table);
    register_protect_commands(table);
    register_data_dir_commands(table);
    register_diagnostics_commands(table);
    register_folder_commands(table);
    register_tag_commands(table);
    register_links_commands(table);
    register_daily_commands(table);
    register_task_read_commands(table);
    register_task_write_commands(table);
    register_task_occurrence_commands(table);
    register_task_reminder_commands(table);
    register_task_category_commands(table);
    register_project_commands(table);
    register_card_commands(table);
    register_task_attachment_commands(table);
    register_reminder_sound_commands(table);
    register_paste_image_commands(table);
    register_ocr_commands(table);
    register_orphan_asset_commands(table);
    register_image_commands(table);
    register_note_file_commands(table);
    register_markdown_import_commands(table);
    register_workbook_import_commands(table);
    register_dataset_commands(table);
    register_text_import_commands(table);
    register_web_clip_commands(table);
    register_converter_commands(table);
    register_export_commands(table);
    register_export_merged_commands(table);
    register_export_html_commands(table);
    register_export_word_commands(table);
    register_writeback_commands(table);
    register_mcp_http_commands(table);
    register_mcp_config_commands(table);
    register_mcp_client_commands(table);
    register_sync_v1_commands(table);
    register_sync_v1_conflict_commands(table);
    register_sync_v1_attachment_commands(table);
    register_sync_v1_run_commands(table);
    register_lan_sync_commands(table);
    register_ai_model_commands(table);
    register_prompt_commands(table);
    register_asr_commands(table);
    register_ai_check_commands(table);
    register_snapshot_backup_commands(table);
    register_sync_restore_commands(table);
    register_updater_commands(table);
    register_window_commands(table);
    register_ai_chat_commands(table);
    register_ai_turn_commands(table);
    register_ai_tool_commands(table);
    register_ai_assist_commands(table);
    register_push_commands(table);
    register_ai_write_commands(table);
    return table;
}

}  // namespace velmora::commands
