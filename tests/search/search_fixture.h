// A search test: an application state on a fresh database file, the
// program's command table, and a short way to write notes, tags, folders
// and tasks with the columns the searches look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/mod.h"
#include "database/search.h"
#include "state/app_state.h"
#include "state_fixture.h"
#include "test_support.h"

namespace search_test {

// One row of notes as a test wants it, where only the fields that matter need to be named. The
// fixed default times make notes tie on recency unless a test sets updated_at.
struct NoteRow {
    std::string title;
    std::string content;
    std::string updated_at = "2024-01-01 10:00:00";
    std::optional<std::int64_t> folder_id{};
    std::string note_type = "markdown";
    // Leaving this unset differs from setting an empty string: a COALESCE(search_text, content)
    // falls through to the content only when the column is NULL.
    std::optional<std::string> search_text{};
    std::string created_at = "2024-01-01 09:00:00";
};

class SearchTest : public test_support::StateCommandTest {
  protected:
    velmora::database::DbHandle& db() { return *state_->db; }

    // Returns the id of the new note, which tests compare with search results. The values are
    // bound by position in the order of the column list, not of the struct, so a new column needs
    // its place in both lists.
    std::int64_t add_note(const NoteRow& n) {
        return exec(
            "INSERT INTO notes (title, content, folder_id, updated_at, created_at, note_type, "
            "search_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            n.title, n.content, n.folder_id, n.updated_at, n.created_at, n.note_type,
            n.search_text);
    }
    // Short form for a markdown note outside any folder; created_at keeps its default even when
    // updated_at is set earlier.
    std::int64_t add_note(const std::string& title, const std::string& content,
                          const std::string& updated_at = "2024-01-01 10:00:00") {
        NoteRow n;
        n.title = title;
        n.content = content;
        n.updated_at = updated_at;
        return add_note(n);
    }
    std::int64_t add_folder(const std::string& name, std::optional<std::int64_t> parent = {}) {
        return exec("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent);
    }
    std::int64_t add_tag(const std::string& name, std::optional<std::int64_t> parent = {}) {
        return exec("INSERT INTO tags (name, parent_id) VALUES (?1, ?2)", name, parent);
    }
    void tag_note(std::int64_t note, std::int64_t tag) {
        exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note, tag);
    }

    // The ids of an engine search (query already trimmed).
    std::vector<std::int64_t> ids(const std::string& query,
                                  const velmora::database::search::SearchFilters& f = {},
                                  std::int64_t limit = 50) {
        // The hits keep the order of the search, so tests can compare ranking as well as
        // membership.
        auto hits = velmora::database::search::search_notes(db(), query, limit, f);
        // A failed search also returns an empty list below, so this check is what fails a test
        // that expects no hits.
        EXPECT_TRUE(hits.has_value()) << query << ": " << hits.error().display();
        std::vector<std::int64_t> out;
        if (hits)
            for (const auto& h : *hits) out.push_back(h.id);
        return out;
    }
};

}  // namespace search_test
