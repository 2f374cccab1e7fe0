/*
 * Joins note bodies into one HTML text and uses that to fold daily notes sharing a date into one
 * note. A query lists the affected rows sorted by date, merge_same_day_dailies cuts them into
 * runs, and merge_group loads and merges each run. The connection guard is held only for the
 * query, so every note is read afresh before it is merged.
 */
#include "services/daily_import.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "database/notes.h"
#include "util/markup_escape.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::daily_import {

namespace {

struct DuplicateRow {
    std::string daily_date;
    std::int64_t id = 0;
};

// Every live daily note whose date is shared with another live daily note,
// grouped by date in the order that picks each group's kept note first.
Result<std::vector<DuplicateRow>> duplicate_daily_rows(database::DbHandle& db) {
    auto conn = TRY(database::lock_conn(db));
    // Sorting by date first puts each group in one unbroken run, which merge_same_day_dailies
    // relies on. A missing stable_uuid sorts as empty text, ahead of the others.
    auto rows = TRY(conn->query_rows<std::string, std::int64_t, std::string>(
        "SELECT daily_date, id, COALESCE(stable_uuid, '') FROM notes "
        "WHERE is_daily = 1 AND is_deleted = 0 AND daily_date IN ("
        "SELECT daily_date FROM notes WHERE is_daily = 1 AND is_deleted = 0 "
        "AND daily_date IS NOT NULL GROUP BY daily_date HAVING COUNT(*) > 1) "
        "ORDER BY daily_date, COALESCE(stable_uuid, ''), id"));
    std::vector<DuplicateRow> out;
    out.reserve(rows.size());
    for (auto& [date, id, uuid] : rows) out.push_back({std::move(date), id});
    return out;
}

// Notes whose text must not be moved into or out of another note.
bool kept_out_of_merge(const database::notes::Note& note) {
    return note.is_hidden || note.note_type == "whiteboard";
}

// One date's group; the number of notes it moved to the trash.
Result<std::size_t> merge_group(database::DbHandle& db, const std::string& date,
                                std::span<const DuplicateRow> rows) {
    std::vector<database::notes::Note> notes;
    for (const DuplicateRow& row : rows) {
        auto note = TRY(database::notes::get_note(db, row.id));
        // A note that can no longer be read is dropped, so the group's size has to be checked
        // again below.
        if (note) notes.push_back(std::move(*note));
    }
    if (notes.size() < 2) return 0;
    // Runs before the filter below, so an encrypted note that is also hidden still stops the whole
    // group.
    for (const auto& note : notes)
        if (note.is_encrypted) return 0;
    std::erase_if(notes, kept_out_of_merge);
    if (notes.size() < 2) return 0;

    // Chosen after the filter: if the first row was hidden, the next remaining note is kept
    // instead.
    const database::notes::Note& keeper = notes.front();
    const std::string_view keeper_title = vl_core::trim_white_space(keeper.title);
    std::string joined = keeper.content;
    for (std::size_t i = 1; i < notes.size(); ++i) {
        const database::notes::Note& other = notes[i];
        std::string_view trimmed = vl_core::trim_white_space(other.content);
        // Text the result already contains is not added again, but its note is still trashed
        // below. With "<p>a</p><p>b</p>" kept, a note holding "<p>a</p>" adds nothing.
        if (trimmed.empty() || joined.find(trimmed) != std::string::npos) continue;
        std::string_view heading = vl_core::trim_white_space(other.title) == keeper_title
                                       ? kOtherDeviceHeading
                                       : std::string_view(other.title);
        // The first part views `joined` itself; the join builds a separate string, so that view is
        // read before the assignment replaces it.
        const BodyPart parts[] = {{"", joined}, {heading, other.content}};
        joined = join_bodies_html(parts, false);
    }
    // Written before anything is trashed, and skipped when no text was added.
    if (joined != keeper.content) TRY(database::notes::update_note_content(db, keeper.id, joined));

    std::size_t trashed = 0;
    // A note that was not moved is just left uncounted, and the loop goes on.
    for (std::size_t i = 1; i < notes.size(); ++i)
        if (TRY(database::notes::soft_delete_note(db, notes[i].id))) ++trashed;
    vl_core::log::info(kLogTarget, "[daily] {} 有 {} 篇日记，已合并进 note#{}", date, notes.size(),
                       keeper.id);
    return trashed;
}

}  // namespace

std::string join_bodies_html(std::span<const BodyPart> parts, bool heading_first) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view heading = vl_core::trim_white_space(parts[i].heading);
        // Parts ("", "x") and ("T", "y") without `heading_first` give "x<p></p><h2>T</h2>y".
        if ((i > 0 || heading_first) && !heading.empty()) {
            out += "<h2>";
            util::append_markup_escaped(out, heading);
            out += "</h2>";
        }
        out += parts[i].body;
        if (i + 1 < parts.size()) out += "<p></p>";
    }
    return out;
}

Result<std::size_t> merge_same_day_dailies(database::DbHandle& db) {
    std::vector<DuplicateRow> rows = TRY(duplicate_daily_rows(db));
    std::size_t trashed = 0;
    for (std::size_t start = 0; start < rows.size();) {
        // Moves `end` past the last row of the same date, so [start, end) is one group and the
        // next begins at `end`.
        std::size_t end = start + 1;
        while (end < rows.size() && rows[end].daily_date == rows[start].daily_date) ++end;
        std::span<const DuplicateRow> group(rows.data() + start, end - start);
        trashed += TRY(merge_group(db, rows[start].daily_date, group));
        start = end;
    }
    return trashed;
}

}  // namespace velmora::services::daily_import
