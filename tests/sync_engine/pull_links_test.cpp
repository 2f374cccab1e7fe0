// The wiki links of the notes a pull brings: the rows a device that pushed
// its notes has are the rows the device that pulls them gets, whichever of
// two linked notes the pull happens to write first, also when a note written
// later takes over the title a link found on another note. The pull writes
// the notes new here before those it rewrites, which the cases use to fix
// the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/links.h"
#include "database/notes.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/backend_local.h"

namespace {

using namespace velmora;
using namespace pull_test;

// A note of one device: its tag, title and content, and its update time in
// seconds after the fixture's start.
struct Note {
    std::string tag, title, content;
    int at = 0;
};

void write_notes(Device& device, const std::vector<Note>& notes) {
    std::vector<std::pair<std::int64_t, std::string>> written;
    for (const Note& n : notes) {
        const auto id = device.note(n.tag, n.title, n.content);
        device.exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2",
                    test_support::fixture_time(n.at), id);
        written.emplace_back(id, n.content);
    }
    // Once all of them are there, as the program leaves them after the last save.
    for (const auto& [id, content] : written)
        ASSERT_TRUE(database::links::update_links_from_content(device.db(), id, content));
}

// Every link row as "source -> target", by the notes' stable ids.
std::vector<std::string> link_rows(Device& device) {
    std::vector<std::string> rows;
    auto guard = database::lock_conn(device.db());
    EXPECT_TRUE(guard.has_value());
    auto read = (*guard)->query_rows<std::string, std::string>(
        "SELECT s.stable_uuid, t.stable_uuid FROM note_links l JOIN notes s ON s.id = "
        "l.source_id JOIN notes t ON t.id = l.target_id ORDER BY 1, 2");
    EXPECT_TRUE(read.has_value());
    for (const auto& [source, target] : read.value_or(decltype(read)::value_type{}))
        rows.push_back(source + " -> " + target);
    return rows;
}

// The rows of "source tag -> target tag" pairs, by stable id.
std::vector<std::string> rows_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> rows;
    for (const auto& [source, target] : pairs)
        rows.push_back(test_support::uid(source) + " -> " + test_support::uid(target));
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(PullLinks, PulledNotesLinkAsOnTheDeviceThatPushedThem) {
    struct Case {
        const char* name;
        std::vector<Note> pushed;
        // Notes the pulling device has before the pull (a tag of `pushed`
        // makes it an older version of that note).
        std::vector<Note> here;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const std::vector<Case> cases = {
        {"two notes that link to each other, and a link to no note",
         {{"a", "Alpha", "see [[Beta]] and [[Nowhere]]"}, {"b", "Beta", "back to [[ alpha ]]"}},
         {},
         {{"a", "b"}, {"b", "a"}}},
        {"a new note links to the new title of a note rewritten after it",
         {{"n", "New", "read [[Final]]"}, {"t", "Final", "final text", 100}},
         {{"t", "Draft", "draft text"}},
         {{"n", "t"}}},
        {"a note rewritten after the link takes its title over from an older note",
         {{"n", "New", "the [[Plan]]"}, {"p", "Plan", "the plan, renamed", 100}},
         {{"old", "Plan", "an old plan here"}, {"p", "Old plan", "the plan"}},
         {{"n", "p"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        services::sync_v1::LocalBackend store((dir.path() / "store").string());
        Device pushed, pulled;
        write_notes(pushed, c.pushed);
        write_notes(pulled, c.here);
        publish(pushed, store);

        auto result = pulled.pull(store);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_TRUE(result->errors.empty()) << result->errors.front();
        EXPECT_EQ(result->downloaded, c.pushed.size());
        EXPECT_EQ(link_rows(pushed), rows_of(c.rows));
        EXPECT_EQ(link_rows(pulled), rows_of(c.rows));
    }
}

// The titles a pull holds are read again when another writer changed notes
// between two of its batches: a title renamed meanwhile and given to a new
// note leads the links of the later batches to the new note.
TEST(PullLinks, ATitleChangedBetweenTwoBatchesIsFoundWhereItIsNow) {
    test_support::TempDir dir;
    services::sync_v1::LocalBackend store((dir.path() / "store").string());
    Device pushed, pulled;
    std::vector<Note> notes;
    for (int i = 0; i < 600; ++i)
        notes.push_back({fmt::format("n{:03}", i), fmt::format("Note {}", i), "see [[Alpha]]"});
    write_notes(pushed, notes);
    publish(pushed, store);
    const auto old_alpha = pulled.note("old", "Alpha", "the first alpha");

    // The pull waits before the last notes, in its second batch; by then its
    // first batch of 500 has committed.
    test_support::FaultyBackend paused(store);
    paused.add_fault({test_support::BackendOp::GetNote, 560, test_support::FaultKind::Stall});
    Result<SyncPullResult> result = std::unexpected(AppError::custom("not run"));
    std::thread pull([&] { result = pulled.pull(paused); });
    ASSERT_TRUE(paused.wait_for_stall());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return pulled.value<std::int64_t>("SELECT count(*) FROM notes") == 501; }));
    ASSERT_TRUE(database::notes::update_note_fields(pulled.db(), old_alpha,
                                                    {"Beta", "the first alpha", std::nullopt}));
    const auto new_alpha = pulled.note("new", "Alpha", "the second alpha");
    paused.release_stalls();
    pull.join();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->downloaded, 600u);

    EXPECT_EQ(pulled.value<std::int64_t>("SELECT count(*) FROM note_links WHERE target_id = ?1",
                                         old_alpha),
              500);
    EXPECT_EQ(pulled.value<std::int64_t>("SELECT count(*) FROM note_links WHERE target_id = ?1",
                                         new_alpha),
              100);
}

