// get_graph_data through the dispatcher: nodes and edges of small cases that
// show each rule, and a 1,000-note library whose edges are known by design.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "links_fixture.h"

namespace {

using json = nlohmann::ordered_json;
using links_test::LinksTest;
using notes_test::keys_of;

class Graph : public LinksTest {
  protected:
    json graph() { return ok("get_graph_data", {}); }

    // Edges are returned in the order of the reply, so comparing the result with a list checks the
    // order as well.
    static std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> edges(const json& g) {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
        for (const auto& e : g["edges"])
            out.emplace_back(e["source"], e["target"], e["edge_type"].get<std::string>());
        return out;
    }
    // The type is needed besides the id because notes and folders are numbered separately. The
    // result points into g, so g must outlive it, and it is null when no node matches.
    static const json* node(const json& g, const std::string& type, std::int64_t id) {
        for (const auto& n : g["nodes"])
            if (n["node_type"] == type && n["id"] == id) return &n;
        return nullptr;
    }
};

TEST_F(Graph, EmptyLibraryHasNoNodesAndNoEdges) {
    EXPECT_EQ(graph(), json::parse(R"({"nodes": [], "edges": []})"));
}

// The text is read at the time of the call. Links to a hidden note are dropped whether they use
// its title or its id, and a link from a note to itself is dropped too.
TEST_F(Graph, LinksResolveAmongVisibleNotesFromTheirCurrentText) {
    auto a = raw_note("A", "", "2024-01-03 00:00:00");
    auto b = raw_note("B", "", "2024-01-02 00:00:00");
    auto dup_old = raw_note("Same", "", "2024-01-01 00:00:00");
    auto dup_new = raw_note("same", "", "2024-01-04 00:00:00");
    auto hidden = raw_note("Hidden", "", "2024-01-05 00:00:00");
    set_flag(hidden, "is_hidden");
    // The content is set after the inserts because it needs two of the ids. [[B]], [[b]] and the
    // link by id all lead to B. [[Same]] goes to the newer of the two notes with that title, since
    // titles are compared without case. [[Nobody]] matches nothing.
    exec("UPDATE notes SET content = ?1 WHERE id = ?2",
         fmt::format("[[B]] [[b]] [[x|{}]] [[A]] [[Same]] [[Hidden]] [[Nobody]] [[h|{}]]", b,
                     hidden),
         a);
    exec("UPDATE notes SET content = '[[A]]' WHERE id = ?1", b);
    // A stored row that the text no longer holds is not an edge.
    exec("INSERT INTO note_links (source_id, target_id) VALUES (?1, ?2)", a, hidden);
    // The inner call runs first and returns the id of the new tag for the outer insert.
    exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", a,
         exec("INSERT INTO tags (name) VALUES ('t1')"));
    set_flag(a, "is_pinned");

    auto g = graph();
    using E = std::tuple<std::int64_t, std::int64_t, std::string>;
    // Links by the title the newest note holds; A -> B three ways is one edge.
    EXPECT_EQ(edges(g), (std::vector<E>{{a, b, "link"}, {a, dup_new, "link"}, {b, a, "link"}}));
    // Four of the five notes are nodes; the hidden one is not.
    ASSERT_EQ(g["nodes"].size(), 4u);
    // Newest first: same(01-04), A(01-03), B(01-02), Same(01-01).
    EXPECT_EQ(g["nodes"][0]["id"], dup_new);
    EXPECT_EQ(g["nodes"][3]["id"], dup_old);
    const json* na = node(g, "note", a);
    ASSERT_NE(na, nullptr);
    EXPECT_EQ(keys_of(*na),
              (std::vector<std::string>{"id", "title", "node_type", "is_daily", "is_pinned",
                                        "tag_count", "link_count", "color"}));
    // Edges are counted at both ends, so an incoming link adds to the count like an outgoing one.
    EXPECT_EQ((*na)["link_count"], 3);  // A->B, A->same, B->A
    EXPECT_EQ((*na)["tag_count"], 1);
    EXPECT_EQ((*na)["is_pinned"], true);
    EXPECT_TRUE((*na)["color"].is_null());
    EXPECT_EQ((*node(g, "note", b))["link_count"], 2);
    // The older note with the shared title is still a node, but no link reaches it.
    EXPECT_EQ((*node(g, "note", dup_old))["link_count"], 0);
}

