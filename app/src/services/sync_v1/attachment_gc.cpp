/*
 * Deletes remote attachments that the manifest no longer refers to, in two stages: a run first
 * marks an orphan with the current time, and a later run deletes it once the grace period has
 * passed. The marks live in a file on the backend itself, so they carry over between runs. A run
 * lists the attachments, subtracts those in the manifest, brings the marks in line with the
 * remaining orphans, deletes the expired ones and writes the marks back. Unreadable marks count as
 * absent, which delays a deletion and never hastens it.
 */
#include "services/sync_v1/attachment_gc.h"

#include <fmt/format.h>

#include <exception>
#include <set>

#include "services/tasks.h"
#include "util/strict_json.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::attachment_gc {

namespace sj = util::strict_json;

namespace {

// Mark times count wall-clock seconds from this date; the calendar is the
// one reminders step with.
constexpr tasks::DateTime kEpoch{};

// One bad entry fails the whole text; no partly read marks are returned. If a hash is handed over
// twice, the later time wins.
sj::Result<GcMarks> read_marks(std::string_view text) {
    sj::Reader reader(text);
    GcMarks marks;
    static constexpr sj::Field kFields[] = {{"marks", false}};
    auto read =
        sj::read_record(reader, "struct GcMarks", kFields, [&](std::size_t) -> sj::Result<void> {
            auto kind = reader.peek();
            if (!kind) return std::unexpected(kind.error());
            if (*kind != sj::ValueKind::Object) return std::unexpected(reader.error("marks"));
            if (auto b = reader.begin_object(); !b) return b;
            for (;;) {
                auto key = reader.next_key();
                if (!key) return std::unexpected(key.error());
                // An empty key is the end of the object, not an error.
                if (!*key) break;
                std::string hash(**key);
                auto time = sj::read_string(reader);
                if (!time) return std::unexpected(time.error());
                marks.insert_or_assign(std::move(hash), std::move(*time));
            }
            return {};
        });
    if (!read) return std::unexpected(read.error());
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    return marks;
}

}  // namespace

nlohmann::ordered_json to_json(const GcResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deleted"] = r.deleted;
    out["newlyMarked"] = r.newly_marked;
    out["unmarked"] = r.unmarked;
    out["remoteTotal"] = r.remote_total;
    out["errors"] = r.errors;
    return out;
}

// Uses the same epoch as parse_mark_time, so the two can be subtracted to get an age.
WallSeconds wall_now() {
    return tasks::seconds_between(kEpoch, tasks::Clock::system().now());
}

std::string format_mark_time(WallSeconds t) {
    WallSeconds days = t / 86400;
    WallSeconds rem = t % 86400;
    // Division truncates toward zero, so times before the epoch need a borrowed day: -1 gives day
    // 0 and rest -1, corrected to day -1 and 86399, which is 23:59:59. 90061 needs no correction:
    // day 1, 01:01:01.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const auto date = tasks::add_days(kEpoch.date, days);
    // A day the calendar can't represent gives an empty text, which parse_mark_time rejects by its
    // length.
    if (!date) return {};
    return tasks::format_date_time({*date, static_cast<int>(rem / 3600),
                                    static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)});
}

std::optional<WallSeconds> parse_mark_time(std::string_view text) {
    // Only the full form the marks are written in; the calendar's reader
    // also takes a time without seconds.
    if (text.size() != 19) return std::nullopt;
    auto at = tasks::parse_date_time(text);
    if (!at) return std::nullopt;
    return tasks::seconds_between(kEpoch, *at);
}

// Damaged text yields no marks, so each orphan starts its grace period again.
GcMarks parse_marks(std::string_view text) {
    auto marks = read_marks(text);
    if (!marks) return {};
    return std::move(*marks);
}

std::string write_marks(const GcMarks& marks) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["marks"] = nlohmann::ordered_json::object();
    for (const auto& [hash, time] : marks) doc["marks"][hash] = time;
    return doc.dump(2);
}

