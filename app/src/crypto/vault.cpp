/*
 * Seals and opens data with the vault key held in a shared slot, and puts that key in or takes it
 * out. Functions that only use the key take the slot's shared lock and can run side by side;
 * store_vault_key and clear_vault_key take it exclusively. Once locked, each checks the poisoned
 * mark first and then, where it needs one, the key. Sealed texts are a layer on top: a marker and
 * base64 around the blobs of encrypt_with_vault_key and vault_decrypt.
 */
#include "crypto/vault.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "crypto/wipe.h"
#include "database/app_config.h"
#include "vl_core/locked.h"
#include "vl_core/utf8.h"

namespace velmora::crypto {

namespace {

// Holds the slot's lock; a scope left by an exception marks the slot
// poisoned, since whatever it was doing with the key may be half done.
template <class Lock>
class SlotHold {
  public:
    // Counting the exceptions already in flight keeps a hold made during unwinding from poisoning
    // the slot: entered at 1 and left at 1 is no new failure. Errors returned as a Result do not
    // count either.
    explicit SlotHold(const state::VaultKeySlot& slot)
        : lock_(slot.mutex), slot_(slot), uncaught_(std::uncaught_exceptions()) {}
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() {
        // This body runs before lock_ is destroyed, so the mark is set while the lock is still
        // held.
        if (std::uncaught_exceptions() > uncaught_) slot_.poisoned.store(true);
    }

  private:
    Lock lock_;
    const state::VaultKeySlot& slot_;
    int uncaught_;
};

using ReadHold = SlotHold<std::shared_lock<std::shared_mutex>>;
using WriteHold = SlotHold<std::unique_lock<std::shared_mutex>>;

AppError read_failed() {
    return AppError::custom(fmt::format("vault 状态读取失败: {}", vl_core::LockPoisoned::text));
}

AppError write_failed() {
    return AppError::custom(fmt::format("vault 状态写入失败: {}", vl_core::LockPoisoned::text));
}

AppError not_unlocked() {
    return AppError::custom("vault 未解锁");
}

// Zeroes the held key and empties the slot; the caller holds the write lock.
void drop_key(state::VaultKeySlot& slot) {
    // reset alone would leave the key bytes standing in the slot's memory.
    if (slot.key) wipe(*slot.key);
    slot.key.reset();
}

}  // namespace

Result<Bytes> vault_decrypt(const state::VaultKeySlot& slot, std::span<const std::uint8_t> blob) {
    // The lock stays held through the decryption, so no writer can wipe the key while it is in
    // use.
    ReadHold hold(slot);
    if (slot.poisoned.load()) return fail(read_failed());
    if (!slot.key) return fail(not_unlocked());
    return decrypt_with_key(*slot.key, blob);
}

Result<Bytes> encrypt_with_vault_key(const state::VaultKeySlot& slot,
                                     std::span<const std::uint8_t> plaintext) {
    ReadHold hold(slot);
    if (slot.poisoned.load()) return fail(read_failed());
    if (!slot.key) return fail(not_unlocked());
    return encrypt_bytes(*slot.key, plaintext);
}

// Takes the buffer by value so that it can zero it on both returns; a caller should move its bytes
// in, or its own copy remains.
Result<std::string> text_from_opened(Bytes plain) {
    std::string_view bytes(reinterpret_cast<const char*>(plain.data()), plain.size());
    std::size_t bad = vl_core::utf8::first_invalid(bytes);
    // first_invalid gives the size when all bytes are valid. For the bytes 61 62 FF it gives 2,
    // not 3, and the error names that position but none of the content.
    if (bad != plain.size()) {
        wipe(plain);
        return fail(AppError::custom(
            fmt::format("密文解码为 UTF-8 失败: invalid UTF-8 sequence at byte {}", bad)));
    }
    std::string text(bytes);
    wipe(plain);
    return text;
}

bool has_vault_sealed_marker(std::string_view stored) {
    return stored.starts_with(kVaultSealedTextMarker);
}

// An empty text gets a sealed form too. Five bytes become a 33-byte blob (12 + 5 + 16), which is
// 44 base64 characters after the marker.
Result<std::string> seal_text_with_vault_key(const state::VaultKeySlot& slot,
                                             std::string_view text) {
    auto sealed = TRY(encrypt_with_vault_key(
        slot, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return fmt::format("{}{}", kVaultSealedTextMarker, base64_encode(sealed));
}

Result<Bytes> open_vault_sealed_text(const state::VaultKeySlot& slot, std::string_view stored) {
    if (!has_vault_sealed_marker(stored)) {
        return fail(AppError::custom("密文 base64 解析失败: the sealed-text marker is missing"));
    }
    // The marker check above makes this substr valid. Damaged base64 fails here, before the slot
    // is locked.
    auto blob = base64_decode(stored.substr(kVaultSealedTextMarker.size()));
    if (!blob) return fail(AppError::custom(fmt::format("密文 base64 解析失败: {}", blob.error())));
    return vault_decrypt(slot, *blob);
}

Result<std::optional<std::pair<std::string, std::string>>> read_vault_record(
    database::DbHandle& db) {
    using Record = std::optional<std::pair<std::string, std::string>>;
    auto salt = TRY(database::app_config::get_value(db, kVaultSaltKey));
    auto verifier = TRY(database::app_config::get_value(db, kVaultVerifierKey));
    // Half a record counts as none and gives an empty optional, whereas a failed read is an error.
    if (!salt || !verifier || salt->empty() || verifier->empty()) return Record{};
    return Record{std::pair{std::move(*salt), std::move(*verifier)}};
}

Result<bool> vault_key_present(const state::VaultKeySlot& slot) {
    ReadHold hold(slot);
    if (slot.poisoned.load()) return fail(read_failed());
    // An empty slot is an answer here, not the error it is for sealing and opening.
    return slot.key.has_value();
}

Result<void> store_vault_key(state::VaultKeySlot& slot, const Key& key) {
    WriteHold hold(slot);
    if (slot.poisoned.load()) return fail(write_failed());
    // The old key is wiped before the new one is copied in, so key must not refer to the slot's
    // own key. The caller's copy stays the caller's to wipe.
    drop_key(slot);
    slot.key = key;
    return {};
}

Result<void> clear_vault_key(state::VaultKeySlot& slot) {
    WriteHold hold(slot);
    if (slot.poisoned.load()) return fail(write_failed());
    drop_key(slot);
    return {};
}

}  // namespace velmora::crypto
