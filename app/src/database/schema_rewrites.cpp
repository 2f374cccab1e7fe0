/*
 * Rewrites stored note content and stored secrets for five migration steps. Each function collects
 * its rows, prepares its updates once and then runs them row by row with reset, bind and execute.
 * A database error leaves through TRY and fails the whole step, while a secret that cannot be
 * encrypted is only logged and keeps its old value. The version in a function's name is the one
 * the step starts from; the log messages carry the next one.
 */
#include "database/schema_rewrites.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/crypto.h"
#include "database/daily_notes.h"
#include "database/schema_asset_links.h"
#include "database/sync_v1.h"
#include "database/text_health.h"
#include "services/html_to_markdown.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

// Every function here runs inside the runner's savepoint for its step, so the
// rows it writes commit together with the new version or not at all. Rows are
// read to the end before the first write.

namespace velmora::database::schema {

namespace log = vl_core::log;

namespace {

// Shared by the three note rewrites. Content made only of white space still passes this filter.
constexpr const char* kNotesWithContent =
    "SELECT id, content FROM notes WHERE content IS NOT NULL AND content != ''";

}  // namespace

Result<void> rewrite_v13(Connection& conn) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(kNotesWithContent));
    log::info(kLogTarget, "[v14] 准备转换 {} 条笔记", rows.size());
    auto update = TRY(conn.prepare("UPDATE notes SET content = ?1 WHERE id = ?2"));
    for (const auto& [id, content] : rows) {
        // Stays empty for content of nothing but white space, which is thus stored as '' without
        // calling the converter. Every selected row is written, changed or not. The rewrite must
        // run once only: a second run would take the new Markdown for HTML.
        std::string markdown;
        if (!vl_core::trim_white_space(content).empty()) {
            markdown = services::html_to_markdown::convert(content);
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before bind_all in every round.
        TRY(update.reset());
        TRY(update.bind_all(markdown, id));
        TRY(update.execute());
    }
    log::info(kLogTarget, "[v14] 转换完成");
    return {};
}

Result<void> rewrite_v28(Connection& conn) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(kNotesWithContent));
    log::info(kLogTarget, "[v29] 扫描 {} 条笔记里的 asset URL", rows.size());
    // The stored hash describes the content; it changes with it.
    auto update =
        TRY(conn.prepare("UPDATE notes SET content = ?1, content_hash = ?2 WHERE id = ?3"));
    std::size_t touched = 0, replaced = 0, unresolved = 0;
    for (const auto& [id, content] : rows) {
        auto rewrite = detail::rewrite_asset_protocol_urls(content);
        // These URLs are still in rewrite.text as they were; the log gives the note id and the
        // decoded path so that they can be found by hand.
        for (const auto& path : rewrite.unresolved) {
            log::warn(kLogTarget, "[v29] 笔记 {} 中 asset 路径无法解析为相对路径，保留原样: {}", id,
                      path);
        }
        unresolved += rewrite.unresolved.size();
        // A note whose URLs are all unresolved ends here, counted but not written. With two URLs
        // replaced and one unresolved, the note is written once and adds 1 to touched, 2 to
        // replaced and 1 to unresolved.
        if (rewrite.replaced == 0) continue;
        TRY(update.reset());
        TRY(update.bind_all(rewrite.text, vl_core::content_hash(rewrite.text), id));
        TRY(update.execute());
        ++touched;
        replaced += rewrite.replaced;
    }
    log::info(kLogTarget,
              "[v29] 迁移完成：触达 {} 条笔记，替换 {} 个 asset URL，{} 个无法解析（已保留）",
              touched, replaced, unresolved);
    return {};
}

Result<void> rewrite_v53(Connection& conn) {
    // Content that is not valid UTF-8 is read repaired rather than stopping
    // the step; the repair is written only together with a rewritten link.
    std::vector<std::tuple<std::int64_t, std::string>> rows;
    // Rows are fetched one at a time here instead of through query_rows, because the content
    // column needs the lossy reader. They are still gathered first, so no update runs while the
    // SELECT is open.
    TRY(conn.for_each_row(
        kNotesWithContent, [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
            auto id = TRY(row.get<std::int64_t>(0));
            auto content = TRY(text_health::get_text_lossy(row, 1, "notes.content"));
            rows.emplace_back(id, std::move(content));
            return {};
        }));
    log::info(kLogTarget, "[v54] 扫描 {} 条笔记的素材路径", rows.size());
    auto set_content = TRY(conn.prepare("UPDATE notes SET content = ?1 WHERE id = ?2"));
    auto set_hash = TRY(conn.prepare("UPDATE notes SET content_hash = ?1 WHERE id = ?2"));
    std::size_t touched = 0, rewritten = 0;
    for (const auto& [id, content] : rows) {
        auto result = detail::normalise_asset_links(content);
        // Skipping on the link count rather than comparing texts is what keeps a repaired but
        // otherwise unchanged note from being written.
        if (result.rewritten == 0) continue;
        TRY(set_content.reset());
        TRY(set_content.bind_all(result.text, id));
        TRY(set_content.execute());
        TRY(set_hash.reset());
        // The hash is taken from the same text that was just stored, repairs included, so content
        // and content_hash agree.
        TRY(set_hash.bind_all(vl_core::content_hash(result.text), id));
        TRY(set_hash.execute());
        ++touched;
        rewritten += result.rewritten;
    }
    // Every note's attachments are scanned again at the next push.
    auto cleared = TRY(conn.execute("UPDATE notes SET attachment_scan_at = NULL"));
    // The UPDATE has no WHERE, and SQLite counts matched rows even if the value was NULL already,
    // so this number covers the whole table and not just the touched notes.
    log::info(kLogTarget,
              "[v54] 归一化完成：触达 {} 条笔记，改写 {} 个素材 URL；已清空 {} "
              "条笔记的附件扫描标记（下次 push 全库重扫）",
              touched, rewritten, cleared);
    return {};
}

