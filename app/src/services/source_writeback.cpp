#include "services/source_writeback.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/app_config.h"
#include "database/notes.h"
#include "services/asset_path.h"
#include "services/export.h"
#include "util/file_write.h"
#include "util/user_file.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::source_writeback {

Result<void> set_note_source_file(database::Connection& conn, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind) {
    auto changed = TRY(
        conn.execute("UPDATE notes SET source_file_path = ?1, source_file_type = ?2 WHERE id = ?3",
                     path, kind, note_id));
    if (changed == 0) return std::unexpected(database::notes::note_not_found(note_id));
    return {};
}

Result<void> set_note_source_file(database::DbHandle& db, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind) {
    auto conn = TRY(database::lock_conn(db));
    return set_note_source_file(conn.conn(), note_id, path, kind);
}

Result<void> clear_url_mapping(database::Connection& conn, std::int64_t note_id) {
    TRY(conn.execute("DELETE FROM note_url_mapping WHERE note_id = ?1", note_id));
    return {};
}

Result<void> clear_url_mapping(database::DbHandle& db, std::int64_t note_id) {
    auto conn = TRY(database::lock_conn(db));
    return clear_url_mapping(conn.conn(), note_id);
}

Result<void> add_url_mapping(database::Connection& conn, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url) {
    TRY(
        conn.execute("INSERT OR IGNORE INTO note_url_mapping (note_id, internal_url, original_url) "
                     "VALUES (?1, ?2, ?3)",
                     note_id, internal_url, original_url));
    return {};
}

Result<void> add_url_mapping(database::DbHandle& db, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url) {
    auto conn = TRY(database::lock_conn(db));
    return add_url_mapping(conn.conn(), note_id, internal_url, original_url);
}

Result<std::optional<std::int64_t>> get_last_writeback_mtime(database::DbHandle& db,
                                                             std::int64_t note_id) {
    auto conn = TRY(database::lock_conn(db));
    auto stmt = TRY(conn->prepare("SELECT last_writeback_mtime FROM notes WHERE id = ?1"));
    // Past the prepare, whatever goes wrong reads as "not known".
    if (!stmt.bind_all(note_id)) return std::optional<std::int64_t>();
    auto row = stmt.step();
    if (!row || !*row) return std::optional<std::int64_t>();
    auto value = stmt.get<std::optional<std::int64_t>>(0);
    if (!value) return std::optional<std::int64_t>();
    return *value;
}

Result<void> set_last_writeback_mtime(database::Connection& conn, std::int64_t note_id,
                                      std::int64_t seconds) {
    TRY(conn.execute("UPDATE notes SET last_writeback_mtime = ?1 WHERE id = ?2", seconds, note_id));
    return {};
}

Result<void> set_last_writeback_mtime(database::DbHandle& db, std::int64_t note_id,
                                      std::int64_t seconds) {
    auto conn = TRY(database::lock_conn(db));
    return set_last_writeback_mtime(conn.conn(), note_id, seconds);
}

}  // namespace velmora::services::source_writeback

// ---- write-back -------------------------------------------------------------

namespace velmora::services::source_writeback {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velmora_lib::services::source_writeback";
constexpr std::string_view kNotLinked = "笔记不是从外部 .md 打开来的";

struct LinkedNote {
    std::string content;
    std::optional<std::string> path;
    std::optional<std::string> kind;
};

Result<LinkedNote> read_linked_note(database::DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(database::lock_conn(db));
    auto row =
        guard->query_rows<std::string, std::optional<std::string>, std::optional<std::string>>(
            "SELECT content, source_file_path, source_file_type FROM notes "
            "WHERE id = ?1 AND is_deleted = 0",
            note_id);
    if (!row || row->empty()) return fail(database::notes::note_not_found(note_id));
    auto& [content, path, kind] = row->front();
    return LinkedNote{std::move(content), std::move(path), std::move(kind)};
}

// internal_url -> original_url, except that a pair whose asset URL stands on
// the original side is read the other way round.
Result<std::map<std::string, std::string>> read_url_map(database::DbHandle& db,
                                                        std::int64_t note_id) {
    auto guard = TRY(database::lock_conn(db));
    auto rows = TRY(guard->query_rows<std::string, std::string>(
        "SELECT internal_url, original_url FROM note_url_mapping WHERE note_id = ?1 ORDER BY id",
        note_id));
    std::map<std::string, std::string> map;
    for (auto& [internal, original] : rows) {
        if (!is_asset_url(internal) && is_asset_url(original))
            map[std::move(original)] = std::move(internal);
        else
            map[std::move(internal)] = std::move(original);
    }
    return map;
}

std::optional<std::int64_t> file_mtime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return mtime_seconds(st);
}

