// The vault key slot and the sealing of bytes with the held key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/vault.h"
#include "database/app_config.h"
#include "db_fixture.h"
#include "state/app_state.h"

namespace crypto = velmora::crypto;
using velmora::state::VaultKeySlot;

namespace {

crypto::Key key_of(std::uint8_t fill) {
    crypto::Key k;
    k.fill(fill);
    return k;
}

// Whether the key's bytes still lie anywhere in the slot's own memory.
bool slot_memory_holds(const VaultKeySlot& slot, const crypto::Key& key) {
    unsigned char raw[sizeof slot.key];
    std::memcpy(raw, static_cast<const void*>(&slot.key), sizeof raw);
    return std::search(std::begin(raw), std::end(raw), key.begin(), key.end()) != std::end(raw);
}

TEST(VaultSlot, SealsAndOpensOnlyWithAHeldKey) {
    VaultKeySlot slot;
    const crypto::Bytes plain = {'n', 'o', 't', 'e'};
    for (auto r :
         {crypto::encrypt_with_vault_key(slot, plain), crypto::vault_decrypt(slot, plain)}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "vault 未解锁");
    }
    EXPECT_FALSE(crypto::vault_key_present(slot).value());

    ASSERT_TRUE(crypto::store_vault_key(slot, key_of(0x41)));
    EXPECT_TRUE(crypto::vault_key_present(slot).value());
    auto blob = crypto::encrypt_with_vault_key(slot, plain).value();
    EXPECT_EQ(blob.size(), 12 + plain.size() + 16);
    EXPECT_EQ(crypto::vault_decrypt(slot, blob).value(), plain);
    EXPECT_EQ(crypto::decrypt_with_key(key_of(0x41), blob).value(), plain);

    // Failures of the cipher pass through.
    EXPECT_EQ(crypto::vault_decrypt(slot, crypto::Bytes(27, 0)).error().display(),
              "密文过短，可能已损坏");
    ASSERT_TRUE(crypto::store_vault_key(slot, key_of(0x42)));
    EXPECT_EQ(crypto::vault_decrypt(slot, blob).error().display(),
              "解密失败：密码错误或数据已损坏");

    ASSERT_TRUE(crypto::clear_vault_key(slot));
    EXPECT_FALSE(slot.key.has_value());
    EXPECT_EQ(crypto::vault_decrypt(slot, blob).error().display(), "vault 未解锁");
    ASSERT_TRUE(crypto::clear_vault_key(slot)) << "clearing an empty slot succeeds";
}

TEST(VaultSlot, KeysAreZeroedBeforeTheyLeaveTheSlot) {
    VaultKeySlot slot;
    ASSERT_TRUE(crypto::store_vault_key(slot, key_of(0x5a)));
    ASSERT_TRUE(slot_memory_holds(slot, key_of(0x5a)));
    ASSERT_TRUE(crypto::clear_vault_key(slot));
    EXPECT_FALSE(slot_memory_holds(slot, key_of(0x5a)));
}

TEST(VaultSlot, PoisonedSlotAnswersTheLockTexts) {
    VaultKeySlot slot;
    ASSERT_TRUE(crypto::store_vault_key(slot, key_of(1)));
    slot.poisoned = true;
    const std::string read = "vault 状态读取失败: poisoned lock: another task failed inside";
    const std::string write = "vault 状态写入失败: poisoned lock: another task failed inside";
    EXPECT_EQ(crypto::vault_key_present(slot).error().display(), read);
    EXPECT_EQ(crypto::vault_decrypt(slot, crypto::Bytes(40, 0)).error().display(), read);
    EXPECT_EQ(crypto::encrypt_with_vault_key(slot, {}).error().display(), read);
    EXPECT_EQ(crypto::store_vault_key(slot, key_of(2)).error().display(), write);
    EXPECT_EQ(crypto::clear_vault_key(slot).error().display(), write);
}

class VaultRecord : public test_support::DbTest {};

TEST_F(VaultRecord, GivesThePairOnlyWhenBothAreThereAndNotEmpty) {
    namespace cfg = velmora::database::app_config;
    EXPECT_FALSE(crypto::read_vault_record(*db_).value().has_value());
    ASSERT_TRUE(cfg::set_value(*db_, "vault.salt", "c2FsdA=="));
    EXPECT_FALSE(crypto::read_vault_record(*db_).value().has_value());
    ASSERT_TRUE(cfg::set_value(*db_, "vault.verifier", ""));
    EXPECT_FALSE(crypto::read_vault_record(*db_).value().has_value());
    ASSERT_TRUE(cfg::set_value(*db_, "vault.verifier", "dmVy"));
    auto pair = crypto::read_vault_record(*db_).value();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->first, "c2FsdA==");
    EXPECT_EQ(pair->second, "dmVy");
    ASSERT_TRUE(cfg::set_value(*db_, "vault.salt", ""));
    EXPECT_FALSE(crypto::read_vault_record(*db_).value().has_value());

    poison();
    EXPECT_EQ(crypto::read_vault_record(*db_).error().display(),
              "poisoned lock: another task failed inside");
}

}  // namespace
