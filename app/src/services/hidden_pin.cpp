/*
 * Binds the general secret_lock functions to the hidden-notes PIN: each call passes on the one
 * scheme that holds the setting keys, limits and messages.
 */
#include "services/hidden_pin.h"

namespace velmora::services::hidden_pin {

// The scheme is built on the first call, which C++ makes safe across threads, and the reference
// stays valid until the program ends. A text with "{}" has its values filled in elsewhere, so
// rewording it must keep the number and order of those places.
const secret_lock::Scheme& scheme() {
    static const secret_lock::Scheme kScheme{
        .hash_key = kHashKey,
        .salt_key = kSaltKey,
        .fail_count_key = kFailCountKey,
        .locked_until_key = kLockedUntilKey,
        .hint_key = kHintKey,
        .extra_clear_keys = {},
        .max_failures = 3,
        .lock_seconds = 30,
        .not_set = "尚未设置 PIN",
        .wrong_tries_left = "PIN 错误，还可尝试 {} 次",
        .hash_missing_check = "PIN 数据损坏：哈希解码失败",
        .hash_missing_change = "PIN 数据损坏：哈希存在但解码失败",
        .salt_missing = "PIN 数据损坏：盐缺失",
        .hash_not_base64 = "PIN 哈希 base64 解码失败: {}",
        .hash_bad_length = "PIN 哈希长度异常",
        .salt_not_base64 = "PIN 盐 base64 解码失败: {}",
        .length_rule = "PIN 长度需在 {}~{} 之间",
        .hint_contains = "提示不能包含 PIN 本身（这会使保护失效）",
        .change_needs_old = "已设置 PIN，需提供当前 PIN 才能修改",
        .old_wrong = "当前 PIN 不正确",
    };
    return kScheme;
}

Result<bool> is_pin_set(database::DbHandle& db) {
    return secret_lock::is_set(db, scheme());
}

Result<std::optional<crypto::Bytes>> load_pin_hash(database::DbHandle& db) {
    return secret_lock::load_hash(db, scheme());
}

Result<std::optional<crypto::Bytes>> load_pin_salt(database::DbHandle& db) {
    return secret_lock::load_salt(db, scheme());
}

// Takes the key directly and not the scheme, so it can read the fail count as well as the lock-out
// time.
Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key) {
    return secret_lock::read_int_setting(db, key);
}

Result<void> verify_pin(database::DbHandle& db, std::string_view pin) {
    return secret_lock::verify(db, scheme(), pin);
}

}  // namespace velmora::services::hidden_pin
