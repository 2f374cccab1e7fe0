// The run of vl-mcp after its command line is parsed: finding the database,
// then serving MCP over standard input and output or running one query.
#pragma once

#include <string>

#include "cli.h"
#include "db_location.h"

namespace vl_mcp {

// Resolves and tests the database path, then serves or queries.
Result<void> run(const Cli& cli);

// Serves the tool server over standard input and output until the client
// closes the stream.
Result<void> serve_stdio(const std::string& db_path, bool writable);

// Runs the read tool of a query subcommand and prints its text. Ends the
// process with status 1 when the tool fails.
Result<void> run_query(const Commands& command, const std::string& db_path);

// "Error: ..." with the cause chain, as written to standard error.
std::string error_report(const Error& error);

}  // namespace vl_mcp
