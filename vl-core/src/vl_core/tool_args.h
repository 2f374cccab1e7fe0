// The argument records of the MCP tools and their decoding from the
// `arguments` object of a tools/call, the shared integer form of every
// integer argument (a JSON integer or a text holding a decimal integer), and
// the refusal that every write tool answers on a read-only server.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/error.h"

namespace vl_core {

// The integer form of the tool arguments. Each returns the decoder's text on
// failure (the caller puts "failed to deserialize parameters: " before it).
namespace any_int {

// A JSON integer within the signed 64-bit range, or a string that holds one
// after Unicode white space is trimmed from both ends.
std::expected<std::int64_t, std::string> required(const nlohmann::json& value);

// As required, but JSON null or a string that is empty after trimming means
// that no value was given.
std::expected<std::optional<std::int64_t>, std::string> optional(const nlohmann::json& value);

// A JSON array whose every element has the required form.
std::expected<std::vector<std::int64_t>, std::string> list(const nlohmann::json& value);

// The text of a string as a decimal signed 64-bit integer: an optional
// leading "+" or "-", then ASCII digits only.
std::expected<std::int64_t, std::string> parse_decimal(std::string_view text);

}  // namespace any_int

// The read-only refusal: nothing when `writable`, else the -32602 error.
Result<void> read_only_error(bool writable);

// The error of arguments that cannot be decoded.
Error deserialize_error(std::string_view decoder_text);

// Member order of the JSON objects that a tool builds member by member (the
// records with a fixed list of fields are always written in field order):
// the desktop program keeps the order of insertion, vl-mcp sorts by name.
enum class BuiltObjectOrder { Insertion, ByName };
void set_built_object_order(BuiltObjectOrder order);
BuiltObjectOrder built_object_order();

// Effective row limit: `limit` when given, else `fallback`; 0 becomes 1 and
// anything above `maximum` becomes `maximum`.
std::int64_t effective_limit(std::optional<std::uint64_t> limit, std::int64_t fallback,
                             std::int64_t maximum);

struct SearchNotesArgs {
    std::string query;
    std::optional<std::uint64_t> limit;
};

struct GetNoteArgs {
    std::optional<std::int64_t> id;
    std::optional<std::string> stable_id;
};

struct SearchByTagArgs {
    std::string tag;
    std::optional<std::uint64_t> limit;
};

struct GetBacklinksArgs {
    std::int64_t id = 0;
};

struct ListDailyArgs {
    std::optional<std::int64_t> days;
    std::optional<std::uint64_t> limit;
};

struct ListTasksArgs {
    std::optional<std::int64_t> status;
    std::optional<std::string> keyword;
    std::optional<std::uint64_t> limit;
};

struct GetPromptArgs {
    std::optional<std::int64_t> id;
    std::optional<std::string> builtin_code;
};

struct ListSubtasksArgs {
    std::int64_t parent_task_id = 0;
    std::optional<std::uint64_t> limit;
};

struct ListTrashArgs {
    std::optional<std::uint64_t> limit;
};

struct ListRecentArgs {
    std::optional<std::uint64_t> limit;
};

struct ListNotesByFolderArgs {
    std::optional<std::int64_t> folder_id;
    std::optional<bool> include_descendants;
    std::optional<std::uint64_t> limit;
};

struct MoveNotesBatchArgs {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> folder_id;
};

struct CreateFolderArgs {
    std::string name;
    std::optional<std::int64_t> parent_id;
};

struct RenameFolderArgs {
    std::int64_t id = 0;
    std::string name;
};

struct MoveFolderArgs {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;
};

struct ReorderFoldersArgs {
    std::vector<std::int64_t> ordered_ids;
};

struct CreateNoteFromTemplateArgs {
    std::int64_t template_id = 0;
    std::optional<std::string> title;
    std::optional<std::int64_t> folder_id;
};

struct RestoreNoteArgs {
    std::int64_t id = 0;
};

struct DeleteNoteArgs {
    std::int64_t id = 0;
};

struct RemoveTagArgs {
    std::int64_t note_id = 0;
    std::string tag;
};

struct CreateTaskArgs {
    std::string title;
    std::optional<std::string> description;
    std::optional<std::int64_t> priority;
    std::optional<bool> important;
    std::optional<std::string> due_date;
};

struct UpdateTaskArgs {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::int64_t> priority;
    std::optional<bool> important;
    std::optional<std::string> due_date;
    std::optional<bool> mark_done;
};

struct CreateNoteArgs {
    std::string title;
    std::string content;
    std::optional<std::int64_t> folder_id;
};

struct UpdateNoteArgs {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::int64_t> folder_id;
};

struct AddTagArgs {
    std::int64_t note_id = 0;
    std::string tag;
};

// Decodes the `arguments` object (null counts as an empty object) into a
// record. Keys the record does not know are ignored. The first problem fails
// the decoding with "failed to deserialize parameters: " and the decoder's
// text (-32602).
template <class Record>
Result<Record> decode_args(const nlohmann::json& arguments);

template <>
Result<SearchNotesArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<GetNoteArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<SearchByTagArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<GetBacklinksArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListDailyArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListTasksArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<GetPromptArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListSubtasksArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListTrashArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListRecentArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ListNotesByFolderArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<MoveNotesBatchArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<CreateFolderArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<RenameFolderArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<MoveFolderArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<ReorderFoldersArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<CreateNoteFromTemplateArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<RestoreNoteArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<DeleteNoteArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<RemoveTagArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<CreateTaskArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<UpdateTaskArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<CreateNoteArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<UpdateNoteArgs> decode_args(const nlohmann::json& arguments);
template <>
Result<AddTagArgs> decode_args(const nlohmann::json& arguments);

}  // namespace vl_core
