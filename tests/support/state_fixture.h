// A command test with the program's own command table and an application
// state on a fresh database file in a temporary data directory, registered
// as the shell's set-up does, with helpers to check answers and to reach the
// database directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "command_invoker.h"
#include "database/mod.h"
#include "db_helpers.h"
#include "state/app_state.h"
#include "test_support.h"

namespace test_support {

// The answer's JSON of a call that must succeed.
inline nlohmann::ordered_json expect_ok(const CallOutcome& out, const std::string& command) {
    EXPECT_TRUE(out.handled) << command;
    if (!out.answered_once()) {
        ADD_FAILURE() << command << " answered " << out.replies.size() << " times";
        return {};
    }
    EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
    return out.answer().ok ? out.answer().value() : nlohmann::ordered_json{};
}

// The failure text of a call that must fail.
inline std::string expect_error(const CallOutcome& out, const std::string& command) {
    EXPECT_TRUE(out.handled) << command;
    if (!out.answered_once()) return "<answered " + std::to_string(out.replies.size()) + ">";
    EXPECT_FALSE(out.answer().ok) << command << ": " << out.answer().json_text;
    return out.answer().ok ? "<ok>" : out.answer().error();
}

class StateCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
        invoker_.states().manage(state_);
    }

    // The answer's JSON of a command that must succeed.
    nlohmann::ordered_json ok(const std::string& command,
                              nlohmann::json payload = nlohmann::json::object()) {
        return expect_ok(invoker_.call(command, std::move(payload)), command);
    }
    // The failure text of a command that must fail.
    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        return expect_error(invoker_.call(command, std::move(payload)), command);
    }

    // Runs one statement on the main connection and returns the last row id.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        return exec_sql(*state_->db, sql, args...);
    }

    // The first column of the first row of a query.
    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        return query_value<T>(*state_->db, sql, args...);
    }

    // A holder that fails while holding the connection poisons its lock.
    void poison_db() { poison_lock(*state_->db); }

    TempDir dir_;
    CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
};

}  // namespace test_support
