// The application lock: the entry password the UI asks for before it shows
// the application, and the delay of the UI's automatic locking. Five wrong
// passwords in a row lock the check for 60 seconds. The scheme (hash,
// counter, lock-out, hint) is secret_lock's; this names its keys and texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/secret_lock.h"

namespace velmora::services::app_lock {

inline constexpr std::string_view kHashKey = "app_lock_hash";
inline constexpr std::string_view kSaltKey = "app_lock_salt";
inline constexpr std::string_view kFailCountKey = "app_lock_fail_count";
inline constexpr std::string_view kLockedUntilKey = "app_lock_locked_until";
inline constexpr std::string_view kHintKey = "app_lock_hint";
inline constexpr std::string_view kAutoMinutesKey = "app_lock_auto_minutes";

inline constexpr std::int64_t kMaxAutoMinutes = 240;

const secret_lock::Scheme& scheme();

Result<bool> is_password_set(database::DbHandle& db);
Result<std::optional<crypto::Bytes>> load_password_hash(database::DbHandle& db);
Result<std::optional<crypto::Bytes>> load_password_salt(database::DbHandle& db);
Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key);

// Shared with the PIN: whether the Argon2id hash of `secret` equals `expected`.
Result<bool> hash_secret(std::string_view secret, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> expected);

// The check with fail counter and lock-out.
Result<void> verify_password(database::DbHandle& db, std::string_view password);

struct AppLockStatus {
    bool enabled = false;
    std::int64_t auto_lock_minutes = 0;
};
// Keys enabled, autoLockMinutes.
nlohmann::ordered_json to_json(const AppLockStatus& status);

// Whether the lock is on, and the stored delay clamped to 0..=240 (0 when
// missing or not a number).
Result<AppLockStatus> status(database::DbHandle& db);

// Stores the delay clamped to 0..=240; needs no password.
Result<void> set_auto_minutes(database::DbHandle& db, std::int64_t minutes);

}  // namespace velmora::services::app_lock