// The local path an asset-protocol or file:// reference names, none for any
// other reference or a bad escape.
std::optional<std::string> referenced_path(std::string_view ref) {
    static constexpr std::string_view kAssetPrefixes[] = {
        "http://asset.localhost/", "https://asset.localhost/", "asset://localhost/"};
    constexpr std::string_view kFilePrefix = "file://";
    bool file_url = false;
    std::string_view rest;
    for (auto prefix : kAssetPrefixes) {
        if (ref.starts_with(prefix)) rest = ref.substr(prefix.size());
    }
    if (rest.data() == nullptr) {
        if (!ref.starts_with(kFilePrefix)) return std::nullopt;
        rest = ref.substr(kFilePrefix.size());
        file_url = true;
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = asset_path::percent_decode(rest);
    if (!decoded) return std::nullopt;
    std::string path = std::move(*decoded);
    if (file_url) {
        // "/C:/Users/..." from a Windows machine
        if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    } else if (!(path.size() >= 2 && path[1] == ':') && !path.starts_with('/')) {
        path.insert(0, 1, '/');
    }
    return path;
}

// One write-back's references turned into replacement texts.
class Rewriter {
  public:
    Rewriter(const std::map<std::string, std::string>& url_map, fs::path assets_dir,
             std::string assets_name, fs::path data_dir)
        : url_map_(url_map),
          assets_dir_(std::move(assets_dir)),
          assets_name_(std::move(assets_name)),
          data_dir_(std::move(data_dir)) {}

    std::optional<std::string> replacement(const std::string& ref) {
        if (auto mapped = url_map_.find(ref); mapped != url_map_.end()) {
            if (mapped->second == ref) return std::nullopt;
            return mapped->second;
        }
        auto path = referenced_path(ref);
        if (!path) return std::nullopt;
        // Only files of the data directory travel: a note from sync, an
        // import or an MCP client must not copy the user's other files next
        // to the outside file.
        auto source = asset_path::canonical_inside(*path, data_dir_);
        if (!source) return std::nullopt;
        if (auto done = copied_.find(*source); done != copied_.end()) return done->second;

        std::error_code ec;
        fs::create_directories(assets_dir_, ec);
        if (ec) return std::nullopt;
        const auto name = export_::claim_copy_name(used_, *source);
        const fs::path target = assets_dir_ / name;
        auto link = fmt::format("{}/{}", assets_name_, name);
        // The reference may be the very copy it would get (the outside file
        // lies in the data directory): it is linked as it lies, since a copy
        // onto itself would empty it.
        if (auto existing = asset_path::canonical_path(target); existing && *existing == *source) {
            copied_.emplace(*source, link);
            return link;
        }
        util::copy_user_file(*source, target, ec);
        if (ec) return std::nullopt;
        copied_.emplace(*source, link);
        ++copies_;
        return link;
    }

    std::uint64_t copies() const { return copies_; }

  private:
    const std::map<std::string, std::string>& url_map_;
    fs::path assets_dir_;
    std::string assets_name_;
    fs::path data_dir_;
    std::map<fs::path, std::string> copied_;
    std::unordered_set<std::string> used_;
    std::uint64_t copies_ = 0;
};

// Writes the file behind `path` (a symbolic link is followed to its target)
// as the user's file: over the same file, which keeps its owner, mode and
// links.
Result<void> write_outside_file(const fs::path& path, std::string_view text) {
    auto written = util::replace_user_file(path, text);
    if (!written) return fail(util::user_file_error(path, written.error()));
    return {};
}

// ---- the write under way ---------------------------------------------------
//
// Before the file changes, the write-back records what it is about to write
// and the time it compared with, under "source_writeback.pending.<note id>"
// in app_config as "<compared time or -> <size> <SHA-256>"; the time of the
// new file replaces the compared one afterwards, and the record goes. A
// write-back that finds the file changed since that time while the record
// of that time is still there tells its own write of before a kill (the
// file holds those bytes) from the user's change.

constexpr std::string_view kPendingPrefix = "source_writeback.pending.";

std::string pending_key(std::int64_t note_id) {
    return fmt::format("{}{}", kPendingPrefix, note_id);
}

Result<void> record_pending_write(database::DbHandle& db, std::int64_t note_id,
                                  std::optional<std::int64_t> compared, std::string_view text) {
    const std::string record =
        fmt::format("{} {} {}", compared ? std::to_string(*compared) : std::string("-"),
                    text.size(), vl_core::sha256_hex(text));
    return database::app_config::set_value(db, pending_key(note_id), record);
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Whether the file holds the bytes that a write-back of the note, which
// compared with `compared`, recorded and was cut short before it stored
// the new time.
bool holds_own_unrecorded_write(database::DbHandle& db, std::int64_t note_id, std::int64_t compared,
                                const fs::path& file) {
    auto stored = database::app_config::get_value(db, pending_key(note_id));
    if (!stored || !*stored) return false;
    const std::string_view record = **stored;
    const auto first = record.find(' ');
    const auto second = first == std::string_view::npos ? first : record.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    std::int64_t recorded_time = 0;
    std::uint64_t size = 0;
    if (!parse_number(record.substr(0, first), recorded_time) || recorded_time != compared ||
        !parse_number(record.substr(first + 1, second - first - 1), size))
        return false;
    // Never more than the bytes recorded, however large the file is now.
    auto bytes = util::read_file_at_most(file, size);
    if (!bytes || !*bytes || (*bytes)->size() != size) return false;
    return vl_core::sha256_hex(**bytes) == record.substr(second + 1);
}

}  // namespace

std::int64_t mtime_seconds(const struct stat& st) {
    return st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
}

bool is_asset_url(std::string_view text) {
    return vl_core::ascii_starts_with_ignore_case(text, "http://asset.localhost/") ||
           vl_core::ascii_starts_with_ignore_case(text, "asset://");
}

nlohmann::ordered_json to_json(const WriteBackResult& result) {
    nlohmann::ordered_json out;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, WriteBackOk>) {
                out["kind"] = "ok";
                out["assets_copied"] = r.assets_copied;
                out["file_path"] = r.file_path;
            } else if constexpr (std::is_same_v<T, WriteBackConflict>) {
                out["kind"] = "conflict";
                out["external_mtime"] = r.external_mtime;
                out["last_known_mtime"] =
                    r.last_known_mtime ? nlohmann::ordered_json(*r.last_known_mtime) : nullptr;
                out["file_path"] = r.file_path;
            } else if constexpr (std::is_same_v<T, WriteBackMissing>) {
                out["kind"] = "missing";
                out["file_path"] = r.file_path;
            } else {
                out["kind"] = "skipped";
                out["reason"] = r.reason;
            }
        },
        result);
    return out;
}

