/*
 * Binds the shared secret_lock checks to the application lock's own setting keys, limits and
 * messages. The password functions pass on to secret_lock with the one scheme built here, so they
 * all work on the same rows. The automatic locking delay is a separate row that this code reads
 * and writes itself, clamped in both directions.
 */
#include "services/app_lock.h"

#include <algorithm>
#include <array>
#include <string>

#include "database/app_config.h"

namespace velmora::services::app_lock {

namespace {

// Turning the lock off forgets the delay as well.
constexpr std::array<std::string_view, 1> kExtraClearKeys = {kAutoMinutesKey};

}  // namespace

const secret_lock::Scheme& scheme() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for every caller.
    static const secret_lock::Scheme kScheme{
        .hash_key = kHashKey,
        .salt_key = kSaltKey,
        .fail_count_key = kFailCountKey,
        .locked_until_key = kLockedUntilKey,
        .hint_key = kHintKey,
        .extra_clear_keys = kExtraClearKeys,
        .max_failures = 5,
        .lock_seconds = 60,
        .not_set = "尚未设置进入密码",
        .wrong_tries_left = "密码错误，还可尝试 {} 次",
        .hash_missing_check = "密码数据损坏：哈希解码失败",
        .hash_missing_change = "密码数据损坏：哈希存在但解码失败",
        .salt_missing = "密码数据损坏：盐缺失",
        .hash_not_base64 = "密码哈希 base64 解码失败: {}",
        .hash_bad_length = "密码哈希长度异常",
        .salt_not_base64 = "密码盐 base64 解码失败: {}",
        .length_rule = "密码长度需在 {}~{} 之间",
        .hint_contains = "提示不能包含密码本身（这会使保护失效）",
        .change_needs_old = "已设置进入密码，需提供当前密码才能修改",
        .old_wrong = "当前密码不正确",
    };
    return kScheme;
}

Result<bool> is_password_set(database::DbHandle& db) {
    return secret_lock::is_set(db, scheme());
}

Result<std::optional<crypto::Bytes>> load_password_hash(database::DbHandle& db) {
    return secret_lock::load_hash(db, scheme());
}

Result<std::optional<crypto::Bytes>> load_password_salt(database::DbHandle& db) {
    return secret_lock::load_salt(db, scheme());
}

Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key) {
    return secret_lock::read_int_setting(db, key);
}

// Gets no database handle, so it cannot count a failure or notice a lock-out; a password entered
// by the user goes through verify_password.
Result<bool> hash_secret(std::string_view secret, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> expected) {
    return secret_lock::hash_secret(secret, salt, expected);
}

Result<void> verify_password(database::DbHandle& db, std::string_view password) {
    return secret_lock::verify(db, scheme(), password);
}

nlohmann::ordered_json to_json(const AppLockStatus& status) {
    nlohmann::ordered_json j;
    j["enabled"] = status.enabled;
    j["autoLockMinutes"] = status.auto_lock_minutes;
    return j;
}

// A failed read of either row fails the whole status instead of reporting the lock as off.
Result<AppLockStatus> status(database::DbHandle& db) {
    AppLockStatus out;
    out.enabled = TRY(is_password_set(db));
    auto minutes = TRY(read_int_setting(db, kAutoMinutesKey)).value_or(0);
    // Clamped again on reading, because the row may hold a number that set_auto_minutes did not
    // write: 500 reads as 240 and -5 as 0.
    out.auto_lock_minutes = std::clamp<std::int64_t>(minutes, 0, kMaxAutoMinutes);
    return out;
}

Result<void> set_auto_minutes(database::DbHandle& db, std::int64_t minutes) {
    auto clamped = std::clamp<std::int64_t>(minutes, 0, kMaxAutoMinutes);
    return database::app_config::set_value(db, kAutoMinutesKey, std::to_string(clamped));
}

}  // namespace velmora::services::app_lock
