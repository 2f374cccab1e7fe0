/*
 * Turns ordinary notes that lie in date-named folders into daily notes, in two stages with JSON
 * between them. The scan groups the notes by day into a plan, the JSON writers and readers carry
 * that plan out to the caller and back, and the apply works through its three lists. Each day is
 * handled on its own and its failure is recorded as text, so later days still run. The ids of
 * converted notes are collected on the way, because the folder clean-up comes once, after all
 * days.
 */
#include "services/daily_convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "database/daily_notes.h"
#include "database/notes.h"
#include "services/daily_import.h"
#include "util/json_mismatch.h"
#include "util/json_null.h"
#include "vl_core/text.h"

namespace velmora::services::daily_convert {

namespace {

using RawJson = nlohmann::json;
// The error is a finished reason text, so TRY can hand it up through nested readers unchanged.
template <class T>
using Decoded = std::expected<T, std::string>;

// ---- argument readers -------------------------------------------------------

Decoded<std::string> decode_string(const RawJson& v) {
    if (!v.is_string()) return util::invalid_type(v, "a string");
    return v.get<std::string>();
}

// The unsigned test must come first, because nlohmann's is_number_integer() is also true for
// unsigned values and get<int64_t>() would then wrap a large one. 9223372036854775807 is accepted,
// 9223372036854775808 is refused with its value in the message. A float such as 1.0 matches
// neither test and is reported as a wrong type.
Decoded<std::int64_t> decode_i64(const RawJson& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return util::invalid_type(v, "i64");
}

// The first item that fails ends the reading, and its reason becomes the reason for the whole
// list. An empty array gives an empty list.
template <class T>
Decoded<std::vector<T>> decode_list(const RawJson& v, Decoded<T> (*item)(const RawJson&)) {
    if (!v.is_array()) return util::invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(TRY(item(e)));
    return out;
}

// The pointer leads into `object`, so it holds only while that value lives and is not changed.
// Callers check for an object first; otherwise a wrong type would be reported as a missing key.
const RawJson* find_key(const RawJson& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Only an absent key counts as missing. A key holding null is passed to `decode`, which refuses it
// as a wrong type.
template <class T>
Decoded<T> required(const RawJson& object, std::string_view key,
                    Decoded<T> (*decode)(const RawJson&)) {
    const RawJson* v = find_key(object, key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    return decode(*v);
}

// An absent key and a null both give an empty optional, but a present value of the wrong type is
// still an error.
template <class T>
Decoded<std::optional<T>> optional(const RawJson& object, std::string_view key,
                                   Decoded<T> (*decode)(const RawJson&)) {
    const RawJson* v = find_key(object, key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    return std::optional<T>{TRY(decode(*v))};
}

Decoded<std::vector<std::int64_t>> decode_ids(const RawJson& v) {
    return decode_list<std::int64_t>(v, decode_i64);
}
Decoded<std::vector<std::string>> decode_texts(const RawJson& v) {
    return decode_list<std::string>(v, decode_string);
}

// Keys other than these four are ignored. The lengths of `noteIds` and `titles` are not compared
// here, so code that walks both lists has to bound its index by the shorter one.
Decoded<DailyCandidate> decode_candidate(const RawJson& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct DailyCandidate");
    DailyCandidate c;
    c.date = TRY(required<std::string>(v, "date", decode_string));
    c.note_ids = TRY(required<std::vector<std::int64_t>>(v, "noteIds", decode_ids));
    c.titles = TRY(required<std::vector<std::string>>(v, "titles", decode_texts));
    c.existing_daily_id = TRY(optional<std::int64_t>(v, "existingDailyId", decode_i64));
    return c;
}

Decoded<std::vector<DailyCandidate>> decode_candidates(const RawJson& v) {
    return decode_list<DailyCandidate>(v, decode_candidate);
}

// One of the listed texts; anything else is refused naming the choices.
template <class E>
Decoded<E> decode_variant(const RawJson& v,
                          std::initializer_list<std::pair<const char*, E>> choices) {
    if (!v.is_string()) return util::invalid_type(v, "a string");
    const std::string text = v.get<std::string>();
    // Filled while searching, so when no choice matched it already lists them all, such as
    // "`skip`, `append`".
    std::string names;
    for (const auto& [name, value] : choices) {
        if (text == name) return value;
        names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, names));
}

// ---- the scan ---------------------------------------------------------------

struct NoteInFolder {
    std::int64_t id = 0;
    std::string title;
};

// The last "/"-separated part of a folder path, trimmed.
std::string_view folder_name_of(std::string_view path) {
    // "2024/Ideas" gives "Ideas"; a path without a slash is taken whole, and an empty path stays
    // empty.
    std::size_t slash = path.rfind('/');
    return vl_core::trim_white_space(slash == std::string_view::npos ? path
                                                                     : path.substr(slash + 1));
}

// ---- the apply --------------------------------------------------------------

// Notes whose text must not be copied into another note or be replaced by
// joined HTML: a hidden note would show in a visible one, an encrypted note
// holds only its placeholder, a whiteboard holds a scene.
bool kept_out_of_merge(const database::notes::Note& note) {
    return note.is_hidden || note.is_encrypted || note.note_type == "whiteboard";
}

AppError not_mergeable(std::int64_t id) {
    return AppError::custom(fmt::format("笔记 {} 是隐藏、加密或白板笔记，不参与合并", id));
}

// Loads every note before the caller writes anything, so one missing or excluded note fails the
// day while its notes are still unchanged. The result has the order of `ids`.
Result<std::vector<database::notes::Note>> read_candidates(database::DbHandle& db,
                                                           const std::vector<std::int64_t>& ids) {
    std::vector<database::notes::Note> notes;
    notes.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto note = TRY(database::notes::get_note(db, id));
        if (!note) return std::unexpected(database::notes::note_not_found(id));
        if (kept_out_of_merge(*note)) return std::unexpected(not_mergeable(id));
        notes.push_back(std::move(*note));
    }
    return notes;
}

// Moves the notes to the trash in order, stopping at the first that could
// not be moved; the number moved.
Result<std::int64_t> trash_in_order(database::DbHandle& db, std::span<const std::int64_t> ids) {
    std::int64_t trashed = 0;
    for (std::int64_t id : ids) {
        // A false answer is turned into an error here, so the caller receives a count only when
        // every note in the list was moved.
        if (!TRY(database::notes::soft_delete_note(db, id)))
            return std::unexpected(
                AppError::not_found(fmt::format("笔记 {} 不存在或已在回收站", id)));
        ++trashed;
    }
    return trashed;
}

// "merge": every note's (title, content) under its own heading into the
// first note, which becomes the daily note; the others go to the trash.
Result<std::int64_t> merge_day(database::DbHandle& db, const DailyCandidate& c) {
    // Needed before note_ids[0] and subspan(1) below, both of which are undefined for an empty
    // list.
    if (c.note_ids.empty()) return std::unexpected(AppError::custom("没有候选笔记"));
    auto notes = TRY(read_candidates(db, c.note_ids));
    // The parts are views into `notes`, which must therefore stay alive and unchanged until the
    // join has run.
    std::vector<daily_import::BodyPart> parts;
    for (const auto& n : notes) parts.push_back({n.title, n.content});
    // With true the first note gets its heading too: titles A and B with bodies a and b give
    // "<h2>A</h2>a<p></p><h2>B</h2>b".
    const std::string joined = daily_import::join_bodies_html(parts, true);
    // The joined text is stored before any source note goes to the trash, so a failed write leaves
    // the other notes where they are.
    TRY(database::notes::update_note_content(db, c.note_ids[0], joined));
    TRY(daily_import::mark_note_daily(db, c.note_ids[0], c.date));
    // The first id is left out because that note now holds the merged day; three candidates give a
    // count of 2.
    return TRY(trash_in_order(db, std::span(c.note_ids).subspan(1)));
}

// "keepFirst": the first note whose title names the day, else the first note.
Result<std::int64_t> keep_first_day(database::DbHandle& db, const DailyCandidate& c) {
    if (c.note_ids.empty()) return std::unexpected(AppError::custom("没有候选笔记"));
    // Stays 0 when no title names the day, which makes the first note the fallback.
    std::size_t chosen = 0;
    // For 2024-05-01 and the titles "Plan" and "2024-05-01", the first yields no date and compares
    // unequal, so index 1 is chosen. The shorter of the two lengths bounds the loop, because a
    // plan read from JSON may carry lists of different size.
    for (std::size_t i = 0; i < std::min(c.titles.size(), c.note_ids.size()); ++i) {
        if (daily_import::date_from_name(c.titles[i]) == c.date) {
            chosen = i;
            break;
        }
    }
    // The day's other notes are not touched: they remain ordinary notes in their folder.
    TRY(daily_import::mark_note_daily(db, c.note_ids[chosen], c.date));
    return c.note_ids[chosen];
}

// "append": the notes, each under its heading, after the existing daily
// note's content; then the notes go to the trash. The number trashed.
Result<std::int64_t> append_day(database::DbHandle& db, const DailyCandidate& c) {
    if (!c.existing_daily_id) return std::unexpected(AppError::custom("缺少已有日记 id"));
    auto daily = TRY(database::notes::get_note(db, *c.existing_daily_id));
    if (!daily)
        return std::unexpected(
            AppError::not_found(fmt::format("日记 {} 不存在", *c.existing_daily_id)));
    // The hidden flag is not tested for the target, since its text stays in its own note and is
    // not shown anywhere new. The notes being appended do go through the full test in
    // read_candidates.
    if (daily->is_encrypted || daily->note_type == "whiteboard")
        return std::unexpected(not_mergeable(daily->id));
    auto notes = TRY(read_candidates(db, c.note_ids));
    // The existing content goes in as a first part without heading, so it opens the joined body
    // unchanged and the new notes follow it.
    std::vector<daily_import::BodyPart> parts{{"", daily->content}};
    for (const auto& n : notes) parts.push_back({n.title, n.content});
    TRY(database::notes::update_note_content(db, daily->id,
                                             daily_import::join_bodies_html(parts, false)));
    // The whole list is trashed, unlike in merge_day, because the text was kept in the existing
    // daily note and not in one of the candidates.
    return TRY(trash_in_order(db, c.note_ids));
}

}  // namespace

// The keys must match those decode_candidate reads, as the plan comes back through it.
// `existingDailyId` is written even when empty, as null, which the reader accepts as no id.
nlohmann::ordered_json to_json(const DailyCandidate& c) {
    nlohmann::ordered_json j;
    j["date"] = c.date;
    j["noteIds"] = c.note_ids;
    j["titles"] = c.titles;
    j["existingDailyId"] = c.existing_daily_id ? nlohmann::ordered_json(*c.existing_daily_id)
                                               : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const DailyConvertPlan& plan) {
    auto list = [](const std::vector<DailyCandidate>& candidates) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& c : candidates) out.push_back(to_json(c));
        return out;
    };
    nlohmann::ordered_json j;
    j["single"] = list(plan.single);
    j["multi"] = list(plan.multi);
    j["conflicts"] = list(plan.conflicts);
    j["skippedFolders"] = plan.skipped_folders;
    j["dateFrom"] = util::or_null(plan.date_from);
    j["dateTo"] = util::or_null(plan.date_to);
    return j;
}

