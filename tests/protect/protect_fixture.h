// Tests of the note guards: the program's own command table over an
// application state on a fresh database file, a vault key that the test puts
// into the slot or takes out, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/vault.h"
#include "database/app_config.h"
#include "database/mod.h"
#include "services/secret_lock.h"
#include "state/app_state.h"
#include "state_fixture.h"
#include "test_support.h"

namespace protect_test {

using Json = nlohmann::ordered_json;

// The lock-out clock of every test: a fixed moment that tests move.
inline std::atomic<std::int64_t> g_now{1'800'000'000};
inline std::int64_t fake_now() {
    return g_now.load();
}

class ProtectTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        g_now = 1'800'000'000;
        previous_clock_ = velmora::services::secret_lock::set_unix_clock(&fake_now);
        StateCommandTest::SetUp();
    }
    void TearDown() override { velmora::services::secret_lock::set_unix_clock(previous_clock_); }

    void advance(std::int64_t seconds) { g_now += seconds; }

    std::optional<std::string> setting(std::string_view key) {
        return velmora::database::app_config::get_value(*state_->db, key).value();
    }
    void set_setting(std::string_view key, std::string_view value) {
        ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, key, value));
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
    void lock_vault() { EXPECT_TRUE(velmora::crypto::clear_vault_key(state_->vault_key)); }

    velmora::services::secret_lock::UnixClock previous_clock_ = nullptr;
};

}  // namespace protect_test
