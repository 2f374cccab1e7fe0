// vl-mcp: serves the notes database to MCP clients over standard input and
// output, or answers one query subcommand.
#include <csignal>
#include <cstdio>

#include "cli.h"
#include "run.h"
#include "vl_core/tool_args.h"

int main(int argc, char** argv) {
    // A reader that went away makes writes fail with EPIPE, which ends the run
    // with an error report instead of a silent kill.
    std::signal(SIGPIPE, SIG_IGN);

    // Objects that tools build member by member list their members by name here.
    vl_core::set_built_object_order(vl_core::BuiltObjectOrder::ByName);

    vl_mcp::ParseOutcome parsed = vl_mcp::parse_command_line(argc, argv);
    if (!parsed.cli) return parsed.exit_status;

    auto result = vl_mcp::run(*parsed.cli);
    if (!result) {
        std::string report = vl_mcp::error_report(result.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}
