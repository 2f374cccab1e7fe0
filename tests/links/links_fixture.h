// Link and daily-note command tests: the note command fixture (the program's
// command table over a fresh database) with helpers to shape note rows.
#pragma once

#include <string>

#include "../notes/notes_fixture.h"

namespace links_test {

class LinksTest : public notes_test::NotesTest {
  protected:
    // A note written straight into the table, with its derived title column.
    std::int64_t raw_note(const std::string& title, const std::string& content = "",
                          const std::string& updated = "2024-01-01 00:00:00") {
        auto id = note(title, std::nullopt, content);
        set_updated(id, updated);
        return id;
    }
    void set_flag(std::int64_t id, const std::string& column, int value = 1) {
        exec("UPDATE notes SET " + column + " = ?1 WHERE id = ?2", value, id);
    }
    std::int64_t link_rows(std::int64_t source) {
        return value<std::int64_t>("SELECT COUNT(*) FROM note_links WHERE source_id = ?1", source);
    }
    std::vector<std::int64_t> targets_of(std::int64_t source) {
        auto g = velmora::database::lock_conn(*state_->db);
        auto rows = (*g)->query_rows<std::int64_t>(
            "SELECT target_id FROM note_links WHERE source_id = ?1 ORDER BY target_id", source);
        std::vector<std::int64_t> out;
        for (auto& [t] : rows.value()) out.push_back(t);
        return out;
    }
};

}  // namespace links_test
