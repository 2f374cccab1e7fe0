// The manual order: where a new note goes, reordering by hand, and moving
// many notes to a folder at once.
#include <gtest/gtest.h>

#include <thread>

#include "database/note_store.h"
#include "notes_fixture.h"

namespace {

using notes_test::NotesTest;
using json = nlohmann::ordered_json;

// sort_order() reads the column itself, so the tests check what is stored and not what a command
// answers.
class NoteOrder : public NotesTest {
  protected:
    std::int64_t sort_order(std::int64_t id) {
        return value<std::int64_t>("SELECT sort_order FROM notes WHERE id = ?1", id);
    }
};

TEST_F(NoteOrder, NewNotesGoLastAmongTheLiveNotesOfTheirFolder) {
    auto f = folder("F");
    auto first = note("1", f);
    auto second = note("2", f);
    EXPECT_EQ(sort_order(first), 0);
    // A new note takes the highest sort_order of its group plus 1000, or 0 in an empty group.
    EXPECT_EQ(sort_order(second), 1000);
    // Uncategorised notes are a group of their own.
    EXPECT_EQ(sort_order(note("loose")), 0);
    EXPECT_EQ(sort_order(note("loose 2")), 1000);
    exec("UPDATE notes SET sort_order = 5000 WHERE id = ?1", first);
    // The highest value decides, not the number of notes: with 5000 and 1000 stored, the next is
    // 6000, where counting two notes would give 2000.
    EXPECT_EQ(sort_order(note("3", f)), 6000);
    // Trashed notes do not count: an emptied folder starts again at 0.
    exec("UPDATE notes SET is_deleted = 1 WHERE folder_id = ?1", f);
    EXPECT_EQ(sort_order(note("4", f)), 0);
}

TEST_F(NoteOrder, ReorderNumbersByPositionAndLeavesUpdatedAtAlone) {
    auto a = note("a");
    auto b = note("b");
    auto c = note("c");
    auto trashed = note("t");
    // Every note gets the same known values, so any later change shows. The trashing comes
    // afterwards, and the count of changed times below leaves trashed notes out.
    exec("UPDATE notes SET updated_at = '2020-05-05 05:05:05', sort_order = 77");
    ok("delete_note", {{"id", trashed}});

    // Each id gets its position times 1000. The trashed note holds position 2 and the unknown 9999
    // position 3, neither being an error, so b at position 4 gets 4000.
    EXPECT_TRUE(ok("reorder_notes", {{"orderedIds", {c, a, trashed, 9999, b}}}).is_null());
    EXPECT_EQ(sort_order(c), 0);
    EXPECT_EQ(sort_order(a), 1000);
    EXPECT_EQ(sort_order(trashed), 77);  // passed over, its position used up
    EXPECT_EQ(sort_order(b), 4000);
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE updated_at <> '2020-05-05 05:05:05' "
                            "AND is_deleted = 0"),
        0);

    // An empty list succeeds and renumbers nothing.
    EXPECT_TRUE(ok("reorder_notes", {{"orderedIds", json::array()}}).is_null());
    EXPECT_EQ(sort_order(c), 0);
}

TEST_F(NoteOrder, ReorderAnswersTheCompleteIdOrderBack) {
    auto f = folder("F");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(note("n" + std::to_string(i), f));
    std::vector<std::int64_t> wanted = {ids[3], ids[0], ids[4], ids[1], ids[2]};
    ok("reorder_notes", {{"orderedIds", wanted}});
    // The query asks for page 2, yet all five ids must come back: this command pays no heed to
    // paging.
    auto listed = ok("list_note_ids_for_reorder",
                     {{"query", {{"folder_id", f}, {"sort_by", "custom"}, {"page", 2}}}});
    EXPECT_EQ(notes_test::item_ids(listed), wanted);
}

// A failing update rolls the whole reorder back.
TEST_F(NoteOrder, AFailedReorderChangesNothing) {
    auto a = note("a");
    auto b = note("b");
    // The id is written into the SQL text because SQLite allows no bound parameters inside a
    // trigger.
    exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF sort_order ON notes WHEN new.id = " +
         std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // b + 1 matches no note but uses position 0, so a would be set to 1000 before the update of b
    // is refused. Finding a at its old 0 afterwards proves the rollback; with a in first place its
    // new number would equal the old one and prove nothing.
    auto err = error("reorder_notes", {{"orderedIds", {b + 1, a, b}}});
    EXPECT_EQ(err, "数据库错误: refused");
    EXPECT_EQ(sort_order(a), 0);
    EXPECT_EQ(sort_order(b), 1000);
}

TEST_F(NoteOrder, BatchMoveCountsChangedRowsAndMovesTrashedNotesToo) {
    auto target = folder("target");
    auto a = note("a");
    auto b = note("b", target);
    auto trashed = note("t");
    ok("delete_note", {{"id", trashed}});
    exec("UPDATE notes SET updated_at = '2020-05-05 05:05:05', sort_order = 3000");

    // The repeated id counts once and the unknown 999 not at all, so the answer is 1.
    EXPECT_EQ(ok("move_notes_batch", {{"ids", {a, a, 999}}, {"folderId", target}}), 1);
    // A note already in the target still counts, and so does a trashed one.
    EXPECT_EQ(ok("move_notes_batch", {{"ids", {b, trashed}}, {"folderId", target}}), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE folder_id = ?1", target), 3);
    // Moving into the folder a note is already in changes no folder_moved_at.
    EXPECT_EQ(value<int>("SELECT folder_moved_at IS NULL FROM notes WHERE id = ?1", b), 1);
    EXPECT_EQ(value<int>("SELECT folder_moved_at IS NULL FROM notes WHERE id = ?1", a), 0);
    // All three notes, the trashed one included, keep their update time and sort_order through the
    // move.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE updated_at = '2020-05-05 05:05:05' "
                            "AND sort_order = 3000"),
        3);

    // The trashed note is not in this call and stays in the target, so two notes end up without a
    // folder.
    EXPECT_EQ(ok("move_notes_batch", {{"ids", {a, b}}}), 2);  // no folderId: uncategorised
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE folder_id IS NULL"), 2);
    EXPECT_EQ(ok("move_notes_batch", {{"ids", json::array()}, {"folderId", target}}), 0);
}

TEST_F(NoteOrder, BatchMoveIntoAMissingFolderMovesNothing) {
    auto a = note("a");
    auto err = error("move_notes_batch", {{"ids", {a}}, {"folderId", 4242}});
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(err.rfind("数据库错误: ", 0), 0u) << err;
    EXPECT_EQ(value<int>("SELECT folder_id IS NULL FROM notes WHERE id = ?1", a), 1);
}

TEST_F(NoteOrder, ConcurrentCreatesInOneFolderGetDistinctOrders) {
    auto f = folder("F");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the threads run; the other
        // captures are references, which hold because the threads are joined before the test ends.
        // The notes go straight to the store, not through the dispatcher.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                velmora::database::notes::NoteInput input{"n" + std::to_string(t * 10 + i), "", f};
                ASSERT_TRUE(velmora::database::notes::create_note(*state_->db, input).has_value());
            }
        });
    }
    for (auto& w : writers) w.join();
    // Two creates that read the same highest value would store the same order, and the distinct
    // count would fall below 40. Together with a maximum of 39 * 1000, it shows that the orders
    // run from 0 without a gap.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(DISTINCT sort_order) FROM notes WHERE folder_id = ?1", f),
        40);
    EXPECT_EQ(value<std::int64_t>("SELECT MAX(sort_order) FROM notes WHERE folder_id = ?1", f),
              39000);
}

}  // namespace
