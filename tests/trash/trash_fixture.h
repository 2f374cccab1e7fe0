// Trash, template and pop-out command tests: the program's own command table
// over an application state on a fresh database file in a temporary data
// directory, with helpers to seed rows and files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "test_support.h"

namespace trash_test {

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
        invoker_.states().manage(state_);
    }

    // The answer of a command that must succeed.
    nlohmann::ordered_json ok(const std::string& command,
                              nlohmann::json payload = nlohmann::json::object()) {
        auto out = invoker_.call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) {
            ADD_FAILURE() << command << " answered " << out.replies.size() << " times";
            return {};
        }
        EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? out.answer().value() : nlohmann::ordered_json{};
    }

    // The failure text of a command that must fail.
    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        auto out = invoker_.call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) return "<answered " + std::to_string(out.replies.size()) + ">";
        EXPECT_FALSE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? "<ok>" : out.answer().error();
    }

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

    bool row_exists(std::int64_t id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE id = ?1", id) == 1;
    }

    void poison_db() {
        try {
            auto g = velmora::database::lock_conn(*state_->db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    std::filesystem::path data_dir() const { return dir_.path(); }

    // Writes a small file, creating its folders.
    static void write_file(const std::filesystem::path& path, const std::string& text = "x") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    test_support::TempDir dir_;
    test_support::CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
};

}  // namespace trash_test
