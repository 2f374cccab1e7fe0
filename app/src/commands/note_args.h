// The record arguments of the note commands and the main list's filter.
// NoteInput and NoteQuery arrive with snake_case keys, as a JSON object or
// as an array of their fields in order; a failed read gives the reason that
// the dispatcher wraps as "invalid args `{key}` for command `{command}`: ...".
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "database/mod.h"
#include "database/note_lists.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::commands::notes {

// title and content required (title tested first), folder_id optional
// (null = no folder); other keys ignored. Array form: exactly
// [title, content, folder_id].
std::expected<database::notes::NoteInput, std::string> note_input_from_json(
    const nlohmann::json& value);

// The main list's query; every field optional, null counting as absent.
struct NoteQuery {
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> keyword;  // matched against titles only
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> page_size;
    std::optional<bool> uncategorized;        // absent: false
    std::optional<bool> include_descendants;  // absent: true
    std::optional<std::string> sort_by;
};

// Array form: the seven fields in the order above.
std::expected<NoteQuery, std::string> note_query_from_json(const nlohmann::json& value);

// The list's WHERE clause: never trashed, hidden, scratch or daily notes;
// then the folder (with its whole subtree unless include_descendants is
// false; read under a lock of its own, before the list) or, without a
// folder, uncategorised notes when asked; then the keyword as a LIKE
// pattern on titles ("%" and "_" keep their meaning).
Result<database::notes::NoteFilter> build_note_list_query(database::DbHandle& db,
                                                          const NoteQuery& query);

// Readers of command arguments the dispatcher has no kind for: an optional
// unsigned 32-bit number (paging) and an optional signed 32-bit one.
ArgResult<std::optional<std::uint32_t>> opt_u32(const Invocation& inv, std::string_view key);
ArgResult<std::optional<std::int32_t>> opt_i32(const Invocation& inv, std::string_view key);
// A required signed 32-bit argument: the missing-key text, then opt_i32's.
ArgResult<std::int32_t> arg_i32(const Invocation& inv, std::string_view key);

}  // namespace velmora::commands::notes
