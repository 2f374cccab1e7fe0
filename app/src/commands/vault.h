// The vault commands: set up a master password, unlock and lock the vault,
// and report its state. The master password is never stored; the settings
// table keeps only the salt and a verifier sealed with the derived key.
#pragma once

#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::commands::vault {

enum class VaultState { NotSet, Locked, Unlocked };

// "notset", "locked" or "unlocked", as the UI receives it.
std::string_view vault_state_text(VaultState state);

// NotSet while vault.salt or vault.verifier is missing; otherwise Locked or
// Unlocked by whether the slot holds a key.
Result<VaultState> read_vault_state(database::DbHandle& db, const state::VaultKeySlot& slot);

// Creates the vault record for `password` and leaves the vault unlocked.
Result<void> setup_vault(database::DbHandle& db, state::VaultKeySlot& slot,
                         std::string_view password);

// Checks `password` against the stored verifier and puts its key into the
// slot; a wrong password leaves the slot as it was.
Result<void> unlock_vault(database::DbHandle& db, state::VaultKeySlot& slot,
                          std::string_view password);

}  // namespace velmora::commands::vault