RunResult<GcResult> collect(Backend& backend, const WallClock& now_clock) {
    GcResult result;
    // Listed before the manifest is read: an attachment uploaded after this point is not in the
    // set and can't be taken for an orphan.
    auto listed = backend.list_attachments();
    if (!listed) return std::unexpected(listed.error().display());
    // The set drops repeated names, so the total counts distinct ones.
    const std::set<std::string> remote(listed->begin(), listed->end());
    result.remote_total = remote.size();
    if (remote.empty()) return result;

    auto manifest = backend.read_manifest();
    if (!manifest) return std::unexpected(manifest.error().display());
    // Without a manifest every attachment would look unreferenced, so nothing is marked or
    // deleted.
    if (!*manifest) {
        vl_core::log::warn(kLogTarget, "[attachment-gc] 远端无 manifest，跳过 GC（避免误删）");
        return result;
    }
    std::set<std::string> referenced;
    for (const auto& a : (*manifest)->attachments) referenced.insert(a.hash);

    // A name that is not a content hash is not ours to delete: its remote
    // path could not be made from it safely.
    std::set<std::string> orphans;
    std::uint64_t foreign = 0;
    for (const std::string& name : remote) {
        // Referenced names are skipped before the hash check, so the warning counts only
        // unreferenced foreign ones.
        if (referenced.contains(name)) continue;
        if (!validate_attachment_hash(name)) {
            ++foreign;
            continue;
        }
        orphans.insert(name);
    }
    if (foreign > 0)
        vl_core::log::warn(kLogTarget, "[attachment-gc] {} 个附件对象名不是内容 hash，不处理",
                           foreign);

    GcMarks marks;
    auto marks_text = backend.get_note(kMarksPath);
    // Going on with empty marks is harmless to the attachments: no orphan has an age yet, so this
    // run only marks.
    if (!marks_text) {
        vl_core::log::warn(kLogTarget, "[attachment-gc] 读取标记文件失败 ({}), 当作空标记继续",
                           marks_text.error().display());
    } else if (*marks_text) {
        marks = parse_marks(**marks_text);
    }

    // Read once, so all marks set in this run carry the same time.
    const WallSeconds now = now_clock();
    const std::string now_text = format_mark_time(now);

    // Drops marks of hashes that are referenced again or gone from the remote. A hash orphaned
    // anew later then gets a full grace period instead of inheriting an old time.
    for (auto it = marks.begin(); it != marks.end();) {
        if (orphans.contains(it->first)) {
            ++it;
        } else {
            it = marks.erase(it);
            ++result.unmarked;
        }
    }

    std::vector<std::string> to_delete;
    for (const std::string& hash : orphans) {
        auto mark = marks.find(hash);
        std::optional<WallSeconds> marked;
        if (mark != marks.end()) marked = parse_mark_time(mark->second);
        if (!marked) {
            // An unreadable mark (another clock's format, a hand edit) starts
            // the grace period now rather than ending it.
            marks.insert_or_assign(hash, now_text);
            ++result.newly_marked;
        } else if (now - *marked >= kGraceSeconds) {
            // An age equal to the grace period is enough. A mark lying in the future gives a
            // negative age and waits.
            to_delete.push_back(hash);
        }
    }

    for (const std::string& hash : to_delete) {
        auto path = checked_attachment_remote_path(hash);
        if (path) {
            if (auto gone = backend.delete_note(*path); gone) {
                // The mark goes only after a successful delete. A failed one keeps its old time,
                // so the next run tries again without a new wait.
                marks.erase(hash);
                ++result.deleted;
                continue;
            } else {
                // Moves the delete error into path, so that one report below serves both kinds of
                // failure.
                path = std::unexpected(gone.error());
            }
        }
        result.errors.push_back(
            fmt::format("删除孤儿附件 {} 失败: {}", hash, path.error().display()));
    }

    std::string text;
    try {
        text = write_marks(marks);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("序列化 GC 标记失败: {}", e.what()));
    }
    // Written after the deletions so the file no longer holds their marks. If this fails, the next
    // run drops those leftovers as no longer orphaned, while marks new in this run are lost and
    // start over.
    if (auto written = backend.put_note(kMarksPath, text); !written)
        result.errors.push_back(fmt::format("写回 GC 标记文件失败: {}", written.error().display()));
    return result;
}

RunResult<GcResult> gc_attachments(const RunEnv& env, std::int64_t backend_id,
                                   const WallClock& now) {
    auto backend = open_backend_by_id(env, backend_id);
    if (!backend) return std::unexpected(backend.error());
    return collect(**backend, now);
}

}  // namespace velmora::services::sync_v1::attachment_gc