nlohmann::ordered_json to_json(const DailyConvertResult& r) {
    nlohmann::ordered_json j;
    j["convertedDays"] = r.converted_days;
    j["mergedNotes"] = r.merged_notes;
    j["appendedDays"] = r.appended_days;
    j["skippedDays"] = r.skipped_days;
    j["foldersRemoved"] = r.folders_removed;
    j["errors"] = r.errors;
    return j;
}

// Fields are read in the order below and the first bad one decides the message. The three lists
// and `skippedFolders` must be present even when empty; only the two dates may be absent or null.
std::expected<DailyConvertPlan, std::string> plan_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct DailyConvertPlan");
    DailyConvertPlan plan;
    plan.single = TRY(required<std::vector<DailyCandidate>>(v, "single", decode_candidates));
    plan.multi = TRY(required<std::vector<DailyCandidate>>(v, "multi", decode_candidates));
    plan.conflicts = TRY(required<std::vector<DailyCandidate>>(v, "conflicts", decode_candidates));
    plan.skipped_folders =
        TRY(required<std::vector<std::string>>(v, "skippedFolders", decode_texts));
    plan.date_from = TRY(optional<std::string>(v, "dateFrom", decode_string));
    plan.date_to = TRY(optional<std::string>(v, "dateTo", decode_string));
    return plan;
}

