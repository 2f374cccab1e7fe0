// The catalogue of MCP tools: every tool's name, description and advertised
// input schema, and the tool table that a server routes tools/call through.
// The schemas are derived from small field descriptors of the argument
// records; each thread derives them once and shares them between tables.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/tool_context.h"

namespace vl_core {

// How the members of a schema object are written: in the order in which they
// are added (the desktop program) or by ascending member name (vl-mcp).
enum class MemberOrder { Insertion, ByName };

// One registered tool. The schemas are immutable and shared.
struct ToolEntry {
    std::string name;
    std::string description;
    std::shared_ptr<const nlohmann::ordered_json> schema_in_insertion_order;
    std::shared_ptr<const nlohmann::ordered_json> schema_by_name;
    ToolHandler handler = nullptr;

    const nlohmann::ordered_json& input_schema(MemberOrder order) const {
        return order == MemberOrder::ByName ? *schema_by_name : *schema_in_insertion_order;
    }
    // The tool object of a tools/list answer: name, description, inputSchema.
    nlohmann::ordered_json to_json(MemberOrder order) const;
};

// A table of tools, looked up and removed by name; listed by name.
class ToolTable {
  public:
    void add(ToolEntry entry);
    const ToolEntry* find(std::string_view name) const;
    bool remove(std::string_view name);
    // Copies of every entry, sorted by name in ascending byte order.
    std::vector<ToolEntry> list() const;
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<ToolEntry> entries_;  // registration order
};

// A new table with the whole catalogue, in registration order. Reads nothing
// and cannot fail.
ToolTable tool_router();

// The tools whose bodies only read, ping included.
const std::set<std::string>& read_tool_names();
bool is_write_tool(std::string_view name);

// The ping tool: "pong (vl-core v1.0.0)" whatever it is given; takes no lock.
ToolResult ping(const ToolContext& ctx, const nlohmann::json& arguments);

}  // namespace vl_core
