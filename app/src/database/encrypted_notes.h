// The sealed text of an encrypted note, as stored in encrypted_blob.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/crypto.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::database::notes {

// The blob of a live encrypted note; none when no such note exists or its
// blob is null.
Result<std::optional<crypto::Bytes>> get_encrypted_blob(DbHandle& db, std::int64_t id);

}  // namespace velmora::database::notes