std::expected<DailyConvertOptions, std::string> options_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct DailyConvertOptions");
    // Both keys are looked up before either value is decoded, so {"multiFile": "x"} is reported as
    // a missing `conflict` and not as an unknown variant.
    const RawJson* multi = find_key(v, "multiFile");
    if (multi == nullptr) return std::unexpected(std::string("missing field `multiFile`"));
    const RawJson* conflict = find_key(v, "conflict");
    if (conflict == nullptr) return std::unexpected(std::string("missing field `conflict`"));
    DailyConvertOptions options;
    options.multi_file = TRY(decode_variant<MultiFile>(*multi, {{"merge", MultiFile::Merge},
                                                                {"keepFirst", MultiFile::KeepFirst},
                                                                {"skip", MultiFile::Skip}}));
    options.conflict = TRY(decode_variant<Conflict>(
        *conflict, {{"skip", Conflict::Skip}, {"append", Conflict::Append}}));
    return options;
}

Result<DailyConvertPlan> scan_daily_convert(database::DbHandle& db) {
    // Declared outside the block so that the rows outlive the connection guard, which is released
    // before list_all_dailies is called with the same handle.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    {
        // UNION rather than UNION ALL: a damaged folder table must not make
        // the walk run forever while it holds the connection.
        auto guard = TRY(database::lock_conn(db));
        // Paths are built from the root folders down, so "05" under "2024" becomes "2024/05". The
        // LEFT JOIN keeps notes without a folder, and those whose folder no root leads to, with an
        // empty path.
        rows = TRY(guard->query_rows<std::int64_t, std::string, std::string>(
            "WITH RECURSIVE folder_path(id, path) AS ("
            "SELECT id, name FROM folders WHERE parent_id IS NULL "
            "UNION SELECT f.id, fp.path || '/' || f.name FROM folders f "
            "JOIN folder_path fp ON f.parent_id = fp.id) "
            "SELECT n.id, n.title, COALESCE(fp.path, '') FROM notes n "
            "LEFT JOIN folder_path fp ON n.folder_id = fp.id "
            "WHERE n.is_deleted = 0 AND n.is_daily = 0 ORDER BY n.id"));
    }

    std::unordered_map<std::string, std::vector<NoteInFolder>> by_day;
    std::vector<std::string> skipped;
    for (auto& [id, title, path] : rows) {
        // The whole path is examined, not just the last folder, so a note in 2024/05/01 is dated
        // although "01" alone names no day.
        if (auto day = daily_import::parse_date_from_name(path)) {
            by_day[*day].push_back({id, std::move(title)});
            continue;
        }
        std::string_view name = folder_name_of(path);
        // An empty name means the note has no folder to report. Only the last part is compared, so
        // "Work/Ideas" and "Home/Ideas" are listed once as "Ideas".
        if (!name.empty() && std::find(skipped.begin(), skipped.end(), name) == skipped.end())
            skipped.emplace_back(name);
    }

    std::unordered_map<std::string, std::int64_t> existing;
    // Holds one id per date; if the list names a date twice, the later entry replaces the earlier.
    for (const auto& entry : TRY(database::notes::list_all_dailies(db)))
        existing[entry.daily_date] = entry.id;

    // The map has no order, so the days are sorted separately. As "YYYY-MM-DD" text they sort by
    // calendar, which makes the first and last the plan's range.
    std::vector<std::string> days;
    days.reserve(by_day.size());
    for (const auto& [day, notes] : by_day) days.push_back(day);
    std::sort(days.begin(), days.end());

    DailyConvertPlan plan;
    // front() and back() need at least one day; without any, both dates stay empty and appear as
    // null in the JSON.
    if (!days.empty()) {
        plan.date_from = days.front();
        plan.date_to = days.back();
    }
    for (const std::string& day : days) {
        auto& notes = by_day[day];
        // This order decides which note a merge keeps, and the id settles equal titles so that the
        // result is the same on each scan. "a" (id 9), "a" (id 4) and "B" (id 7) become 7, 4, 9,
        // since capitals come first in byte order.
        std::sort(notes.begin(), notes.end(), [](const NoteInFolder& a, const NoteInFolder& b) {
            return a.title != b.title ? a.title < b.title : a.id < b.id;
        });
        DailyCandidate c;
        c.date = day;
        for (auto& n : notes) {
            c.note_ids.push_back(n.id);
            c.titles.push_back(std::move(n.title));
        }
        // Tested before the number of notes, so a day that already has a daily note is a conflict
        // even with a single candidate.
        if (auto it = existing.find(day); it != existing.end()) {
            c.existing_daily_id = it->second;
            plan.conflicts.push_back(std::move(c));
        } else if (c.note_ids.size() >= 2) {
            plan.multi.push_back(std::move(c));
        } else {
            plan.single.push_back(std::move(c));
        }
    }
    // Sorting comes before the cut, so the names kept are the first ones in byte order and not
    // those met first.
    std::sort(skipped.begin(), skipped.end());
    if (skipped.size() > kSkippedFolderLimit) skipped.resize(kSkippedFolderLimit);
    plan.skipped_folders = std::move(skipped);
    return plan;
}

