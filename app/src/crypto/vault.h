// The vault key slot and the sealing of note texts and images with the held
// vault key. The key lives only in the slot of the application state while
// the vault is unlocked; every key that leaves the slot is zeroed first.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/crypto.h"
#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::crypto {

// The two settings rows that make up the vault record.
inline constexpr std::string_view kVaultSaltKey = "vault.salt";
inline constexpr std::string_view kVaultVerifierKey = "vault.verifier";

// Opens a blob sealed with the held key (under the slot's read lock); fails
// with "vault 未解锁" while no key is held.
Result<Bytes> vault_decrypt(const state::VaultKeySlot& slot, std::span<const std::uint8_t> blob);

// Seals bytes with the held key; fails with "vault 未解锁" while no key is held.
Result<Bytes> encrypt_with_vault_key(const state::VaultKeySlot& slot,
                                     std::span<const std::uint8_t> plaintext);

// Opened bytes as text; bytes that are not UTF-8 are wiped and fail with
// "密文解码为 UTF-8 失败: {}".
Result<std::string> text_from_opened(Bytes plain);

// ---- sealed texts -------------------------------------------------------------
// A text kept under the vault key in a TEXT column (the earlier versions of
// an encrypted note, its pre-Markdown copy): the marker, then standard
// base64 of nonce, ciphertext and tag. The marker keeps anything that does
// not open the value from taking it for note text.
inline constexpr std::string_view kVaultSealedTextMarker = "vl-vault-sealed:v1:";

// True when the stored text starts with the marker.
bool has_vault_sealed_marker(std::string_view stored);

// The sealed form of `text`; fails with "vault 未解锁" while no key is held.
Result<std::string> seal_text_with_vault_key(const state::VaultKeySlot& slot,
                                             std::string_view text);

// The bytes a sealed form holds, exactly as they were sealed: the vault's
// errors, or "密文 base64 解析失败: {}" for a damaged form.
Result<Bytes> open_vault_sealed_text(const state::VaultKeySlot& slot, std::string_view stored);

// The salt and verifier texts, when both exist and neither is empty.
Result<std::optional<std::pair<std::string, std::string>>> read_vault_record(
    database::DbHandle& db);

// ---- the slot itself (vault commands) ---------------------------------------
// A slot whose lock holder failed inside answers "vault 状态读取失败: {}" on
// reads and "vault 状态写入失败: {}" on writes.

// True while a key is held.
Result<bool> vault_key_present(const state::VaultKeySlot& slot);

// Puts `key` into the slot, zeroing the key it held before.
Result<void> store_vault_key(state::VaultKeySlot& slot, const Key& key);

// Zeroes the held key, if any, and leaves the slot empty.
Result<void> clear_vault_key(state::VaultKeySlot& slot);

}  // namespace velmora::crypto
