/*
 * Checks, sets, changes and removes a secret whose hash, salt, fail counter and lock-out end are
 * rows of the settings table. Verifying, clearing and changing run through one counted check, so
 * wrong tries at any of them add to the same counter and lead to the same lock-out. The check
 * looks for the hash row, then the lock-out, then loads hash and salt, and only then derives a key
 * to compare. Its outcome goes back into the counter and lock rows, which the next call reads.
 */
#include "services/secret_lock.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "crypto/wipe.h"
#include "database/app_config.h"
#include "util/byte_view.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::secret_lock {

namespace {

constexpr std::string_view kLockedText = "连续输错被临时锁定，{} 秒后再试";
constexpr std::string_view kLockStartsText = "连续输错 {} 次，锁定 {} 秒";
constexpr std::string_view kHintTooLongText = "提示长度不能超过 {} 字符";

// Atomic, so the clock can be swapped while another thread reads it. Never null: set_unix_clock
// puts the system clock in for a null, and unix_now calls the pointer untested.
std::atomic<UnixClock> g_clock{&system_unix_now};

// Why a secret is checked: a plain check, or the current secret of a change
// (which has its own texts for a missing hash and a wrong try).
enum class Purpose { Verify, Change };

// The scheme's texts are known only at run time, hence fmt::runtime; a placeholder without a
// matching argument throws here instead of failing the build.
std::string pattern(std::string_view text, auto... args) {
    return fmt::format(fmt::runtime(text), args...);
}

// Counts decoded characters, not bytes: "密码" is six bytes of UTF-8 but counts as 2.
std::size_t char_count(std::string_view text) {
    return vl_core::utf8::decode(text).size();
}

// Keeps a missing row (an empty optional) apart from a damaged one (a failure carrying the
// decoder's text), so callers can answer each differently.
Result<std::optional<crypto::Bytes>> load_decoded(database::DbHandle& db, std::string_view key,
                                                  std::string_view not_base64) {
    auto stored = TRY(database::app_config::get_value(db, key));
    if (!stored) return std::optional<crypto::Bytes>{};
    auto decoded = crypto::base64_decode(vl_core::trim_white_space(*stored));
    if (!decoded) return fail(AppError::custom(pattern(not_base64, decoded.error())));
    return std::optional<crypto::Bytes>{std::move(*decoded)};
}

Result<void> write_int(database::DbHandle& db, std::string_view key, std::int64_t value) {
    return database::app_config::set_value(db, key, std::to_string(value));
}

// The counted check shared by verify, clear and change.
Result<void> check(database::DbHandle& db, const Scheme& scheme, std::string_view secret,
                   Purpose purpose) {
    if (!TRY(is_set(db, scheme))) return fail(AppError::invalid_input(std::string(scheme.not_set)));

    // Read once, so the lock test and the end of a new lock count from the same moment, however
    // long the derivation between them takes.
    std::int64_t now = unix_now();
    std::int64_t locked_until = TRY(read_int_setting(db, scheme.locked_until_key)).value_or(0);
    // Returns before the derivation and leaves the counter alone, so tries during a lock-out do
    // not prolong it. With 1030 stored, a try at 1000 is told 30 seconds, and one at 1030 goes
    // through.
    if (locked_until > now) return fail(AppError::custom(pattern(kLockedText, locked_until - now)));

    // The row can be gone although is_set just saw it, since each read takes the connection lock
    // on its own.
    auto hash = TRY(load_hash(db, scheme));
    if (!hash) {
        return fail(AppError::custom(std::string(
            purpose == Purpose::Change ? scheme.hash_missing_change : scheme.hash_missing_check)));
    }
    auto salt = TRY(load_salt(db, scheme));
    if (!salt) return fail(AppError::custom(std::string(scheme.salt_missing)));

    if (TRY(hash_secret(secret, *salt, *hash))) {
        TRY(write_int(db, scheme.fail_count_key, 0));
        TRY(write_int(db, scheme.locked_until_key, 0));
        return {};
    }

    // A missing or unreadable counter starts from 0.
    std::int64_t failures = TRY(read_int_setting(db, scheme.fail_count_key)).value_or(0);
    // Compared before adding so that a hand-edited huge count cannot overflow.
    if (failures < scheme.max_failures - 1) {
        // With max_failures 3, a stored 0 becomes 1 and the text says 2 left, a stored 1 becomes 2
        // with 1 left, and a stored 2 skips this branch and starts the lock-out.
        TRY(write_int(db, scheme.fail_count_key, failures + 1));
        if (purpose == Purpose::Change)
            return fail(AppError::invalid_input(std::string(scheme.old_wrong)));
        return fail(
            AppError::custom(pattern(scheme.wrong_tries_left, scheme.max_failures - 1 - failures)));
    }
    // The counter restarts with the lock, so the full number of tries is there again once it ends.
    TRY(write_int(db, scheme.fail_count_key, 0));
    TRY(write_int(db, scheme.locked_until_key, now + scheme.lock_seconds));
    return fail(
        AppError::custom(pattern(kLockStartsText, scheme.max_failures, scheme.lock_seconds)));
}

}  // namespace

std::int64_t system_unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

std::int64_t unix_now() {
    return g_clock.load()();
}

