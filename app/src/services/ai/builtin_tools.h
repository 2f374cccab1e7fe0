// The seven built-in chat tools over the notes database: search_notes,
// get_note, list_tags, find_related, get_today_tasks, list_datasets and
// query_dataset. They only read. Their arguments come from the model and are
// outside input: each is read by a strict record reader (a key given twice,
// a quoted number or a fraction is refused), every value reaches SQL bound,
// and every result is cut to the caller's budget.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::skills {

// Most characters of a search snippet.
inline constexpr std::uint64_t kSnippetChars = 250;
// Hits of search_notes: default and most.
inline constexpr std::uint32_t kDefaultSearchLimit = 5;
inline constexpr std::uint32_t kMaxSearchLimit = 20;
// Datasets list_datasets names, newest first.
inline constexpr std::int64_t kListedDatasets = 50;

// Runs the built-in tool `name` with the model's argument text. The result
// text is cut to `max_result_chars` characters (truncate_with_note); an
// error is returned whole: argument errors and refusals as Custom errors
// whose display text is the message, failures of the services in their own
// kind. With `scope_folder_ids` the note tools answer only for notes in those
// folders. An unknown name fails with "未知 skill: {}。可用：{}".
Result<std::string> execute_tool(database::DbHandle& db, std::string_view name,
                                 std::string_view args_json,
                                 const std::optional<std::vector<std::int64_t>>& scope_folder_ids,
                                 std::uint64_t max_result_chars);

// get_today_tasks for the local date `today` ("%Y-%m-%d"); execute_tool
// passes the current one.
Result<std::string> today_tasks(database::DbHandle& db, std::string_view today);

// The arguments of a tool call that goes to an MCP server: none for a blank
// text or JSON null, the object itself, else a Custom error (not JSON, or
// "工具参数应为 JSON object，收到的是 {}").
Result<std::optional<nlohmann::json>> parse_tool_args(std::string_view args_json);

// The cleaned search snippet: markup tags and every "<" and ">" dropped,
// white space runs made single blanks, cut to 250 characters.
std::string clean_snippet(std::string_view snippet);

}  // namespace velmora::services::skills
