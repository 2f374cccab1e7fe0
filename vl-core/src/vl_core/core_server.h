// The tool server: one shared connection, the tool table it routes through
// (pruned by the whitelist) and the write flag, all fixed when it is built;
// answers every MCP request method. Transports (stdio here, HTTP sessions in
// the desktop program) hand it the method and parameters of each request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vl_core/catalog.h"
#include "vl_core/error.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tool_context.h"

namespace vl_core {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";

class CoreServer {
  public:
    // Builds the whole catalogue, then keeps only the whitelisted tools (and
    // always ping). Never fails. (The constructor of the server; `new` is a
    // keyword in C++.)
    static CoreServer create(SharedConnection connection, bool writable,
                             const std::optional<ToolWhitelist>& whitelist,
                             MemberOrder order = MemberOrder::Insertion);

    // The result of one MCP request, or its JSON-RPC error (code and message,
    // never data).
    Result<nlohmann::ordered_json> handle_request(std::string_view method,
                                                  const nlohmann::json& params) const;
    // Whether handle_request has an answer of its own for the method; every
    // other method is answered "method not found".
    static bool serves(std::string_view method);

    // The answer of initialize for this server's write flag.
    nlohmann::ordered_json server_description() const;

    const ToolContext& context() const { return context_; }
    bool writable() const { return context_.writable; }
    const ToolTable& tools() const { return router_; }

  private:
    CoreServer(ToolContext context, ToolTable router, MemberOrder order)
        : context_(std::move(context)), router_(std::move(router)), order_(order) {}

    Result<nlohmann::ordered_json> call_tool(const nlohmann::json& params) const;

    ToolContext context_;
    ToolTable router_;
    MemberOrder order_;
};

}  // namespace vl_core
