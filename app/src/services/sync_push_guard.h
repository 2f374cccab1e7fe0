// The guard of a snapshot push against overwriting the server's backup with
// a data directory that lost its notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"

namespace velmora::services::sync {

inline constexpr std::string_view kLastPushNotesKey = "sync.v0_last_push_notes";

// The refusal text, or none: no live notes ("本机没有任何笔记"), or a last
// count of 10 or more that is more than twice the current one
// ("本机笔记数（{}）比上次推送（{}）少了一半以上").
std::optional<std::string> check_push_safety(std::uint64_t current,
                                             std::optional<std::uint64_t> last);

// The two inputs as stored: the live notes (a failed count is 0) and
// "sync.v0_last_push_notes" read as an unsigned decimal (optional "+").
std::uint64_t live_note_count(database::DbHandle& db);
std::optional<std::uint64_t> last_pushed_count(database::DbHandle& db);

// An unsigned decimal number with an optional leading "+" (the stored counts and intervals).
std::optional<std::uint64_t> parse_stored_count(std::string_view text);

}  // namespace velmora::services::sync
