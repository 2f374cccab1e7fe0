// The command line of vl-mcp: two top-level options and six subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vl_mcp {

struct ServeCommand {};
struct SearchCommand {
    std::string query;
    std::uint64_t limit = 20;
};
struct GetCommand {
    std::int64_t id = 0;
};
struct TagsCommand {};
struct RecentCommand {
    std::uint64_t limit = 20;
};
struct TagCommand {
    std::string tag;
    std::uint64_t limit = 30;
};

using Commands =
    std::variant<ServeCommand, SearchCommand, GetCommand, TagsCommand, RecentCommand, TagCommand>;

struct Cli {
    std::optional<std::string> db_path;  // --db-path, else VL_MCP_DB_PATH
    bool writable = false;
    std::optional<Commands> command;  // none: serve
};

// A parsed command line, or the exit status when parsing already ended the
// run (help and version: 0 with the text on standard output; an error: 2
// with the parser's message on standard error).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv);

// Decimal numbers of the command line: digits only after an optional sign
// ("+" for LIMIT, "+" or "-" for ID); none on any other text or overflow.
std::optional<std::uint64_t> parse_limit(const std::string& text);
std::optional<std::int64_t> parse_id(const std::string& text);

}  // namespace vl_mcp
