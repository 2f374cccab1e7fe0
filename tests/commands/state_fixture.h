// A command test with the program's own command table and an application
// state on a fresh database file, registered as the shell's set-up does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "command_invoker.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "test_support.h"

namespace test_support {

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

    // A holder that fails while holding the connection poisons its lock.
    void poison_db() {
        try {
            auto g = velmora::database::lock_conn(*state_->db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    TempDir dir_;
    CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
};

}  // namespace test_support
