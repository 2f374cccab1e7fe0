// Folder and tag command tests: the program's own command table over an
// application state on a fresh database file, with helpers that seed rows
// directly (so that damaged data such as parent loops can be built too).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "json_helpers.h"
#include "state/app_state.h"
#include "state_fixture.h"
#include "test_support.h"

namespace folders_test {

using json = nlohmann::ordered_json;

using test_support::ids_of;
using test_support::keys_of;

// Flags of a seeded note.
struct NoteFlags {
    bool deleted = false, daily = false, hidden = false, scratch = false, encrypted = false;
};

class FoldersTest : public test_support::StateCommandTest {
  protected:
    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent = {},
                        std::int64_t sort_order = 0) {
        return exec("INSERT INTO folders (name, parent_id, sort_order) VALUES (?1, ?2, ?3)", name,
                    parent, sort_order);
    }

    std::int64_t note(const std::string& title, std::optional<std::int64_t> folder_id = {},
                      NoteFlags flags = {}) {
        return exec(
            "INSERT INTO notes (title, content, folder_id, is_deleted, is_daily, is_hidden, "
            "is_scratch, is_encrypted) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7)",
            title, folder_id, flags.deleted, flags.daily, flags.hidden, flags.scratch,
            flags.encrypted);
    }

    std::int64_t tag(const std::string& name, std::optional<std::int64_t> parent = {},
                     std::int64_t sort_order = 0) {
        return exec("INSERT INTO tags (name, parent_id, sort_order) VALUES (?1, ?2, ?3)", name,
                    parent, sort_order);
    }

    void link(std::int64_t note_id, std::int64_t tag_id) {
        exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note_id, tag_id);
    }

    // A known old update time, so that a touch is visible.
    void age(std::int64_t note_id) {
        exec("UPDATE notes SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", note_id);
    }
    std::string updated_at(std::int64_t note_id) {
        return value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", note_id);
    }
};

}  // namespace folders_test