// An edge is made only if both ends are nodes. The folder with an unknown parent and the note with
// an unknown folder appear without an edge, and the hidden note gives its folder none.
TEST_F(Graph, FoldersAreNodesWithChildAndNoteEdges) {
    auto top = folder("top");
    auto child = folder("child", top);
    exec("UPDATE folders SET color = '#ff0000' WHERE id = ?1", child);
    auto orphan = folder("orphan");
    // With foreign keys enforced, SQLite would refuse the two dangling ids. Enforcement is
    // switched on again once they are stored.
    exec("PRAGMA foreign_keys = OFF");
    exec("UPDATE folders SET parent_id = 999999 WHERE id = ?1", orphan);
    auto in_child = note("in child", child);
    auto nowhere = note("nowhere");
    exec("UPDATE notes SET folder_id = 888888 WHERE id = ?1", nowhere);
    exec("PRAGMA foreign_keys = ON");
    auto hidden_in_top = note("hidden", top);
    set_flag(hidden_in_top, "is_hidden");
    auto g = graph();
    using E = std::tuple<std::int64_t, std::int64_t, std::string>;
    EXPECT_EQ(edges(g),
              (std::vector<E>{{top, child, "folder_child"}, {child, in_child, "folder_note"}}));
    const json* fc = node(g, "folder", child);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ((*fc)["title"], "child");
    EXPECT_EQ((*fc)["color"], "#ff0000");
    EXPECT_EQ((*fc)["tag_count"], 0);
    EXPECT_EQ((*fc)["is_daily"], false);
    EXPECT_NE(node(g, "folder", orphan), nullptr);
    // Notes come before folders; a note and a folder may share an id.
    EXPECT_EQ(g["nodes"][0]["node_type"], "note");
    EXPECT_EQ(g["nodes"].back()["node_type"], "folder");
    EXPECT_NE(node(g, "note", top), nullptr);
    EXPECT_NE(node(g, "folder", top), nullptr);
}

// One unreadable text fails the whole command; the note is not skipped to return a partial graph.
TEST_F(Graph, ATextThatIsNotUtf8FailsTheRead) {
    auto id = raw_note("bad");
    // The cast keeps the bytes as they are, and 0xff never occurs in valid UTF-8, so the column
    // holds a text that cannot be read as such.
    exec("UPDATE notes SET content = CAST(x'5b5bff5d5d' AS TEXT) WHERE id = ?1", id);
    EXPECT_EQ(error("get_graph_data", {}), "数据库错误: invalid UTF-8 in text column 2 (content)");
    set_flag(id, "is_hidden");  // only the texts the graph reads count
    EXPECT_EQ(graph()["nodes"], json::array());
}

