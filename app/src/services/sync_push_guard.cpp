/*
 * Decides whether a push may go ahead, comparing the live note count with the one stored after the
 * last push. A failed count reads as 0 and so refuses, while a missing or unparsable last count
 * only skips the comparison.
 */
#include "services/sync_push_guard.h"

#include <fmt/format.h>

#include <charconv>

#include "database/app_config.h"
#include "database/notes.h"

namespace velmora::services::sync {

std::optional<std::uint64_t> parse_stored_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text is refused: "12x" stops before the end.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> check_push_safety(std::uint64_t current,
                                             std::optional<std::uint64_t> last) {
    if (current == 0) return std::string("本机没有任何笔记");
    // With a last count of 20, 10 passes (10 > 10 is false) and 9 is refused (11 > 9). Testing
    // current < *last first keeps the unsigned subtraction from wrapping.
    if (last && *last >= 10 && current<*last&& * last - current> current)
        return fmt::format("本机笔记数（{}）比上次推送（{}）少了一半以上", current, *last);
    return std::nullopt;
}

std::uint64_t live_note_count(database::DbHandle& db) {
    auto count = database::notes::count_live_notes(db);
    return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

std::optional<std::uint64_t> last_pushed_count(database::DbHandle& db) {
    auto stored = database::app_config::get_value(db, kLastPushNotesKey);
    if (!stored || !*stored) return std::nullopt;
    return parse_stored_count(**stored);
}

}  // namespace velmora::services::sync
