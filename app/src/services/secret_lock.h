// A secret kept as a salted Argon2id hash in the settings table, checked
// with a fail counter and a temporary lock-out: the shared machinery of the
// hidden-notes PIN and the application lock. Each of the two describes its
// settings keys, limits and texts in a `Scheme`; the steps are the same.
//
// The core keeps no unlocked state: a check answers success or a failure
// text and the UI decides what to show. Every settings read and write takes
// the connection lock for that one statement; nothing here holds it across
// statements, so a check is several statements, not a transaction.
//
// Secrets pass through here only as arguments: nothing is logged, and only
// the hash and its salt are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::services::secret_lock {

// Lengths of a new secret and of a hint, in Unicode scalar values.
inline constexpr std::size_t kMinSecretChars = 4;
inline constexpr std::size_t kMaxSecretChars = 64;
inline constexpr std::size_t kMaxHintChars = 100;
inline constexpr std::size_t kHashLen = 32;

struct Scheme {
    // Settings keys.
    std::string_view hash_key;
    std::string_view salt_key;
    std::string_view fail_count_key;
    std::string_view locked_until_key;
    std::string_view hint_key;
    // Further keys a removal deletes after the hint.
    std::span<const std::string_view> extra_clear_keys;

    // The wrong try that starts a lock-out, and how long it lasts.
    std::int64_t max_failures = 3;
    std::int64_t lock_seconds = 30;

    // Texts (fmt patterns where they carry a value).
    std::string_view not_set;              // InvalidInput
    std::string_view wrong_tries_left;     // {} tries left
    std::string_view hash_missing_check;   // hash row gone at check time
    std::string_view hash_missing_change;  // hash row gone while changing
    std::string_view salt_missing;
    std::string_view hash_not_base64;  // {} decoder's text
    std::string_view hash_bad_length;
    std::string_view salt_not_base64;   // {} decoder's text
    std::string_view length_rule;       // InvalidInput, {} {} the limits
    std::string_view hint_contains;     // InvalidInput
    std::string_view change_needs_old;  // InvalidInput
    std::string_view old_wrong;         // InvalidInput
};

// ---- the clock of the lock-out ---------------------------------------------

using UnixClock = std::int64_t (*)();

// Whole seconds since the Unix epoch; 0 while the clock stands before it.
std::int64_t system_unix_now();

// The clock every lock-out is measured against (the system clock unless
// replaced). Tests put their own in place and restore the previous one.
std::int64_t unix_now();
UnixClock set_unix_clock(UnixClock clock);

// ---- stored values ---------------------------------------------------------

// Whether the hash row exists, whatever its value.
Result<bool> is_set(database::DbHandle& db, const Scheme& scheme);

// The hash row trimmed and Base64-decoded; none when the row is missing. A
// value that is not Base64, or not 32 bytes, is the scheme's failure text.
Result<std::optional<crypto::Bytes>> load_hash(database::DbHandle& db, const Scheme& scheme);

// The salt row trimmed and decoded, at whatever length it decodes to; none
// when the row is missing.
Result<std::optional<crypto::Bytes>> load_salt(database::DbHandle& db, const Scheme& scheme);

// A setting trimmed and read as a signed 64-bit decimal; none when the row
// is missing or the value does not parse.
Result<std::optional<std::int64_t>> read_int_setting(database::DbHandle& db, std::string_view key);

// Whether the Argon2id hash of `secret` with `salt` equals `expected`; the
// comparison takes the same time wherever the bytes differ. A derivation the
// computation refuses (a salt under 8 bytes) is the error.
Result<bool> hash_secret(std::string_view secret, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> expected);

// ---- the operations --------------------------------------------------------

// The check with fail counter and lock-out: refused while locked (even for
// the right secret); a right secret resets the counter and the lock; a wrong
// one counts, and the scheme's last try locks for its period.
Result<void> verify(database::DbHandle& db, const Scheme& scheme, std::string_view secret);

// Sets a new secret, or changes it. With a secret already set, `old_secret`
// is required and is checked through the same counter and lock-out as
// `verify` (a wrong one fails with the scheme's `old_wrong` text while tries
// are left), so changing cannot be used to guess without limit. `hint` not
// given keeps the stored hint, blank deletes it, otherwise it is stored
// trimmed.
Result<void> set_secret(database::DbHandle& db, const Scheme& scheme,
                        const std::optional<std::string>& old_secret, std::string_view new_secret,
                        const std::optional<std::string>& hint);

// Removes the secret after a counted check of `current`; nothing set answers
// success without a change.
Result<void> clear_secret(database::DbHandle& db, const Scheme& scheme, std::string_view current);

// The stored hint unchanged, or none.
Result<std::optional<std::string>> hint(database::DbHandle& db, const Scheme& scheme);

}  // namespace velmora::services::secret_lock
