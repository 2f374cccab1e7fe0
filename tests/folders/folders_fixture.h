// Folder and tag command tests: the program's own command table over an
// application state on a fresh database file, with helpers that seed rows
// directly (so that damaged data such as parent loops can be built too).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "test_support.h"

namespace folders_test {

using json = nlohmann::ordered_json;

inline std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The ids of an array of records (or of plain ids).
inline std::vector<std::int64_t> ids_of(const json& list) {
    std::vector<std::int64_t> ids;
    for (const auto& item : list)
        ids.push_back(item.is_object() ? item.at("id").get<std::int64_t>()
                                       : item.get<std::int64_t>());
    return ids;
}

// Flags of a seeded note.
struct NoteFlags {
    bool deleted = false, daily = false, hidden = false, scratch = false, encrypted = false;
};

class FoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
        invoker_.states().manage(state_);
    }

    json ok(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
        auto out = invoker_.call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) {
            ADD_FAILURE() << command << " answered " << out.replies.size() << " times";
            return {};
        }
        EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? out.answer().value() : json{};
    }

    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        auto out = invoker_.call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) return "<answered " + std::to_string(out.replies.size()) + ">";
        EXPECT_FALSE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? "<ok>" : out.answer().error();
    }

    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*state_->db);
        EXPECT_TRUE(g.has_value());
        if (!g) return 0;
        auto r = (*g)->execute(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return (*g)->last_insert_rowid();
    }

    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*state_->db);
        auto r = (*g)->query_value<T>(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return r.value_or(T{});
    }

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

    void poison_db() {
        try {
            auto g = velmora::database::lock_conn(*state_->db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    test_support::TempDir dir_;
    test_support::CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
};

}  // namespace folders_test
