/*
 * Locks and unlocks a vault whose key is derived from a password. Setup draws a random salt,
 * derives the key and seals a fixed text with it; unlocking derives the key again from the stored
 * salt and accepts the password only if that text comes back. Salt and sealed text are kept as
 * Base64 in the app settings, while the key itself lives only in the shared key slot. Setup has to
 * come before unlocking, and locking clears the slot but leaves the stored record alone. The
 * command handlers find the state, call these functions and wipe their copy of the password.
 */
#include "commands/vault.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "crypto/wipe.h"
#include "database/app_config.h"
#include "util/byte_view.h"

namespace velmora::commands::vault {

namespace {

// Sealed with the vault key as the vault's verifier. Every vault set up
// before depends on this text: it must never change.
constexpr std::string_view kVerifierText = "velmora-vault-verify-v1";
// Stops the build when the length changes. An edit that keeps 23 characters would still pass, yet
// it would make existing vaults refuse the right password.
static_assert(kVerifierText.size() == 23);

// Overwrites the bytes in place and leaves the length as it was.
void wipe_text(std::string& text) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string_view vault_state_text(VaultState state) {
    switch (state) {
        case VaultState::NotSet:
            return "notset";
        case VaultState::Locked:
            return "locked";
        case VaultState::Unlocked:
            return "unlocked";
    }
    // Reached only by a value outside the enum. Without a default case, the compiler can warn when
    // a new state is not handled above.
    return "notset";
}

Result<VaultState> read_vault_state(database::DbHandle& db, const state::VaultKeySlot& slot) {
    auto salt = TRY(database::app_config::get_value(db, crypto::kVaultSaltKey));
    auto verifier = TRY(database::app_config::get_value(db, crypto::kVaultVerifierKey));
    // One of the two values alone also counts as not set, so a setup that stopped between its two
    // writes can be run again.
    if (!salt || !verifier) return VaultState::NotSet;
    bool held = TRY(crypto::vault_key_present(slot));
    return held ? VaultState::Unlocked : VaultState::Locked;
}

Result<void> setup_vault(database::DbHandle& db, state::VaultKeySlot& slot,
                         std::string_view password) {
    if (password.empty()) return fail(AppError::custom("主密码不能为空"));
    // Refused for a locked vault as well as an unlocked one: a new salt would replace the old one,
    // and the old key could no longer be derived.
    if (TRY(read_vault_state(db, slot)) != VaultState::NotSet) {
        return fail(AppError::custom("主密码已存在，请走 unlock 路径或先销毁 vault"));
    }
    auto salt = crypto::random_salt();
    // Derived before any lock is taken: it costs tens of milliseconds.
    crypto::Key key = TRY(crypto::derive_password_key(util::byte_view(password), salt));
    // Wipes the key on every way out of the function, including the early returns inside TRY.
    crypto::WipeOnExit guard(key);
    auto verifier = TRY(crypto::encrypt_bytes(key, util::byte_view(kVerifierText)));

    // Nothing is written until the key and the verifier exist, so a failure before this point
    // leaves the settings untouched. If only the salt gets written, the vault still reads as
    // NotSet. The key enters the slot last, after the record is complete.
    TRY(database::app_config::set_value(db, crypto::kVaultSaltKey, crypto::base64_encode(salt)));
    TRY(database::app_config::set_value(db, crypto::kVaultVerifierKey,
                                        crypto::base64_encode(verifier)));
    TRY(crypto::store_vault_key(slot, key));
    return {};
}

Result<void> unlock_vault(database::DbHandle& db, state::VaultKeySlot& slot,
                          std::string_view password) {
    auto salt_text = TRY(database::app_config::get_value(db, crypto::kVaultSaltKey));
    if (!salt_text) return fail(AppError::custom("vault 尚未初始化，请先 setup"));
    auto verifier_text = TRY(database::app_config::get_value(db, crypto::kVaultVerifierKey));
    if (!verifier_text) return fail(AppError::custom("vault 损坏：缺少 verifier"));

    auto salt = crypto::base64_decode(*salt_text);
    if (!salt) return fail(AppError::custom(fmt::format("vault salt 解析失败: {}", salt.error())));
    auto verifier = crypto::base64_decode(*verifier_text);
    if (!verifier) {
        return fail(AppError::custom(fmt::format("vault verifier 解析失败: {}", verifier.error())));
    }

    crypto::Key key = TRY(crypto::derive_password_key(util::byte_view(password), *salt));
    crypto::WipeOnExit guard(key);
    auto opened = crypto::decrypt_with_key(key, *verifier);
    // A wrong password gives a different key, which cannot open the verifier. Any other failure to
    // open it, such as damaged data, is reported in the same way.
    if (!opened) return fail(AppError::custom("主密码错误"));
    // Opening is not enough: the content must also equal the fixed text before the key may enter
    // the slot.
    if (!std::ranges::equal(*opened, util::byte_view(kVerifierText))) {
        return fail(AppError::custom("主密码错误（verifier 不匹配）"));
    }
    TRY(crypto::store_vault_key(slot, key));
    return {};
}

namespace {

CommandResult vault_status(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto state = TRY(read_vault_state(*st->db, st->vault_key));
    return Json(vault_state_text(state));
}

CommandResult vault_lock(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    TRY(crypto::clear_vault_key(st->vault_key));
    return Json(nullptr);
}

CommandResult vault_setup(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto password = TRY(arg_text(inv, "password"));
    // The result is kept and not passed through TRY, so the password is wiped on failure too.
    // vault_unlock keeps the same order.
    auto done = setup_vault(*st->db, st->vault_key, password);
    wipe_text(password);
    if (!done) return std::unexpected(CommandError(done.error()));
    return Json(nullptr);
}

CommandResult vault_unlock(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto password = TRY(arg_text(inv, "password"));
    auto done = unlock_vault(*st->db, st->vault_key, password);
    wipe_text(password);
    if (!done) return std::unexpected(CommandError(done.error()));
    return Json(nullptr);
}

}  // namespace

}  // namespace velmora::commands::vault

namespace velmora::commands {

// Setting up and unlocking derive a key, which is slow, and are Async; the state query and locking
// are Sync.
void register_vault_commands(std::vector<CommandEntry>& table) {
    table.push_back({"vault_status", Mode::Sync, &vault::vault_status});
    table.push_back({"vault_setup", Mode::Async, &vault::vault_setup});
    table.push_back({"vault_unlock", Mode::Async, &vault::vault_unlock});
    table.push_back({"vault_lock", Mode::Sync, &vault::vault_lock});
}

}  // namespace velmora::commands