UnixClock set_unix_clock(UnixClock clock) {
    return g_clock.exchange(clock != nullptr ? clock : &system_unix_now);
}

Result<bool> is_set(database::DbHandle& db, const Scheme& scheme) {
    // A damaged hash row still counts as set, so set_secret asks for the old secret instead of
    // treating the scheme as new.
    return TRY(database::app_config::get_value(db, scheme.hash_key)).has_value();
}

Result<std::optional<crypto::Bytes>> load_hash(database::DbHandle& db, const Scheme& scheme) {
    auto hash = TRY(load_decoded(db, scheme.hash_key, scheme.hash_not_base64));
    if (hash && hash->size() != kHashLen)
        return fail(AppError::custom(std::string(scheme.hash_bad_length)));
    return hash;
}

Result<std::optional<crypto::Bytes>> load_salt(database::DbHandle& db, const Scheme& scheme) {
    return load_decoded(db, scheme.salt_key, scheme.salt_not_base64);
}

Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key) {
    auto stored = TRY(database::app_config::get_value(db, key));
    if (!stored) return std::optional<std::int64_t>{};
    auto text = vl_core::trim_white_space(*stored);
    // from_chars takes no "+", which a signed decimal may carry.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12a", an empty value and one beyond 64 bits all give
    // none, not a partial result.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{value};
}

Result<bool> hash_secret(std::string_view secret, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> expected) {
    auto derived = TRY(crypto::derive_password_key(util::byte_view(secret), salt));
    // Wipes the derived key on every way out. The sizes are compared first because CRYPTO_memcmp
    // reads the same count of bytes from both sides.
    crypto::WipeOnExit wipe(derived);
    return expected.size() == derived.size() &&
           CRYPTO_memcmp(derived.data(), expected.data(), derived.size()) == 0;
}

Result<void> verify(database::DbHandle& db, const Scheme& scheme, std::string_view secret) {
    return check(db, scheme, secret, Purpose::Verify);
}

Result<void> set_secret(database::DbHandle& db, const Scheme& scheme,
                        const std::optional<std::string>& old_secret, std::string_view new_secret,
                        const std::optional<std::string>& hint) {
    // The new secret and hint are validated before the old secret is checked, so a bad length or
    // hint costs no try.
    std::size_t chars = char_count(new_secret);
    if (chars < kMinSecretChars || chars > kMaxSecretChars) {
        return fail(
            AppError::invalid_input(pattern(scheme.length_rule, kMinSecretChars, kMaxSecretChars)));
    }
    std::optional<std::string_view> trimmed_hint;
    if (hint) trimmed_hint = vl_core::trim_white_space(*hint);
    if (trimmed_hint && !trimmed_hint->empty()) {
        if (char_count(*trimmed_hint) > kMaxHintChars)
            return fail(AppError::invalid_input(pattern(kHintTooLongText, kMaxHintChars)));
        // Both sides are lowered first: the secret "Abcd" is found in the hint "my ABCD".
        if (vl_core::to_lower(*trimmed_hint).find(vl_core::to_lower(new_secret)) !=
            std::string::npos)
            return fail(AppError::invalid_input(std::string(scheme.hint_contains)));
    }

    if (TRY(is_set(db, scheme))) {
        if (!old_secret) return fail(AppError::invalid_input(std::string(scheme.change_needs_old)));
        TRY(check(db, scheme, *old_secret, Purpose::Change));
    }

    auto salt = crypto::random_salt();
    // Derived before the first write, so a failed derivation leaves the stored rows as they were.
    auto hash = TRY(crypto::derive_password_key(util::byte_view(new_secret), salt));
    crypto::WipeOnExit wipe(hash);
    TRY(database::app_config::set_value(db, scheme.hash_key, crypto::base64_encode(hash)));
    TRY(database::app_config::set_value(db, scheme.salt_key, crypto::base64_encode(salt)));
    // On a first set no check has run to reset these, and left-over values would count against the
    // new secret.
    TRY(write_int(db, scheme.fail_count_key, 0));
    TRY(write_int(db, scheme.locked_until_key, 0));

    if (trimmed_hint) {
        if (trimmed_hint->empty())
            TRY(database::app_config::delete_config_key(db, scheme.hint_key));
        else
            TRY(database::app_config::set_value(db, scheme.hint_key, *trimmed_hint));
    }
    return {};
}

Result<void> clear_secret(database::DbHandle& db, const Scheme& scheme, std::string_view current) {
    // Answered before verify, which would fail with the scheme's not_set text.
    if (!TRY(is_set(db, scheme))) return {};
    TRY(verify(db, scheme, current));
    for (std::string_view key : {scheme.hash_key, scheme.salt_key, scheme.fail_count_key,
                                 scheme.locked_until_key, scheme.hint_key}) {
        TRY(database::app_config::delete_config_key(db, key));
    }
    for (std::string_view key : scheme.extra_clear_keys)
        TRY(database::app_config::delete_config_key(db, key));
    return {};
}

Result<std::optional<std::string>> hint(database::DbHandle& db, const Scheme& scheme) {
    return database::app_config::get_value(db, scheme.hint_key);
}

}  // namespace velmora::services::secret_lock
