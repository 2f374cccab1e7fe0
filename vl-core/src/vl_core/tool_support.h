// Pieces shared by the MCP tool bodies: the note-list item and its two row
// forms, the condition of the notes the listings show, substring search,
// the note insert that keeps a note's derived columns in step, and the lock,
// error and answer helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/in_list.h"
#include "vl_core/locked.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"
#include "vl_core/tool_context.h"

namespace vl_core {

// The notes every listing shows: not in the trash, not hidden behind the PIN,
// not sealed, and not a scratch note. Written against the alias `n`.
inline constexpr std::string_view kVisibleNote =
    "n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_encrypted = 0 AND n.is_scratch = 0";

// One found or listed note.
struct SearchHit {
    std::int64_t id = 0;
    std::string title;
    std::string snippet;
    std::string updated_at;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> stable_id;  // left out of the JSON when absent
};

nlohmann::ordered_json to_json(const SearchHit& hit);

// The JSON array of the hits as a tool answer.
ToolResult hits_answer(const std::vector<SearchHit>& hits);

// Reads every row of a statement whose six columns are id, title, snippet
// column, updated_at, folder_id, stable_uuid. In the excerpt form the snippet
// column (the first 140 characters of the content) goes through strip_tags;
// in the ranked form it is used as it is.
enum class SnippetForm { Ranked, Excerpt };

// The six columns read_hits reads, from the notes under the alias `n`; the
// caller goes on with joins or " WHERE ...".
inline constexpr std::string_view kHitSelect =
    "SELECT n.id, n.title, substr(n.content, 1, 140), n.updated_at, n.folder_id, "
    "n.stable_uuid FROM notes n";
sql::Result<std::vector<SearchHit>> read_hits(sql::Statement& stmt, SnippetForm form);
// The current row alone.
sql::Result<SearchHit> read_hit(const sql::Statement& stmt, SnippetForm form);

// Visible notes whose title or content holds the query (LIKE '%query%',
// wildcards in the query kept), newest update first (equal times in id
// order), in the excerpt form. Only the notes the search indexes leave are
// read where they narrow the search (vl_core::cjk_index::candidates).
sql::Result<std::vector<SearchHit>> like_search(sql::Connection& conn,
                                                std::string_view trimmed_query, std::int64_t limit);

// Inserts a note with its normal title form, content hash and a new stable
// UUID; returns the new id. The caller holds the connection lock.
sql::Result<std::int64_t> insert_note(sql::Connection& conn, std::string_view title,
                                      std::string_view content,
                                      std::optional<std::int64_t> folder_id);

// A note template's content with its placeholders filled in from `now`
// ({{datetime}}, {{date}}, {{time}}, {{year}}, {{month}}, {{day}},
// {{weekday}}, then {{title}}), every occurrence of each in that order.
std::string render_template_content(std::string_view content, std::string_view title,
                                    const std::tm& now);

// The title of a note made from a template without one: "name · YYYY-MM-DD".
std::string default_template_title(std::string_view template_name, const std::tm& now);

// What a tool answers while its connection is released: the desktop program
// swaps in an in-memory database while it replaces the database file, and
// keeps it when reopening the new file failed. An empty database must never
// pass for the user's notes.
inline constexpr std::string_view kReleasedConnectionText =
    "数据库连接已释放：数据库文件正在替换，或替换后没能重新打开。请稍后重试；若一直如此，请重启Velm"
    "ora";

// The connection lock of a tool call; a poisoned lock gives "db lock: {}",
// a released connection (one on no database file) kReleasedConnectionText.
Result<Locked<sql::Connection>::Guard> lock_tool_connection(const ToolContext& ctx);

// "{prefix}: {SQLite's text}" as an internal error.
Error db_error(std::string_view prefix, const sql::Error& error);

// The value, or JSON null when it is absent.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The compact JSON text of a value; a failure gives "serialize: {}".
template <class Json>
ToolResult to_answer(const Json& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(Error::internal(std::string("serialize: ") + e.what()));
    }
}

// A JSON object built member by member, written in the member order of the
// running program (see built_object_order).
ToolResult built_object_answer(
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& members);

}  // namespace vl_core