DailyConvertResult apply_daily_convert(database::DbHandle& db, const DailyConvertPlan& plan,
                                       const DailyConvertOptions& options) {
    DailyConvertResult result;
    // Notes that became daily notes, for the folder step at the end. Appended days add nothing,
    // since their candidates are in the trash by then.
    std::vector<std::int64_t> converted;
    auto fail = [&](const DailyCandidate& c, const AppError& e) {
        result.errors.push_back(fmt::format("{}: {}", c.date, e.display()));
    };

    for (const DailyCandidate& c : plan.single) {
        // A day without notes is passed over silently: it counts neither as skipped nor as an
        // error.
        if (c.note_ids.empty()) continue;
        if (auto done = daily_import::mark_note_daily(db, c.note_ids[0], c.date); !done) {
            fail(c, done.error());
            continue;
        }
        ++result.converted_days;
        converted.push_back(c.note_ids[0]);
    }

    for (const DailyCandidate& c : plan.multi) {
        switch (options.multi_file) {
            case MultiFile::Skip:
                ++result.skipped_days;
                break;
            case MultiFile::KeepFirst: {
                auto kept = keep_first_day(db, c);
                if (!kept) {
                    fail(c, kept.error());
                    // Leaves only the switch, so the loop goes on with the next day and the
                    // counters below are not raised.
                    break;
                }
                ++result.converted_days;
                converted.push_back(*kept);
                break;
            }
            case MultiFile::Merge: {
                auto trashed = merge_day(db, c);
                if (!trashed) {
                    fail(c, trashed.error());
                    break;
                }
                ++result.converted_days;
                // Counts the notes trashed, not those joined: merging three adds 2, while
                // appending three to an existing daily note adds 3.
                result.merged_notes += *trashed;
                converted.push_back(c.note_ids[0]);
                break;
            }
        }
    }

    for (const DailyCandidate& c : plan.conflicts) {
        if (options.conflict == Conflict::Skip) {
            ++result.skipped_days;
            continue;
        }
        auto trashed = append_day(db, c);
        if (!trashed) {
            fail(c, trashed.error());
            continue;
        }
        ++result.appended_days;
        result.merged_notes += *trashed;
    }

    // Runs after all the days because a folder can go only when no live note is left in it. After
    // keepFirst the remaining notes still hold their folder, so it stays.
    if (!converted.empty()) {
        auto folders = daily_import::detach_notes_from_date_folders(db, converted);
        if (!folders) {
            // The clean-up runs only if the notes could be detached. A failure of either step is
            // added as a message without a date, leaves `folders_removed` at 0 and does not alter
            // the day counters.
            result.errors.push_back(
                fmt::format("把日记移出日期文件夹失败: {}", folders.error().display()));
        } else if (auto removed = daily_import::remove_folder_if_empty(db, *folders); !removed) {
            result.errors.push_back(
                fmt::format("清理空日期文件夹失败: {}", removed.error().display()));
        } else {
            result.folders_removed = static_cast<std::int64_t>(*removed);
        }
    }
    return result;
}

}  // namespace velmora::services::daily_convert
