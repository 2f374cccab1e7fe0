// Markdown import: files to notes. Everything that reads the outside file
// (its text, its front matter, which of its links name files inside the
// import root) happens before the connection is locked. Then a batch of
// notes is stored in one write transaction that creates or rewrites each
// note, copies its files into the note's folders and records links, tags and
// source, so a note never exists without them. Copies made before an
// interrupted transaction are left unreferenced, which the orphan scan
// reports.
#include "services/markdown_import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "database/folders.h"
#include "database/note_store.h"
#include "database/tags.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/daily_import.h"
#include "services/note_files.h"
#include "services/source_writeback.h"
#include "services/text_import.h"
#include "util/file_write.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"

namespace velmora::services::markdown_import {

namespace fs = std::filesystem;
using database::notes::Note;
using database::notes::NoteInput;

namespace {

// One file read and resolved, ready to be stored.
struct Prepared {
    fs::path source;   // canonical
    std::string kind;  // "md" or "txt"
    std::string text;
    FrontMatter fm;
    std::string title;
    std::int64_t mtime = 0;
    std::vector<LinkRef> links;
    std::vector<std::optional<fs::path>> files;  // per link: the local file it names
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> day;  // daily mode: the day the path names
    std::uint64_t linked_bytes = 0;  // of the distinct files to copy
};

// A batch of notes shares one transaction, which holds the connection while
// the batch's files are copied: these bounds keep that hold short.
constexpr std::size_t kBatchFiles = 200;
constexpr std::uint64_t kBatchTextBytes = 8ull * 1024 * 1024;
constexpr std::uint64_t kBatchLinkedBytes = 64ull * 1024 * 1024;

// The file's text as UTF-8, in whatever encoding it was written (a Markdown
// file from an older editor may well be GB18030).
Result<std::string> read_source_text(const fs::path& path, std::uint64_t size, bool plain_text) {
    if (size > kMaxFileBytes) {
        return fail(AppError::invalid_input(
            fmt::format("文件过大（{} 字节），上限 {} MB", size, kMaxFileBytes / (1024 * 1024))));
    }
    if (plain_text) return import::read_text_file(path);
    auto bytes = TRY(util::read_file_at_most(path, kMaxFileBytes));
    if (!bytes) return fail(AppError::invalid_input("文件过大"));
    return import::decode_text(*bytes);
}

// The note folders of an import run: the folder below the base for each
// relative folder path, found or created once.
class FolderMap {
  public:
    FolderMap(database::DbHandle& db, std::optional<std::int64_t> base) : db_(db), base_(base) {}

    Result<std::optional<std::int64_t>> folder_for(const std::vector<std::string>& parts) {
        std::optional<std::int64_t> current = base_;
        std::string key;
        for (const std::string& part : parts) {
            key += part;
            key += '\0';
            if (auto it = known_.find(key); it != known_.end()) {
                current = it->second;
                continue;
            }
            auto found = TRY(database::folders::find_child_folder(db_, current, part));
            if (!found) found = TRY(database::folders::insert_folder(db_, part, current)).id;
            known_.emplace(key, *found);
            current = *found;
        }
        return current;
    }

