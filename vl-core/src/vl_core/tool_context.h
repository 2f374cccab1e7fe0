// What every MCP tool body is handed, and what it answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "vl_core/error.h"
#include "vl_core/shared_connection.h"

namespace vl_core {

// The server's shared connection and whether its write tools may write.
struct ToolContext {
    SharedConnection connection;
    bool writable = false;
};

// A tool's answer: the success text (compact JSON, or plain text for ping) or
// the JSON-RPC error that reaches the client.
using ToolResult = Result<std::string>;

// A tool body: decodes `arguments` (the object of a tools/call; an absent one
// arrives as an empty object), does its work under the connection lock and
// builds its answer.
using ToolHandler = ToolResult (*)(const ToolContext& ctx, const nlohmann::json& arguments);

}  // namespace vl_core