TEST_F(Graph, ThousandNoteLibrary) {
    constexpr int kNotes = 1000;
    std::vector<std::int64_t> folders;
    // The first folder is the root and the other nine are its children, which gives the nine
    // folder_child edges expected below.
    for (int f = 0; f < 10; ++f)
        folders.push_back(
            folder(fmt::format("f{}", f), f == 0 ? std::nullopt : std::optional(folders[0])));
    std::vector<std::int64_t> ids;
    {
        // The block ends the use of this connection handle before the graph is requested. The
        // single transaction commits all inserts and updates together, which is much faster than a
        // commit for each.
        auto g = velmora::database::lock_conn(*state_->db);
        ASSERT_TRUE((*g)->exec_batch("BEGIN").has_value());
        for (int i = 0; i < kNotes; ++i) {
            std::optional<std::int64_t> f;
            if (i % 3 == 0) f = folders[i % 10];
            // The times rise with i, so no two are equal: note 75 gets 00:01:15 and note 999 gets
            // 00:16:39.
            ASSERT_TRUE((*g)->execute("INSERT INTO notes (title, content, folder_id, "
                                      "title_normalized, updated_at) VALUES (?1, '', ?2, ?3, ?4)",
                                      fmt::format("N{}", i), f, fmt::format("n{}", i),
                                      fmt::format("2024-01-01 00:{:02}:{:02}", i / 60, i % 60))
                            .has_value());
            // Ids are collected in a first pass because the texts refer to later notes; both
            // offsets wrap around at the end.
            ids.push_back((*g)->last_insert_rowid());
        }
        // Note i links to i+1 by title (twice, in two spellings), to i+7 by
        // id, to itself, and to a title nobody has; every 10th note is
        // hidden and every 25th trashed.
        for (int i = 0; i < kNotes; ++i) {
            // For i = 999 the links go to N0 by title, to ids[6] by id and to N999 itself.
            std::string text =
                fmt::format("<p>[[N{0}]] and [[ n{0} ]]</p> [[x|{1}]] [[N{2}]] [[missing {2}]]",
                            (i + 1) % kNotes, ids[(i + 7) % kNotes], i);
            ASSERT_TRUE((*g)->execute("UPDATE notes SET content = ?1, is_hidden = ?2, "
                                      "is_deleted = ?3 WHERE id = ?4",
                                      text, i % 10 == 5 ? 1 : 0, i % 25 == 24 ? 1 : 0, ids[i])
                            .has_value());
        }
        ASSERT_TRUE((*g)->exec_batch("COMMIT").has_value());
    }
    // Must match the two flags written above. Note 15 is hidden and note 24 is trashed, so neither
    // is a node or the end of an edge.
    auto visible = [](int i) { return i % 10 != 5 && i % 25 != 24; };

    std::set<std::pair<std::int64_t, std::int64_t>> want_links;
    std::map<std::int64_t, int> want_counts;
    std::size_t want_notes = 0, want_folder_notes = 0;
    for (int i = 0; i < kNotes; ++i) {
        if (!visible(i)) continue;
        ++want_notes;
        if (i % 3 == 0) ++want_folder_notes;
        // Each visible note has at most two edges, to different targets. Note 8 links to 9 only,
        // because 15 is hidden. No ordered pair comes up twice, so the counts can be raised
        // without first checking whether the pair is new.
        for (int j : {(i + 1) % kNotes, (i + 7) % kNotes}) {
            if (!visible(j)) continue;
            want_links.insert({ids[i], ids[j]});
            ++want_counts[ids[i]];
            ++want_counts[ids[j]];
        }
    }

    auto g = graph();
    ASSERT_EQ(g["nodes"].size(), want_notes + folders.size());
    std::set<std::pair<std::int64_t, std::int64_t>> got_links;
    std::size_t folder_child = 0, folder_note = 0;
    // Starts at the lowest rank, so the first edge passes whatever its type.
    std::string last_type = "link";
    for (const auto& e : g["edges"]) {
        auto type = e["edge_type"].get<std::string>();
        auto rank = [](const std::string& t) {
            return t == "link" ? 0 : t == "folder_child" ? 1 : 2;
        };
        EXPECT_GE(rank(type), rank(last_type)) << "edges are grouped by type";
        last_type = type;
        if (type == "link") {
            // The set would swallow a repeated edge and still equal the expected one, so the
            // result of the insert is checked for each edge.
            bool fresh = got_links
                             .insert(std::pair(e["source"].get<std::int64_t>(),
                                               e["target"].get<std::int64_t>()))
                             .second;
            EXPECT_TRUE(fresh) << "one edge per ordered pair";
        }
        // The comparison adds 0 or 1.
        folder_child += type == "folder_child";
        folder_note += type == "folder_note";
    }
    EXPECT_EQ(got_links, want_links);
    EXPECT_EQ(folder_child, 9u);
    EXPECT_EQ(folder_note, want_folder_notes);
    // Times are compared as text, which works because they all have the same fixed layout; this
    // start value sorts after every one of them.
    std::string previous = "9999";
    // Only the first want_notes nodes are visited; all of them must be notes, which leaves the
    // folders for the end.
    for (std::size_t k = 0; k < want_notes; ++k) {
        const auto& n = g["nodes"][k];
        ASSERT_EQ(n["node_type"], "note");
        EXPECT_EQ(n["link_count"], want_counts[n["id"].get<std::int64_t>()]);
        // A node carries no time, so it is read from the table to check the order.
        auto updated = value<std::string>("SELECT updated_at FROM notes WHERE id = ?1",
                                          n["id"].get<std::int64_t>());
        EXPECT_LE(updated, previous) << "notes newest first";
        previous = updated;
    }
}

}  // namespace
