#include "database/graph.h"

#include <unordered_map>
#include <unordered_set>

#include "database/links.h"

namespace velmora::database::graph {

namespace {

struct NoteRow {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    bool is_daily = false;
    bool is_pinned = false;
    std::int64_t tag_count = 0;
    std::optional<std::int64_t> folder_id;
};

struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
        std::uint64_t h = static_cast<std::uint64_t>(p.first) * 0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(p.second) + (h >> 29)));
    }
};

vl_core::sql::Result<std::vector<NoteRow>> visible_notes(Connection& conn) {
    auto stmt = TRY(conn.prepare(
        "SELECT n.id, n.title, n.content, n.is_daily, n.is_pinned, COUNT(nt.tag_id) AS tag_count, "
        "n.folder_id FROM notes n LEFT JOIN note_tags nt ON nt.note_id = n.id "
        "WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
        "GROUP BY n.id ORDER BY n.updated_at DESC"));
    std::vector<NoteRow> rows;
    while (TRY(stmt.step())) {
        NoteRow r;
        r.id = TRY(stmt.get<std::int64_t>(0));
        r.title = TRY(stmt.get<std::string>(1));
        r.content = TRY(stmt.get<std::string>(2));
        r.is_daily = TRY(stmt.get<bool>(3));
        r.is_pinned = TRY(stmt.get<bool>(4));
        r.tag_count = TRY(stmt.get<std::int64_t>(5));
        r.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(6));
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

nlohmann::ordered_json to_json(const GraphData& graph) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const GraphNode& n : graph.nodes) {
        nlohmann::ordered_json j;
        j["id"] = n.id;
        j["title"] = n.title;
        j["node_type"] = n.node_type;
        j["is_daily"] = n.is_daily;
        j["is_pinned"] = n.is_pinned;
        j["tag_count"] = n.tag_count;
        j["link_count"] = n.link_count;
        j["color"] = n.color ? nlohmann::ordered_json(*n.color) : nlohmann::ordered_json(nullptr);
        nodes.push_back(std::move(j));
    }
    nlohmann::ordered_json edges = nlohmann::ordered_json::array();
    for (const GraphEdge& e : graph.edges) {
        nlohmann::ordered_json j;
        j["source"] = e.source;
        j["target"] = e.target;
        j["edge_type"] = e.edge_type;
        edges.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edges);
    return out;
}

Result<GraphData> get_graph_data(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    std::vector<NoteRow> notes = TRY(visible_notes(conn));

    // Newest note first, so the first note to claim a normalised title keeps it.
    std::unordered_map<std::string, std::int64_t> by_title;
    std::unordered_set<std::int64_t> note_ids;
    by_title.reserve(notes.size());
    note_ids.reserve(notes.size());
    for (const NoteRow& n : notes) {
        by_title.try_emplace(links::normalize_title(n.title), n.id);
        note_ids.insert(n.id);
    }

    GraphData graph;
    std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> seen;
    std::unordered_map<std::int64_t, std::uint64_t> link_counts;
    for (const NoteRow& n : notes) {
        for (const links::LinkRef& ref : links::parse_wiki_links(n.content)) {
            std::int64_t target = 0;
            if (ref.id) {
                if (!note_ids.contains(*ref.id)) continue;
                target = *ref.id;
            } else {
                auto it = by_title.find(links::normalize_title(ref.target));
                if (it == by_title.end()) continue;
                target = it->second;
            }
            if (target == n.id || !seen.emplace(n.id, target).second) continue;
            graph.edges.push_back({n.id, target, "link"});
            ++link_counts[n.id];
            ++link_counts[target];
        }
    }

    graph.nodes.reserve(notes.size());
    for (NoteRow& n : notes) {
        auto it = link_counts.find(n.id);
        graph.nodes.push_back({n.id, std::move(n.title), "note", n.is_daily, n.is_pinned,
                               static_cast<std::uint64_t>(n.tag_count),
                               it == link_counts.end() ? 0 : it->second, std::nullopt});
        n.content.clear();
        n.content.shrink_to_fit();
    }

    auto folders = TRY(conn.query_rows<std::int64_t, std::string, std::optional<std::int64_t>,
                                       std::optional<std::string>>(
        "SELECT id, name, parent_id, color FROM folders"));
    std::unordered_set<std::int64_t> folder_ids;
    folder_ids.reserve(folders.size());
    for (const auto& f : folders) folder_ids.insert(std::get<0>(f));
    for (auto& [id, name, parent, color] : folders) {
        graph.nodes.push_back({id, std::move(name), "folder", false, false, 0, 0, std::move(color)});
        if (parent && folder_ids.contains(*parent))
            graph.edges.push_back({*parent, id, "folder_child"});
    }
    for (const NoteRow& n : notes) {
        if (n.folder_id && folder_ids.contains(*n.folder_id))
            graph.edges.push_back({*n.folder_id, n.id, "folder_note"});
    }
    return graph;
}

}  // namespace velmora::database::graph