// A note the pull rewrites in a later batch takes a title over from a note
// that the links of an earlier batch found, after another writer made the
// pull's titles be asked again: those links are derived anew.
TEST(PullLinks, ATitleTakenOverAfterTheTitlesWereAskedAgainMovesTheLinksOfEarlierBatches) {
    test_support::TempDir dir;
    services::sync_v1::LocalBackend store((dir.path() / "store").string());
    Device pushed, pulled;
    std::vector<Note> notes;
    for (int i = 0; i < 500; ++i)
        notes.push_back({fmt::format("n{:03}", i), fmt::format("Note {}", i), "see [[Plan]]"});
    notes.push_back({"p", "Plan", "the plan, renamed", 100});
    write_notes(pushed, notes);
    publish(pushed, store);
    const auto old_plan = pulled.note("old", "Plan", "an old plan here");
    write_notes(pulled, {{"p", "Old plan", "the plan"}});

    // The new notes make the first batch; the pull waits before the rewrite.
    test_support::FaultyBackend paused(store);
    paused.add_fault({test_support::BackendOp::GetNote, 501, test_support::FaultKind::Stall});
    Result<SyncPullResult> result = std::unexpected(AppError::custom("not run"));
    std::thread pull([&] { result = pulled.pull(paused); });
    ASSERT_TRUE(paused.wait_for_stall());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return pulled.value<std::int64_t>("SELECT count(*) FROM notes") == 502; }));
    pulled.note("other", "Other", "written by someone else meanwhile");
    paused.release_stalls();
    pull.join();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->downloaded, 501u);

    EXPECT_EQ(pulled.value<std::int64_t>("SELECT count(*) FROM note_links WHERE target_id = ?1",
                                         old_plan),
              0);
    EXPECT_EQ(pulled.value<std::int64_t>(
                  "SELECT count(*) FROM note_links l JOIN notes t ON t.id = l.target_id WHERE "
                  "t.stable_uuid = ?1",
                  test_support::uid("p")),
              500);
}

}  // namespace
