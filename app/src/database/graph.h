// The note graph: a node for every visible note and every folder, an edge
// for every wiki link between two visible notes (parsed from the note texts
// as they are now, not read from note_links), for every folder inside a
// folder and for every note inside a folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::graph {

// A note node or a folder node; note and folder ids come from two tables
// and may be equal, so a node is known by node_type and id together.
struct GraphNode {
    std::int64_t id = 0;
    std::string title;
    std::string node_type;  // "note" or "folder"
    bool is_daily = false;
    bool is_pinned = false;
    std::uint64_t tag_count = 0;
    std::uint64_t link_count = 0;      // link edges starting or ending here
    std::optional<std::string> color;  // folders only
};

struct GraphEdge {
    std::int64_t source = 0;
    std::int64_t target = 0;
    std::string edge_type;  // "link", "folder_child" or "folder_note"
};

struct GraphData {
    std::vector<GraphNode> nodes;  // notes (newest first), then folders
    std::vector<GraphEdge> edges;  // links, then folder_child, then folder_note
};

nlohmann::ordered_json to_json(const GraphData& graph);

// Computes the graph under one hold of the connection lock. Nothing is
// cached between calls.
Result<GraphData> get_graph_data(DbHandle& db);

}  // namespace velmora::database::graph
