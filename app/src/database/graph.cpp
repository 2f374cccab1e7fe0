#include "database/graph.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "database/links.h"
#include "util/json_null.h"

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

// Parsing is spread over threads only for libraries large enough to gain.
constexpr std::size_t kMaxParseThreads = 8;
constexpr std::size_t kNotesPerThread = 250;

vl_core::sql::Result<std::vector<NoteRow>> visible_notes(Connection& conn) {
    // The tag count as a correlated count rather than a grouped join: the
    // rows (the same ones) then come straight from the walk of
    // idx_notes_scratch in update order, and the note texts never pass
    // through a sorter.
    auto stmt = TRY(conn.prepare(
        "SELECT n.id, n.title, n.content, n.is_daily, n.is_pinned, "
        "(SELECT COUNT(nt.tag_id) FROM note_tags nt WHERE nt.note_id = n.id) AS tag_count, "
        "n.folder_id FROM notes n "
        "WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
        "ORDER BY n.updated_at DESC"));
    std::vector<NoteRow> rows;
    while (TRY(stmt.step())) {
        NoteRow r;
        r.id = TRY(stmt.get<std::int64_t>(0));
        r.title = TRY(stmt.get<std::string>(1));
        // Taken as bytes here and checked for UTF-8 by the parsing threads
        // (check_utf8), which is where most of the reading time would go.
        if (stmt.column_type(2) == SQLITE_TEXT) {
            r.content = std::string(stmt.column_bytes(2));
        } else {
            r.content = TRY(stmt.get<std::string>(2));  // fails with the column's type
        }
        r.is_daily = TRY(stmt.get<bool>(3));
        r.is_pinned = TRY(stmt.get<bool>(4));
        r.tag_count = TRY(stmt.get<std::int64_t>(5));
        r.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(6));
        rows.push_back(std::move(r));
    }
    return rows;
}

// An empty object with room for its fields: a graph answer holds a million
// small objects, and growing each one field by field costs more than
// writing them.
nlohmann::ordered_json object_with_room(std::size_t fields) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.get_ref<nlohmann::ordered_json::object_t&>().reserve(fields);
    return j;
}

}  // namespace

nlohmann::ordered_json to_json(const GraphData& graph) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    nodes.get_ref<nlohmann::ordered_json::array_t&>().reserve(graph.nodes.size());
    for (const GraphNode& n : graph.nodes) {
        nlohmann::ordered_json j = object_with_room(8);
        j["id"] = n.id;
        j["title"] = n.title;
        j["node_type"] = n.node_type;
        j["is_daily"] = n.is_daily;
        j["is_pinned"] = n.is_pinned;
        j["tag_count"] = n.tag_count;
        j["link_count"] = n.link_count;
        j["color"] = util::or_null(n.color);
        nodes.push_back(std::move(j));
    }
    nlohmann::ordered_json edges = nlohmann::ordered_json::array();
    edges.get_ref<nlohmann::ordered_json::array_t&>().reserve(graph.edges.size());
    for (const GraphEdge& e : graph.edges) {
        nlohmann::ordered_json j = object_with_room(3);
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
    std::unordered_map<std::string, std::size_t> by_title;
    std::unordered_map<std::int64_t, std::size_t> by_id;
    by_title.reserve(notes.size());
    by_id.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        by_title.try_emplace(links::normalize_title(notes[i].title), i);
        by_id.emplace(notes[i].id, i);
    }

    // The link targets of every note (as positions in `notes`), each target
    // once per note. A pair (A, B) can only come from A's own text, so
    // de-duplicating per note is de-duplicating the pairs. The texts are
    // parsed on several threads; the maps above are only read meanwhile.
    std::vector<std::vector<std::size_t>> targets(notes.size());
    std::vector<char> invalid_text(notes.size(), 0);
    auto resolve = [&](std::size_t begin, std::size_t end) {
        // taken[t] == i + 1: note i already links to note t.
        std::vector<std::size_t> taken(notes.size(), 0);
        for (std::size_t i = begin; i < end; ++i) {
            if (!vl_core::sql::is_valid_utf8(notes[i].content)) {
                invalid_text[i] = 1;
                continue;
            }
            auto& out = targets[i];
            for (const links::LinkRef& ref : links::parse_wiki_links(notes[i].content)) {
                std::size_t target = 0;
                if (ref.id) {
                    auto it = by_id.find(*ref.id);
                    if (it == by_id.end()) continue;
                    target = it->second;
                } else {
                    auto it = by_title.find(links::normalize_title(ref.target));
                    if (it == by_title.end()) continue;
                    target = it->second;
                }
                if (target == i || taken[target] == i + 1) continue;
                taken[target] = i + 1;
                out.push_back(target);
            }
        }
    };
    const std::size_t workers = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxParseThreads), 1,
        std::max<std::size_t>(1, notes.size() / kNotesPerThread));
    if (workers <= 1) {
        resolve(0, notes.size());
    } else {
        std::vector<std::thread> threads;
        const std::size_t step = (notes.size() + workers - 1) / workers;
        for (std::size_t begin = 0; begin < notes.size(); begin += step)
            threads.emplace_back(resolve, begin, std::min(notes.size(), begin + step));
        for (auto& t : threads) t.join();
    }

    // A text that is not UTF-8 fails the read, as any text column does.
    if (std::find(invalid_text.begin(), invalid_text.end(), 1) != invalid_text.end())
        return std::unexpected(AppError::database(
            vl_core::sql::Error::conversion("invalid UTF-8 in text column 2 (content)")));

    GraphData graph;
    std::vector<std::uint64_t> link_counts(notes.size(), 0);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        for (std::size_t t : targets[i]) {
            graph.edges.push_back({notes[i].id, notes[t].id, "link"});
            ++link_counts[i];
            ++link_counts[t];
        }
    }

    graph.nodes.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        NoteRow& n = notes[i];
        graph.nodes.push_back({n.id, std::move(n.title), "note", n.is_daily, n.is_pinned,
                               static_cast<std::uint64_t>(n.tag_count), link_counts[i],
                               std::nullopt});
        std::string().swap(n.content);
    }

    auto folders = TRY(conn.query_rows<std::int64_t, std::string, std::optional<std::int64_t>,
                                       std::optional<std::string>>(
        "SELECT id, name, parent_id, color FROM folders"));
    std::unordered_set<std::int64_t> folder_ids;
    folder_ids.reserve(folders.size());
    for (const auto& f : folders) folder_ids.insert(std::get<0>(f));
    for (auto& [id, name, parent, color] : folders) {
        graph.nodes.push_back(
            {id, std::move(name), "folder", false, false, 0, 0, std::move(color)});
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
