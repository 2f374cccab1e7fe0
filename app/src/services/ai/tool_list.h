// The function tools one tool-calling chat turn offers the model: the seven
// built-in tools over notes, tasks and datasets, the import request, the
// tools of the in-process MCP server ("vl__" + name) and those of the
// user's enabled outside MCP servers ("mcp__" + id + "__" + name). The list
// is built once per turn, nothing is cached between turns.
//
// Providers accept tool names of ASCII letters, digits, "_" and "-" of at
// most 64 bytes, and refuse the whole request otherwise, so composed names
// are fitted to that rule. A fitted name no longer says which tool it is,
// so the list carries the map from every offered name to its route, and
// the turn routes calls through that map alone: a name that was not offered
// reaches no tool.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace velmora::services::skills {

using ToolJson = nlohmann::ordered_json;

inline constexpr const char* kSkillsLogTarget = "velmora_lib::services::skills";

// The built-in tools, in the order they are offered and listed in messages.
inline constexpr std::array<std::string_view, 7> kBuiltinToolNames = {
    "search_notes",    "get_note",      "list_tags",     "find_related",
    "get_today_tasks", "list_datasets", "query_dataset",
};
inline constexpr std::string_view kRequestImportTool = "request_import";
inline constexpr std::string_view kInternalPrefix = "vl__";
inline constexpr std::string_view kExternalPrefix = "mcp__";
// Longest tool name a provider accepts, in bytes.
inline constexpr std::size_t kMaxToolNameBytes = 64;
// Hexadecimal digits of the hash that ends a cut or renamed tool name.
inline constexpr std::size_t kToolNameHashDigits = 8;

bool is_builtin_tool(std::string_view name);

// The seven built-in definitions, in kBuiltinToolNames order.
std::vector<ToolJson> tool_definitions();
// The definition of request_import.
ToolJson request_import_definition();

// A definition {"type":"function","function":{name, description, parameters}}.
ToolJson function_tool(std::string_view name, std::string_view description, ToolJson parameters);

// The composed name as providers accept it: every character other than an
// ASCII letter, digit, "_" or "-" becomes "_" (one per character, however
// many bytes it has); a result over 64 bytes keeps its first bytes and ends
// in "_" and the first 8 hex digits of the SHA-256 of the composed name.
// A name that already fits is returned unchanged.
std::string fit_tool_name(std::string_view composed);
// The name with the hash ending whatever its length, used when two fitted
// names collide (for example "a.b" and "a_b").
std::string hashed_tool_name(std::string_view composed);

enum class ToolRoute {
    Builtin,   // services::skills::execute_tool
    Import,    // services::ai_import::request_import
    Internal,  // the in-process MCP server
    External,  // an outside MCP server
};

// Where an offered name leads.
struct OfferedTool {
    std::string offered_name;  // the name in the request, as the model calls it
    ToolRoute route = ToolRoute::Builtin;
    // The real tool name: the built-in's name, "request_import", the
    // in-process tool's name without "vl__", the outside server's own name.
    std::string tool_name;
    std::optional<std::int64_t> server_id;  // External only
    std::string server_name;                // External only
};

struct ToolList {
    std::vector<ToolJson> definitions;           // the request's `tools`, in order
    std::map<std::string, OfferedTool> offered;  // offered name -> route

    // The route of an offered name, or null when the name was not offered.
    const OfferedTool* find(std::string_view offered_name) const;
};

// The list of one turn: the seven built-ins and request_import always;
// then, with a state, the in-process server's tools (a tool named like a
// built-in is left out), then the tools of every enabled outside server in
// the order of list_mcp_servers, except a vl-mcp registered against this
// database. Every failure of the MCP parts is logged and only shrinks the
// list. `state` may be null (the eight definitions only).
ToolList build_tool_list(state::AppState* state);

// The live database file: the data directory joined with "app.db".
std::string db_file_path(const state::AppState& state);

// The text unchanged when it has at most `max_chars` characters (Unicode
// scalar values), else its first max_chars characters and
// "…（已截断，共 {} 字符）" with the full count.
std::string truncate_with_note(std::string_view text, std::uint64_t max_chars);

// Whether a value of a tool result may be shown in a conversation limited to
// `scope`: true for a non-object and an object without folder_id; else true
// only when folder_id is a 64-bit integer in the list.
bool note_in_scope(const std::vector<std::int64_t>& scope, const ToolJson& value);

}  // namespace velmora::services::skills