Result<WriteBackResult> write_back_source_md(database::DbHandle& db, const fs::path& data_dir,
                                             std::int64_t note_id, bool force) {
    auto note = TRY(read_linked_note(db, note_id));
    if (!note.path || !note.kind || *note.kind != "md")
        return WriteBackResult(WriteBackSkipped{std::string(kNotLinked)});
    const fs::path file(*note.path);
    // A write of the file that a kill or a failing disk cut short is undone
    // first: its old bytes come back with their old time, which is then no
    // change at all.
    util::finish_user_file_writes();
    const auto external = file_mtime(file);
    if (!external) return WriteBackResult(WriteBackMissing{*note.path});

    const auto last = TRY(get_last_writeback_mtime(db, note_id));
    if (!force && last && *last != *external &&
        !holds_own_unrecorded_write(db, note_id, *last, file))
        return WriteBackResult(WriteBackConflict{*external, last, *note.path});

    const auto url_map = TRY(read_url_map(db, note_id));
    auto stem = vl_core::utf8_lossy(file.stem().string());
    if (stem.empty()) stem = fmt::format("note-{}", note_id);
    const auto assets_name = stem + ".assets";
    Rewriter rewriter(url_map, file.parent_path() / assets_name, assets_name,
                      export_::export_data_dir(data_dir));

    std::string text = note.content;
    const auto refs = export_::find_asset_refs(note.content);
    std::vector<std::pair<const export_::AssetRef*, std::string>> replacements;
    for (const auto& ref : refs) {
        if (auto replacement = rewriter.replacement(ref.target))
            replacements.emplace_back(&ref, std::move(*replacement));
    }
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
        text.replace(it->first->start, it->first->end - it->first->start, it->second);

    // A database that takes no record would not take the new time either:
    // the next write-back answers "conflict" then, as it would after a kill
    // without the record, and nothing is lost.
    (void)record_pending_write(db, note_id, last, text);
    TRY(write_outside_file(file, text));
    // The time the file has now is what the next write-back compares with;
    // the record goes after it (left behind, it no longer matches that time).
    if (auto written = file_mtime(file);
        written && *written > 0 && set_last_writeback_mtime(db, note_id, *written))
        (void)database::app_config::delete_config_key(db, pending_key(note_id));

    vl_core::log::info(kLogTarget, "[writeback] 笔记 #{} 已写回 {} (mappings={}, copied={})",
                       note_id, *note.path, url_map.size(), rewriter.copies());
    return WriteBackResult(WriteBackOk{rewriter.copies(), *note.path});
}

Result<void> clear_source_md_link(database::DbHandle& db, std::int64_t note_id) {
    TRY(set_note_source_file(db, note_id, std::nullopt, std::nullopt));
    TRY(clear_url_mapping(db, note_id));
    {
        auto guard = TRY(database::lock_conn(db));
        TRY(guard->execute("UPDATE notes SET last_writeback_mtime = NULL WHERE id = ?1", note_id));
    }
    TRY(database::app_config::delete_config_key(db, pending_key(note_id)));
    vl_core::log::info(kLogTarget, "[writeback] 笔记 #{} 已解除外部 .md 关联", note_id);
    return {};
}

}  // namespace velmora::services::source_writeback