Result<void> rewrite_v58(Connection& conn) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(
        "SELECT id, api_key FROM ai_models WHERE api_key IS NOT NULL AND TRIM(api_key) != ''"));
    auto update = TRY(conn.prepare("UPDATE ai_models SET api_key = ?1 WHERE id = ?2"));
    std::size_t sealed = 0;
    for (const auto& [id, key] : rows) {
        // A key that carries the prefix is sealed already; passing over it keeps it out of the
        // count.
        if (key.starts_with(crypto::kSealedPrefix)) continue;
        const std::string_view plain = vl_core::trim_white_space(key);
        // White space other than blanks passes the SQL TRIM; it is no key.
        if (plain.empty()) continue;
        // The trimmed key is what gets sealed, so white space around it is not kept. On failure
        // only this row is skipped; returning the error would undo the keys sealed before it as
        // well.
        auto result = crypto::encrypt_if_plain(plain);
        if (!result) {
            log::warn(kLogTarget, "[migrate v59] AI 模型 #{} 的 Key 加密失败，保持明文: {}", id,
                      result.error().display());
            continue;
        }
        TRY(update.reset());
        TRY(update.bind_all(*result, id));
        TRY(update.execute());
        ++sealed;
    }

    // Two levels of optional: the outer one is empty when the config row does not exist, the inner
    // one when its value is NULL. Both must be checked before the text is read.
    auto asr = TRY(conn.query_optional<std::optional<std::string>>(
        "SELECT value FROM app_config WHERE key = 'asr.api_key'"));
    if (asr && *asr) {
        const std::string_view plain = vl_core::trim_white_space(**asr);
        if (!plain.empty() && !plain.starts_with(crypto::kSealedPrefix)) {
            auto result = crypto::encrypt_if_plain(plain);
            if (!result) {
                log::warn(kLogTarget, "[migrate v59] ASR Key 加密失败，保持明文: {}",
                          result.error().display());
            } else {
                TRY(conn.execute("UPDATE app_config SET value = ?1 WHERE key = 'asr.api_key'",
                                 *result));
                ++sealed;
            }
        }
    }
    log::info(kLogTarget, "数据库迁移: v58 -> v59 完成，已加密 {} 条 Key", sealed);
    return {};
}

Result<void> rewrite_v67(Connection& conn) {
    // The row reader is borrowed from the note queries and yields three values, so the columns
    // must stay in the order id, kind, config_json.
    auto query = TRY(conn.prepare(
        "SELECT id, kind, config_json FROM sync_backends WHERE kind IN ('webdav', 's3')"));
    auto rows = TRY(notes::map_note_date_rows(query));
    // Lets go of the SELECT on sync_backends before the same table is updated.
    query = vl_core::sql::Statement();
    auto update = TRY(conn.prepare("UPDATE sync_backends SET config_json = ?1 WHERE id = ?2"));
    std::size_t sealed = 0;
    for (const auto& [id, kind, config] : rows) {
        auto result = sync_v1::encrypt_config_secrets(kind, config);
        if (!result) {
            log::warn(kLogTarget, "[migrate v68] 同步后端 #{} 凭据加密失败，保持明文: {}", id,
                      result.error().display());
            continue;
        }
        // An unchanged config means there was nothing to seal, so the row is neither written nor
        // counted.
        if (*result == config) continue;
        TRY(update.reset());
        TRY(update.bind_all(*result, id));
        TRY(update.execute());
        ++sealed;
    }
    if (sealed > 0) log::info(kLogTarget, "[migrate v68] 已加密 {} 个同步后端的凭据", sealed);
    return {};
}

}  // namespace velmora::database::schema
