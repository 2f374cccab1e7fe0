// The source-file link of a note on a real database file: path and kind,
// the URL map the importers write, and the last write-back time.
#include "services/source_writeback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db_fixture.h"

namespace {

namespace sw = velmora::services::source_writeback;
using velmora::ErrorKind;

// Provides notes with an empty body, since these tests deal only with the columns and the table
// around a note.
class SourceWriteback : public test_support::DbTest {
  protected:
    std::int64_t note() { return exec("INSERT INTO notes (title, content) VALUES ('n', '')"); }
};

TEST_F(SourceWriteback, SourceFileIsSetAndClearedOnLiveAndDeletedNotes) {
    auto id = note();
    // The note is marked deleted before the first write, so an update restricted to live notes
    // would miss it and fail the test.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", id);
    ASSERT_TRUE(sw::set_note_source_file(*db_, id, "/home/me/a.md", "md"));
    // In SQL, `||` gives NULL as soon as one side is NULL, so this value proves that both columns
    // were written.
    EXPECT_EQ(value<std::string>("SELECT source_file_path || '|' || source_file_type FROM notes "
                                 "WHERE id = ?1",
                                 id),
              "/home/me/a.md|md");
    ASSERT_TRUE(sw::set_note_source_file(*db_, id, std::nullopt, std::nullopt));
    EXPECT_EQ(value<std::int64_t>("SELECT source_file_path IS NULL AND source_file_type IS NULL "
                                  "FROM notes WHERE id = ?1",
                                  id),
              1);
    // Only one note was inserted, so the next id is unused. An update that matches no row has to
    // be reported as NotFound and not pass as success.
    auto missing = sw::set_note_source_file(*db_, id + 1, "x", "md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().display(), "未找到: 笔记 " + std::to_string(id + 1) + " 不存在");
}

TEST_F(SourceWriteback, UrlMapKeepsTheFirstPairAndClearsPerNote) {
    auto a = note(), b = note();
    ASSERT_TRUE(sw::add_url_mapping(*db_, a, "asset://x/1.png", "img/1.png"));
    ASSERT_TRUE(sw::add_url_mapping(*db_, a, "asset://x/1.png", "other.png"));
    ASSERT_TRUE(sw::add_url_mapping(*db_, b, "asset://x/1.png", "b.png"));
    // `group_concat` would show a second row after a comma. The bare "img/1.png" proves both that
    // there is one row and that the first mapping won.
    EXPECT_EQ(value<std::string>("SELECT group_concat(original_url) FROM note_url_mapping "
                                 "WHERE note_id = ?1",
                                 a),
              "img/1.png");
    ASSERT_TRUE(sw::clear_url_mapping(*db_, a));
    // Clearing again with nothing left must succeed too. The remaining row belongs to `b`.
    ASSERT_TRUE(sw::clear_url_mapping(*db_, a));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_url_mapping"), 1);
}

TEST_F(SourceWriteback, WriteBackTimeIsNoneUntilStored) {
    auto id = note();
    EXPECT_EQ(sw::get_last_writeback_mtime(*db_, id).value(), std::nullopt);
    // A missing note gives the same empty value as a note that was never written back.
    EXPECT_EQ(sw::get_last_writeback_mtime(*db_, id + 7).value(), std::nullopt);
    ASSERT_TRUE(sw::set_last_writeback_mtime(*db_, id, 1'700'000'000));
    EXPECT_EQ(sw::get_last_writeback_mtime(*db_, id).value(), 1'700'000'000);
    poison();
    // A failed lock is an error and must stay distinguishable from "never written back".
    EXPECT_FALSE(sw::get_last_writeback_mtime(*db_, id).has_value());
}

}  // namespace
