// Tests of the note guards: the program's own command table over an
// application state on a fresh database file, a vault key that the test puts
// into the slot or takes out, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "command_invoker.h"
#include "crypto/vault.h"
#include "database/app_config.h"
#include "database/mod.h"
#include "services/secret_lock.h"
#include "state/app_state.h"
#include "test_support.h"

namespace protect_test {

using Json = nlohmann::ordered_json;

// The lock-out clock of every test: a fixed moment that tests move.
inline std::atomic<std::int64_t> g_now{1'800'000'000};
inline std::int64_t fake_now() {
    return g_now.load();
}

class ProtectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = 1'800'000'000;
        previous_clock_ = velmora::services::secret_lock::set_unix_clock(&fake_now);
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
        invoker_.states().manage(state_);
    }
    void TearDown() override { velmora::services::secret_lock::set_unix_clock(previous_clock_); }

    void advance(std::int64_t seconds) { g_now += seconds; }

    // The answer of a command that must succeed.
    Json ok(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
        auto out = invoker_.call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) {
            ADD_FAILURE() << command << " answered " << out.replies.size() << " times";
            return {};
        }
        EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? out.answer().value() : Json{};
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

    std::optional<std::string> setting(std::string_view key) {
        return velmora::database::app_config::get_value(*state_->db, key).value();
    }
    void set_setting(std::string_view key, std::string_view value) {
        ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, key, value));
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

    std::int64_t note(const std::string& title, const std::string& content = "",
                      std::optional<std::int64_t> folder = std::nullopt) {
        nlohmann::json input = {{"title", title}, {"content", content}};
        if (folder) input["folder_id"] = *folder;
        return ok("create_note", {{"input", input}})["id"].get<std::int64_t>();
    }
    std::int64_t folder(const std::string& name) {
        return exec("INSERT INTO folders (name) VALUES (?1)", name);
    }

    // The vault as unlocked with `key`, or locked.
    velmora::crypto::Key unlock_vault(std::uint8_t fill = 0x42) {
        velmora::crypto::Key key{};
        key.fill(fill);
        EXPECT_TRUE(velmora::crypto::store_vault_key(state_->vault_key, key));
        return key;
    }
    // A holder that fails while holding the connection poisons its lock.
    void poison_db() {
        try {
            auto g = velmora::database::lock_conn(*state_->db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    void lock_vault() { EXPECT_TRUE(velmora::crypto::clear_vault_key(state_->vault_key)); }

    test_support::TempDir dir_;
    test_support::CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
    velmora::services::secret_lock::UnixClock previous_clock_ = nullptr;
};

}  // namespace protect_test
