// Recognising the day a folder or title names, and the row steps of the
// daily conversion (mark, detach from folders, remove emptied folders).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "database/in_list.h"
#include "database/notes.h"
#include "services/daily_import.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::daily_import {

namespace {

// A cursor over the code points of a name.
class Cursor {
  public:
    // The cursor keeps a view and copies nothing, so the text must outlive it.
    explicit Cursor(std::u32string_view text) : text_(text) {}
    bool at_end() const { return pos_ == text_.size(); }
    // Gives 0 at the end instead of reading past the view. A zero code point in the name would
    // look the same, so loops and take_any test at_end() first.
    char32_t peek() const { return at_end() ? 0 : text_[pos_]; }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    void advance() { ++pos_; }
    void skip_space() {
        while (!at_end() && vl_core::is_white_space(peek())) ++pos_;
    }
    bool take_any(std::u32string_view set) {
        if (at_end() || set.find(peek()) == std::u32string_view::npos) return false;
        ++pos_;
        return true;
    }
    // Up to `most` ASCII digits (at least one) as a number.
    std::optional<std::uint64_t> digits(std::size_t most) {
        std::uint64_t value = 0;
        std::size_t n = 0;
        // Stops after `most` digits without looking at what follows: digits(2) on "123" returns 12
        // and leaves "3" for the caller to refuse. Full-width digits are outside the range and end
        // the run.
        while (n < most && !at_end() && peek() >= U'0' && peek() <= U'9') {
            value = value * 10 + (peek() - U'0');
            ++pos_;
            ++n;
        }
        if (n == 0) return std::nullopt;
        return value;
    }
    std::u32string_view rest() const { return text_.substr(pos_); }

  private:
    std::u32string_view text_;
    std::size_t pos_ = 0;
};

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

std::optional<std::string> make_day(std::int64_t year, std::uint64_t month, std::uint64_t day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup: month 0 or 13 would index outside kDays.
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
    // For February 2024 this is 28 + 1 = 29, so the 29th passes; for 2023 it is 28 and the same
    // day yields none.
    std::uint64_t last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > last) return std::nullopt;
    // Zero padding gives the days one fixed width, so that comparing the texts also compares the
    // dates.
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// What may begin the free text after the day: white space, -, _, ·, (, （.
bool starts_tail(char32_t c) {
    return vl_core::is_white_space(c) || c == U'-' || c == U'_' || c == U'\u00B7' || c == U'(' ||
           c == U'\uFF08';
}

// End of the name, or a tail character followed by anything but a line break.
bool tail_matches(std::u32string_view rest) {
    // An empty rest must be handled first, since front() on an empty view is undefined.
    if (rest.empty()) return true;
    return starts_tail(rest.front()) && rest.substr(1).find(U'\n') == std::u32string_view::npos;
}

// After the day digits: white space, an optional 日, then the tail. The
// white space may also be the tail's first character, so every split of the
// leading white space is tried.
bool after_day_matches(std::u32string_view rest) {
    std::size_t spaces = 0;
    while (spaces < rest.size() && vl_core::is_white_space(rest[spaces])) ++spaces;
    // For "日 trip" the character is taken and " trip" is a valid tail. For "日记" neither test
    // holds, because "记" cannot begin a tail. The split matters with line breaks: in a space, a
    // line break and "-x", the first split fails on the line break, while the second takes that
    // break as the tail's first character.
    for (std::size_t k = 0; k <= spaces; ++k) {
        std::u32string_view r = rest.substr(k);
        if (!r.empty() && r.front() == U'日' && tail_matches(r.substr(1))) return true;
        if (tail_matches(r)) return true;
    }
    return false;
}

// Reads year, separator, month, separator, day, with white space allowed around the separators.
// The two separators need not agree: "2024-3/5" and "2024年3月5日 trip" both give "2024-03-05".
std::optional<std::string> separated_form(std::u32string_view name) {
    Cursor c(name);
    std::size_t start = c.pos();
    auto year = c.digits(4);
    // digits(4) also accepts fewer digits, so the distance moved is checked: "24-3-5" ends here.
    // With five digits, the fifth is left over and fails the separator test below.
    if (!year || c.pos() - start != 4) return std::nullopt;
    c.skip_space();
    if (!c.take_any(U"-_./年")) return std::nullopt;
    c.skip_space();
    auto month = c.digits(2);
    if (!month) return std::nullopt;
    c.skip_space();
    if (!c.take_any(U"-_./月")) return std::nullopt;
    c.skip_space();
    auto day = c.digits(2);
    // The rest is tested because digits(2) may stop inside a longer number: "2024-3-123" reads day
    // 12, and the left-over "3" refuses the name.
    if (!day || !after_day_matches(c.rest())) return std::nullopt;
    return make_day(static_cast<std::int64_t>(*year), *month, *day);
}

// Splits at slashes, trims each piece and drops the empty ones, so "/a// b /" gives "a" and "b".
// The parts are views into `path`, which must stay alive while they are used.
std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = vl_core::trim_white_space(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Bounds the parameters of one statement, since SQLite limits how many it accepts: 1200 ids run as
// 500, 500 and 200.
constexpr std::size_t kChunk = 500;

}  // namespace

std::optional<std::string> date_regexes(std::string_view raw) {
    std::string_view name = vl_core::trim_white_space(raw);
    if (name.empty()) return std::nullopt;
    if (name.size() == 8 &&
        std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        // Reads plain digits by position: "20240305" splits into 2024, 03 and 05. It relies on the
        // check above that the name holds eight ASCII digits.
        auto number = [&](std::size_t at, std::size_t len) {
            std::uint64_t v = 0;
            for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (name[i] - '0');
            return v;
        };
        return make_day(static_cast<std::int64_t>(number(0, 4)), number(4, 2), number(6, 2));
    }
    return separated_form(vl_core::utf8::decode(name));
}

// Tries the parts from the last one backwards, so the innermost day wins: in
// "2023-01-01/2024-03-05/notes" the result is "2024-03-05".
std::optional<std::string> parse_date_from_name(std::string_view path) {
    const auto parts = path_parts(path);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (auto day = date_regexes(*it)) return day;
    }
    // Reached when no single part names a day. The last three parts are joined, so
    // "Journal/2024/3/5 trip" becomes "2024-3-5 trip" and gives "2024-03-05". Deeper windows are
    // not tried: "2024/03/05/x" joins to "03-05-x" and yields none.
    if (parts.size() > 2) {
        const std::size_t n = parts.size();
        return date_regexes(fmt::format("{}-{}-{}", parts[n - 3], parts[n - 2], parts[n - 1]));
    }
    return std::nullopt;
}

