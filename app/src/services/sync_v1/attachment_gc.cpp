#include "services/sync_v1/attachment_gc.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <set>

#include "util/strict_json.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::attachment_gc {

namespace sj = util::strict_json;

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(WallSeconds t) {
    std::int64_t days = t / 86400;
    std::int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    return Civil{y,
                 m,
                 d,
                 static_cast<unsigned>(rem / 3600),
                 static_cast<unsigned>(rem % 3600 / 60),
                 static_cast<unsigned>(rem % 60)};
}

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads 1 to `max_digits` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t max_digits) {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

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

WallSeconds wall_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string format_mark_time(WallSeconds t) {
    const Civil c = civil_from_seconds(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

std::optional<WallSeconds> parse_mark_time(std::string_view text) {
    std::size_t pos = 0;
    auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-')) return std::nullopt;
    auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-')) return std::nullopt;
    auto day = digits(text, pos, 2);
    if (!day || !expect(text, pos, ' ')) return std::nullopt;
    auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ':')) return std::nullopt;
    auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ':')) return std::nullopt;
    auto second = digits(text, pos, 2);
    if (!second || pos != text.size()) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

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
    auto listed = backend.list_attachments();
    if (!listed) return std::unexpected(listed.error().display());
    const std::set<std::string> remote(listed->begin(), listed->end());
    result.remote_total = remote.size();
    if (remote.empty()) return result;

    auto manifest = backend.read_manifest();
    if (!manifest) return std::unexpected(manifest.error().display());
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
    if (!marks_text) {
        vl_core::log::warn(kLogTarget, "[attachment-gc] 读取标记文件失败 ({}), 当作空标记继续",
                           marks_text.error().display());
    } else if (*marks_text) {
        marks = parse_marks(**marks_text);
    }

    const WallSeconds now = now_clock();
    const std::string now_text = format_mark_time(now);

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
            to_delete.push_back(hash);
        }
    }

    for (const std::string& hash : to_delete) {
        auto path = checked_attachment_remote_path(hash);
        if (path) {
            if (auto gone = backend.delete_note(*path); gone) {
                marks.erase(hash);
                ++result.deleted;
                continue;
            } else {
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
