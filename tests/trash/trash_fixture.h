// Trash, template and pop-out command tests: the program's own command table
// over an application state on a fresh database file in a temporary data
// directory, with helpers to seed rows and files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "state/app_state.h"
#include "state_fixture.h"
#include "test_support.h"

namespace trash_test {

class CommandTest : public test_support::StateCommandTest {
  protected:
    // A live note; its id.
    std::int64_t note(const std::string& title, std::optional<std::int64_t> folder = std::nullopt) {
        return exec("INSERT INTO notes (title, content, folder_id) VALUES (?1, '', ?2)", title,
                    folder);
    }

    // A note in the trash since `deleted_at`.
    std::int64_t trashed(const std::string& title, const std::string& deleted_at,
                         std::optional<std::int64_t> folder = std::nullopt) {
        auto id = note(title, folder);
        exec("UPDATE notes SET is_deleted = 1, deleted_at = ?1 WHERE id = ?2", deleted_at, id);
        return id;
    }

    std::int64_t folder(const std::string& name) {
        return exec("INSERT INTO folders (name) VALUES (?1)", name);
    }

    bool row_exists(std::int64_t id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE id = ?1", id) == 1;
    }

    std::filesystem::path data_dir() const { return dir_.path(); }

    // Writes a small file, creating its folders.
    static void write_file(const std::filesystem::path& path, const std::string& text = "x") {
        test_support::write_file(path, text);
    }
};

}  // namespace trash_test