Result<void> mark_note_daily(database::DbHandle& db, std::int64_t note_id, std::string_view day) {
    auto guard = TRY(database::lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_daily = 1, daily_date = ?1, "
                       "updated_at = datetime('now','localtime') WHERE id = ?2 AND is_deleted = 0",
                       day, note_id));
    // No changed row means that the id is unknown or the note is marked deleted; both are reported
    // as not found.
    if (changed == 0) return std::unexpected(database::notes::note_not_found(note_id));
    return {};
}

Result<std::vector<std::int64_t>> detach_notes_from_date_folders(
    database::DbHandle& db, std::span<const std::int64_t> ids) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto tx = TRY(vl_core::sql::Savepoint::begin(conn, "daily_detach"));
    // DISTINCT works within one chunk only; the set also removes repeats between chunks and puts
    // the result in ascending order.
    std::set<std::int64_t> folders;
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, ids.size() - start);
        const std::string marks = database::in_list_markers(n);
        auto select = TRY(conn.prepare(fmt::format(
            "SELECT DISTINCT folder_id FROM notes WHERE id IN ({}) AND folder_id IS NOT NULL",
            marks)));
        auto update = TRY(
            conn.prepare(fmt::format("UPDATE notes SET folder_id = NULL WHERE id IN ({})", marks)));
        // SQLite numbers parameters from 1, hence i + 1. Both statements take the same ids in the
        // same places.
        for (std::size_t i = 0; i < n; ++i) {
            TRY(select.bind(static_cast<int>(i + 1), ids[start + i]));
            TRY(update.bind(static_cast<int>(i + 1), ids[start + i]));
        }
        while (TRY(select.step())) folders.insert(TRY(select.get<std::int64_t>(0)));
        // Must follow the reading of the select: once folder_id is NULL, the folders the notes
        // came from can no longer be found.
        TRY(update.execute());
    }
    TRY(tx.commit());
    return std::vector<std::int64_t>(folders.begin(), folders.end());
}

// Judges the folders one by one in the given order and does not climb to parents. A parent listed
// before its only child still counts as busy, so the child has to come first for both to go in one
// call.
Result<std::size_t> remove_folder_if_empty(database::DbHandle& db,
                                           std::span<const std::int64_t> folder_ids) {
    if (folder_ids.empty()) return 0;
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto tx = TRY(vl_core::sql::Savepoint::begin(conn, "daily_remove_folders"));
    std::size_t removed = 0;
    for (std::int64_t id : folder_ids) {
        // A subfolder of any kind keeps the folder, but notes marked deleted do not.
        auto busy = TRY(conn.query_value<std::int64_t>(
            "SELECT EXISTS (SELECT 1 FROM folders WHERE parent_id = ?1) "
            "OR EXISTS (SELECT 1 FROM notes WHERE folder_id = ?1 AND is_deleted = 0)",
            id));
        if (busy) continue;
        // Adds the rows really deleted, so an unknown or repeated id counts as 0.
        removed +=
            static_cast<std::size_t>(TRY(conn.execute("DELETE FROM folders WHERE id = ?1", id)));
    }
    TRY(tx.commit());
    return removed;
}

}  // namespace velmora::services::daily_import