  private:
    database::DbHandle& db_;
    std::optional<std::int64_t> base_;
    std::unordered_map<std::string, std::int64_t> known_;
};

// Live notes by source path, loaded once per run and kept up to date.
Result<std::unordered_map<std::string, std::int64_t>> notes_by_source(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    auto rows = TRY(guard->query_rows<std::string, std::int64_t>(
        "SELECT source_file_path, id FROM notes WHERE source_file_path IS NOT NULL "
        "AND is_deleted = 0 ORDER BY id DESC"));
    std::unordered_map<std::string, std::int64_t> map;
    for (auto& [path, id] : rows) map[path] = id;  // the oldest note wins
    return map;
}

struct RunContext {
    state::AppState& st;
    const ImportOptions& options;
    std::optional<fs::path> root;  // canonical
    FolderMap folders;
    std::unordered_map<std::string, std::int64_t> by_source;
};

Result<Prepared> prepare_file(RunContext& run, const std::string& raw_path) {
    Prepared p;
    std::error_code ec;
    p.source = fs::canonical(fs::path(raw_path), ec);
    if (ec) return fail(AppError::not_found(fmt::format("文件不存在: {}", raw_path)));
    struct stat st {};
    if (::stat(p.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(AppError::invalid_input(fmt::format("不是普通文件: {}", raw_path)));
    if (!is_importable_file(p.source))
        return fail(AppError::invalid_input("只能导入 .md、.markdown 或 .txt 文件"));
    p.kind = attachment::lower_extension(p.source) == "txt" ? "txt" : "md";
    p.mtime = source_writeback::mtime_seconds(st);
    p.text =
        TRY(read_source_text(p.source, static_cast<std::uint64_t>(st.st_size), p.kind == "txt"));

    const fs::path dir = p.source.parent_path();
    // Links may reach anywhere below the import root, or below the file's
    // own folder when the file lies outside the root or there is none.
    fs::path link_root = dir;
    std::vector<std::string> folder_parts;
    std::string day_path = vl_core::utf8_lossy(p.source.stem().native());
    if (run.root && asset_path::path_within(p.source, *run.root)) {
        link_root = *run.root;
        const fs::path rel_dir = dir.lexically_relative(*run.root);
        if (run.options.preserve_root) {
            folder_parts.push_back(vl_core::utf8_lossy(run.root->filename().native()));
        }
        std::string rel_text;
        for (const auto& part : rel_dir) {
            const std::string name = vl_core::utf8_lossy(part.native());
            if (name.empty() || name == ".") continue;
            folder_parts.push_back(name);
            rel_text += name + "/";
        }
        day_path = rel_text + day_path;
    }
    p.folder_id = TRY(run.folders.folder_for(folder_parts));
    if (run.options.daily_mode) p.day = daily_import::parse_date_from_name(day_path);

    if (p.kind == "md") {
        p.fm = read_front_matter(p.text);
        p.links = find_local_links(p.text);
        p.files.reserve(p.links.size());
        std::set<fs::path> distinct;
        for (const LinkRef& link : p.links) {
            auto file = resolve_link_target(link.target, dir, link_root);
            // A link to another Markdown or text file links two notes, not a file.
            if (file && is_importable_file(*file)) file.reset();
            if (file && distinct.insert(*file).second) {
                std::error_code size_ec;
                const auto size = fs::file_size(*file, size_ec);
                if (!size_ec) p.linked_bytes += size;
            }
            p.files.push_back(std::move(file));
        }
    }
    p.title = note_title(p.fm, p.text, p.source);
    return p;
}

struct Stored {
    std::int64_t note_id = 0;
    bool updated = false;
};

// The note's text with every link that names a copied file pointing at the
// copy; each replaced text and its original recorded as a URL mapping.
Result<std::string> copy_linked_files(database::Connection& conn, const fs::path& data_dir,
                                      std::int64_t note_id, const Prepared& p) {
    std::map<std::pair<fs::path, bool>, std::string> copies;  // (file, image) -> asset link
    std::string out;
    out.reserve(p.text.size());
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < p.links.size(); ++i) {
        const LinkRef& link = p.links[i];
        if (!p.files[i] || link.start < cursor) continue;
        const auto key = std::pair{*p.files[i], link.image};
        auto it = copies.find(key);
        if (it == copies.end()) {
            const auto kind = link.image ? note_files::Kind::Image : note_files::Kind::Attachment;
            auto stored = note_files::store_copy_for_new_note(data_dir, kind, note_id, *p.files[i]);
            if (!stored) {
                // A blocked or oversized file keeps its link as written.
                vl_core::log::warn(kLogTarget, "[md-import] 未复制 {}: {}", p.files[i]->string(),
                                   stored.error().display());
                copies.emplace(key, std::string());
                continue;
            }
            auto rel = asset_path::relative_from_asset_marker(stored->string(), data_dir);
            it = copies.emplace(key, rel ? asset_path::portable_link(*rel) : std::string()).first;
        }
        if (it->second.empty()) continue;
        const std::string original(
            std::string_view(p.text).substr(link.start, link.end - link.start));
        const std::string replaced = link.attribute ? it->second : it->second + link.rest;
        out.append(p.text, cursor, link.start - cursor);
        out += replaced;
        cursor = link.end;
        TRY(source_writeback::add_url_mapping(conn, note_id, replaced, original));
    }
    out.append(p.text, cursor, std::string::npos);
    return out;
}

// Stores one note inside the batch's transaction; with `own_savepoint` its
// failure undoes only its own writes.
Result<std::optional<Stored>> store_note(RunContext& run, database::Connection& conn,
                                         database::notes::NoteInserter& inserter, const Prepared& p,
                                         bool own_savepoint) {
    const fs::path data_dir(run.st.data_dir);
    const std::string source = p.source.string();
    std::optional<std::int64_t> existing;
    if (auto it = run.by_source.find(source); it != run.by_source.end()) existing = it->second;
    if (existing && run.options.policy == Policy::Skip) return std::optional<Stored>{};
    const bool overwrite = existing && run.options.policy == Policy::Overwrite;

    std::optional<vl_core::sql::Savepoint> tx;
    if (own_savepoint)
        tx.emplace(TRY(vl_core::sql::Savepoint::begin_write(conn, "md_import_note")));
    std::int64_t id = 0;
    if (overwrite) {
        id = *existing;
        auto encrypted = TRY(conn.query_optional<std::int64_t>(
            "SELECT is_encrypted FROM notes WHERE id = ?1 AND is_deleted = 0", id));
        if (!encrypted) return fail(database::notes::note_not_found(id));
        if (*encrypted != 0) return fail(AppError::invalid_input("笔记已加密，请先解锁后再编辑"));
        TRY(source_writeback::clear_url_mapping(conn, id));
    } else {
        // The file's own text first: the links can point at the copies only
        // once the note's id names their folder.
        id = TRY(inserter.insert(NoteInput{p.title, p.text, p.folder_id}));
    }
    const std::string content = TRY(copy_linked_files(conn, data_dir, id, p));
    if (overwrite || content != p.text) {
        TRY(database::notes::update_note_fields_on_conn(conn, id,
                                                        NoteInput{p.title, content, p.folder_id}));
    }
    for (const std::string& tag : p.fm.tags) {
        auto tag_id = database::tags::find_or_create_tag(conn, tag);
        if (!tag_id) continue;  // a name the tag rules refuse is passed over
        TRY(database::tags::add_tag_to_note_on_conn(conn, id, *tag_id));
    }
    if (p.fm.created || p.fm.updated) {
        TRY(
            conn.execute("UPDATE notes SET created_at = COALESCE(?1, created_at), "
                         "updated_at = COALESCE(?2, updated_at) WHERE id = ?3",
                         p.fm.created, p.fm.updated ? p.fm.updated : p.fm.created, id));
    }
    TRY(source_writeback::set_note_source_file(conn, id, std::string_view(source),
                                               std::string_view(p.kind)));
    TRY(source_writeback::set_last_writeback_mtime(conn, id, p.mtime));
    if (tx) TRY(tx->commit());
    if (!existing) run.by_source.emplace(source, id);
    return std::optional<Stored>{Stored{id, overwrite}};
}

}  // namespace

bool is_importable_file(const fs::path& path) {
    const std::string ext = attachment::lower_extension(path);
    return ext == "md" || ext == "markdown" || ext == "txt";
}

Result<Policy> parse_policy(std::optional<std::string_view> text) {
    if (!text || text->empty() || *text == "skip") return Policy::Skip;
    if (*text == "overwrite") return Policy::Overwrite;
    if (*text == "duplicate") return Policy::Duplicate;
    return fail(AppError::invalid_input(
        fmt::format("未知的导入策略: {}（可选 skip、overwrite、duplicate）", *text)));
}

nlohmann::ordered_json to_json(const ImportSummary& summary) {
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const Failure& f : summary.failed)
        failed.push_back({{"path", f.path}, {"reason", f.reason}});
    return {{"created", summary.created},
            {"updated", summary.updated},
            {"skipped", summary.skipped},
            {"failed", std::move(failed)},
            {"noteIds", summary.note_ids}};
}

Result<ImportSummary> import_files(state::AppState& st, const std::vector<std::string>& paths,
                                   const ImportOptions& options, const Progress& progress) {
    if (paths.size() > kMaxImportFiles) {
        return fail(AppError::invalid_input(
            fmt::format("一次最多导入 {} 个文件（收到 {} 个）", kMaxImportFiles, paths.size())));
    }
    std::optional<fs::path> root;
    if (options.root) {
        std::error_code ec;
        root = fs::canonical(*options.root, ec);
        if (ec || !fs::is_directory(*root, ec))
            return fail(
                AppError::not_found(fmt::format("文件夹不存在: {}", options.root->string())));
    }
    RunContext run{st, options, root, FolderMap(*st.db, options.folder_id),
                   TRY(notes_by_source(*st.db))};
    ImportSummary summary;
    auto record_failure = [&](const std::string& path, const AppError& error) {
        summary.failed.push_back({path, error.display()});
        vl_core::log::warn(kLogTarget, "[md-import] 导入失败 {}: {}", path, error.display());
    };
    std::size_t next = 0;
    while (next < paths.size()) {
        // Read a batch outside the lock.
        struct Item {
            std::size_t index;
            Result<Prepared> prepared;
            Result<std::optional<Stored>> stored = std::optional<Stored>{};
        };
        std::vector<Item> batch;
        std::uint64_t text_bytes = 0, linked_bytes = 0;
        while (next < paths.size() && batch.size() < kBatchFiles && text_bytes < kBatchTextBytes &&
               linked_bytes < kBatchLinkedBytes) {
            auto prepared = prepare_file(run, paths[next]);
            if (prepared) {
                text_bytes += prepared->text.size();
                linked_bytes += prepared->linked_bytes;
            }
            batch.push_back(Item{next, std::move(prepared)});
            ++next;
        }
        // Store it in one transaction. A note that fails undoes the batch,
        // which is then stored again with a savepoint around each note: the
        // savepoints cost the full-text index a flush each, so only a batch
        // that needs them pays for them.
        std::vector<std::string> added_sources;
        auto store_batch = [&](bool careful) -> Result<bool> {
            added_sources.clear();
            auto guard = TRY(database::lock_conn(*st.db));
            auto tx = TRY(vl_core::sql::Savepoint::begin_write(guard.conn(), "md_import"));
            auto inserter = TRY(database::notes::NoteInserter::prepare(guard.conn()));
            for (Item& item : batch) {
                if (!item.prepared) continue;
                const bool known = run.by_source.contains(item.prepared->source.string());
                item.stored = store_note(run, guard.conn(), inserter, *item.prepared, careful);
                if (item.stored && *item.stored && !known)
                    added_sources.push_back(item.prepared->source.string());
                if (!item.stored && !careful) return false;
            }
            TRY(tx.commit());
            return true;
        };
        auto undo_sources = [&] {
            for (const auto& source : added_sources) run.by_source.erase(source);
        };
        Result<bool> committed = store_batch(false);
        if (committed && !*committed) {
            undo_sources();
            committed = store_batch(true);
        }
        if (!committed) {
            // Nothing of the batch was stored.
            undo_sources();
            for (Item& item : batch) {
                if (item.prepared) item.stored = fail(committed.error());
            }
        }
        for (Item& item : batch) {
            const std::string& path = paths[item.index];
            if (!item.prepared) {
                record_failure(path, item.prepared.error());
            } else if (!item.stored) {
                record_failure(path, item.stored.error());
            } else if (!*item.stored) {
                ++summary.skipped;
            } else {
                const Stored& stored = **item.stored;
                ++(stored.updated ? summary.updated : summary.created);
                summary.note_ids.push_back(stored.note_id);
                if (item.prepared->day) {
                    auto marked =
                        daily_import::mark_note_daily(*st.db, stored.note_id, *item.prepared->day);
                    if (!marked) record_failure(path, marked.error());
                }
            }
            if (progress) progress(item.index + 1, paths.size(), path);
        }
    }
    vl_core::log::info(kLogTarget, "[md-import] 导入 {} 个文件：新建 {}，更新 {}，跳过 {}，失败 {}",
                       paths.size(), summary.created, summary.updated, summary.skipped,
                       summary.failed.size());
    return summary;
}

Result<Note> open_file(state::AppState& st, const fs::path& path, bool as_scratch) {
    std::error_code ec;
    const fs::path source = fs::canonical(path, ec);
    if (ec) return fail(AppError::not_found(fmt::format("文件不存在: {}", path.string())));
    {
        auto by_source = TRY(notes_by_source(*st.db));
        if (auto it = by_source.find(source.string()); it != by_source.end()) {
            auto note = TRY(database::notes::get_note(*st.db, it->second));
            if (note) return *note;
        }
    }
    ImportOptions options;
    auto summary = TRY(import_files(st, {source.string()}, options));
    if (!summary.failed.empty()) return fail(AppError::custom(summary.failed.front().reason));
    if (summary.note_ids.empty()) return fail(AppError::custom("导入失败"));
    const std::int64_t id = summary.note_ids.front();
    if (as_scratch) TRY(database::notes::set_note_scratch(*st.db, id, true));
    auto note = TRY(database::notes::get_note(*st.db, id));
    if (!note) return fail(database::notes::note_not_found(id));
    return *note;
}

}  // namespace velmora::services::markdown_import
