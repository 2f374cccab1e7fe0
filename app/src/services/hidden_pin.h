// The hidden-notes PIN: a screen in front of the hidden-notes view. Three
// wrong PINs in a row lock the check for 30 seconds. The scheme (hash,
// counter, lock-out, hint) is secret_lock's; this names its keys and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/secret_lock.h"

namespace velmora::services::hidden_pin {

inline constexpr std::string_view kHashKey = "hidden_pin_hash";
inline constexpr std::string_view kSaltKey = "hidden_pin_salt";
inline constexpr std::string_view kFailCountKey = "hidden_pin_fail_count";
inline constexpr std::string_view kLockedUntilKey = "hidden_pin_locked_until";
inline constexpr std::string_view kHintKey = "hidden_pin_hint";

const secret_lock::Scheme& scheme();

Result<bool> is_pin_set(database::DbHandle& db);
Result<std::optional<crypto::Bytes>> load_pin_hash(database::DbHandle& db);
Result<std::optional<crypto::Bytes>> load_pin_salt(database::DbHandle& db);
Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key);

// The check with fail counter and lock-out.
Result<void> verify_pin(database::DbHandle& db, std::string_view pin);

}  // namespace velmora::services::hidden_pin
