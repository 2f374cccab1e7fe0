/*
 * Keeps model services in the ai_models table, with one of them marked as the default. Reads share
 * one column list and one row mapper, which unseals the key; create and update pass their input
 * through the clamping and sealing helpers, then read the row back. The mark lives in the rows
 * themselves, so creating, deleting, choosing and looking up the default all take part in
 * maintaining it. The functions given a DbHandle lock the connection themselves, so one that calls
 * another lets go of its own guard first.
 */
#include "database/ai_models.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "database/column_updates.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::database::ai {

namespace {

namespace log = vl_core::log;
using vl_core::sql::Statement;

// The order is a contract with ai_model_from_row, which reads by position: created_at is index 9,
// max_output index 11. A new column goes at the end, or the indexes there must shift with it.
constexpr std::string_view kColumns =
    "id, name, provider, api_url, api_key, model_id, is_default, max_context, max_tokens, "
    "created_at, limits_source, max_output";

std::string select_sql(std::string_view rest) {
    return fmt::format("SELECT {} FROM ai_models {}", kColumns, rest);
}

vl_core::sql::Result<AiModel> ai_model_from_row(const Statement& row) {
    AiModel m;
    m.id = TRY(row.get<std::int64_t>(0));
    m.name = TRY(row.get<std::string>(1));
    m.provider = TRY(row.get<std::string>(2));
    m.api_url = TRY(row.get<std::string>(3));
    // Held aside as the sealed text; it is unsealed once the whole row has been read, with the row
    // id naming the service in the warning.
    auto stored_key = TRY(row.get<std::optional<std::string>>(4));
    m.model_id = TRY(row.get<std::string>(5));
    m.is_default = TRY(row.get<std::int64_t>(6)) != 0;
    m.max_context = TRY(row.get<std::int64_t>(7));
    m.max_tokens = TRY(row.get<std::optional<std::int64_t>>(8));
    m.created_at = TRY(row.get<std::string>(9));
    m.limits_source = TRY(row.get<std::optional<std::string>>(10));
    m.max_output = TRY(row.get<std::optional<std::int64_t>>(11));
    if (stored_key)
        m.api_key = crypto::decrypt_secret_or_warn(*stored_key, fmt::format("AI 模型 #{}", m.id));
    // Taken from the unsealed value rather than the column, so a stored key that cannot be
    // unsealed counts as no key.
    m.has_api_key = m.api_key.has_value();
    return m;
}

// The first row of `sql` (bound to `args`), or none.
template <class... A>
vl_core::sql::Result<std::optional<AiModel>> first_model(Connection& conn, const std::string& sql,
                                                         const A&... args) {
    // Steps once, so further matches are ignored. A failed statement is the outer error, while a
    // query without a match succeeds with an empty optional; callers have to check both layers.
    auto stmt = TRY(conn.prepare(sql));
    TRY(stmt.bind_all(args...));
    if (!TRY(stmt.step())) return std::optional<AiModel>{};
    return std::optional<AiModel>{TRY(ai_model_from_row(stmt))};
}

// An optional column value as the statement binds it: a number or NULL.
void set_optional_int(ColumnUpdates& updates, std::string_view column,
                      const std::optional<std::int64_t>& v) {
    // The column name is formatted into the SQL text, so it must be a constant from the code; only
    // the number is bound. NULL is written as fixed text and binds nothing.
    if (v)
        updates.set(fmt::format("{} = ?", column), *v);
    else
        updates.set_fixed(fmt::format("{} = NULL", column));
}

}  // namespace

nlohmann::ordered_json ai_model_to_json(const AiModel& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["name"] = m.name;
    j["provider"] = m.provider;
    j["api_url"] = m.api_url;
    // Writes the key in plain text if the record still holds one; hide_key is what turns this
    // field into null.
    j["api_key"] = m.api_key ? nlohmann::ordered_json(*m.api_key) : nlohmann::ordered_json(nullptr);
    j["has_api_key"] = m.has_api_key;
    j["model_id"] = m.model_id;
    j["is_default"] = m.is_default;
    j["max_context"] = m.max_context;
    j["limits_source"] = m.limits_source ? nlohmann::ordered_json(*m.limits_source)
                                         : nlohmann::ordered_json(nullptr);
    j["max_output"] =
        m.max_output ? nlohmann::ordered_json(*m.max_output) : nlohmann::ordered_json(nullptr);
    j["max_tokens"] =
        m.max_tokens ? nlohmann::ordered_json(*m.max_tokens) : nlohmann::ordered_json(nullptr);
    j["created_at"] = m.created_at;
    return j;
}

AiModel hide_key(AiModel model) {
    model.api_key.reset();
    return model;
}

std::int64_t clamp_max_context(std::optional<std::int64_t> v) {
    // None, 0 and -5 all give 0, 200 is raised to 1000, and 32000 stays as it is.
    if (!v || *v <= 0) return 0;
    return std::max<std::int64_t>(*v, 1000);
}

Result<std::optional<std::string>> seal_model_api_key(const std::optional<std::string>& key) {
    if (!key) return std::optional<std::string>{};
    // The trimmed view points into the caller's string, which outlives this call. A key of blanks
    // only ends as none and is stored as NULL.
    std::string_view trimmed = vl_core::trim_white_space(*key);
    if (trimmed.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(crypto::encrypt_if_plain(trimmed))};
}

Result<AiModel> get_ai_model(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto model = TRY(first_model(*guard, select_sql("WHERE id = ?1"), id));
    if (!model) return fail(AppError::no_rows());
    return std::move(*model);
}

Result<AiModel> get_default_ai_model(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto marked = first_model(*guard, select_sql("WHERE is_default = 1 LIMIT 1"));
    // Two layers again: the query has to succeed and a row has to be found before the marked
    // service is returned.
    if (marked && *marked) return std::move(**marked);
    auto oldest = first_model(*guard, select_sql("ORDER BY created_at ASC, id ASC LIMIT 1"));
    if (!oldest || !*oldest)
        return fail(AppError::not_found("尚未配置任何模型服务，请到「设置 → 模型服务」添加"));
    AiModel model = std::move(**oldest);
    // Only the mark is at stake: the row is usable as the default either way.
    (void)guard->execute("UPDATE ai_models SET is_default = 1 WHERE id = ?1", model.id);
    log::info(kAiLogTarget, "[ai] 库内无默认标记，自动 promote #{} 为默认（兜底 T-B02）", model.id);
    // The record was read before the UPDATE, so its flag is set by hand to match the mark.
    model.is_default = true;
    return model;
}

Result<std::vector<AiModel>> list_ai_models(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<AiModel> out;
    TRY(guard->for_each_row(select_sql("ORDER BY is_default DESC, created_at"),
                            [&](Statement& row) -> vl_core::sql::Result<void> {
                                out.push_back(TRY(ai_model_from_row(row)));
                                return {};
                            }));
    return out;
}

Result<AiModel> create_ai_model(DbHandle& db, const AiModelInput& input) {
    std::int64_t id = 0;
    {
        auto guard = TRY(lock_conn(db));
        // value_or folds the outer layer of the patch away: an absent field and an explicit null
        // both become none, which the clamp turns into 0. The three optional columns in the INSERT
        // are folded alike and store NULL.
        std::int64_t max_context = clamp_max_context(input.max_context.value_or(std::nullopt));
        auto key = TRY(seal_model_api_key(input.api_key));
        TRY(guard->execute(
            "INSERT INTO ai_models (name, provider, api_url, api_key, model_id, max_context, "
            "max_tokens, limits_source, max_output) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            input.name, input.provider, input.api_url, key, input.model_id, max_context,
            input.max_tokens.value_or(std::nullopt), input.limits_source.value_or(std::nullopt),
            input.max_output.value_or(std::nullopt)));
        // Read under the same lock and before anything else is inserted, since the connection
        // remembers only its latest insert.
        id = guard->last_insert_rowid();
        auto marked =
            guard->query_value<std::int64_t>("SELECT COUNT(*) FROM ai_models WHERE is_default = 1");
        // The first service in an empty table gets the mark here; a later one finds a count of 1
        // and leaves the mark where it is.
        if (!marked || *marked == 0) {
            TRY(guard->execute("UPDATE ai_models SET is_default = 1 WHERE id = ?1", id));
            log::info(kAiLogTarget, "[ai] 库内无默认模型，已自动把新建 #{} 设为默认（修 T-B02）",
                      id);
        }
    }
    // The block above has ended and released the guard, because get_ai_model takes the lock
    // itself.
    return get_ai_model(db, id);
}

Result<AiModel> update_ai_model(DbHandle& db, std::int64_t id, const AiModelInput& input) {
    {
        auto guard = TRY(lock_conn(db));
        ColumnUpdates updates;
        updates.set("name = ?", input.name);
        updates.set("provider = ?", input.provider);
        updates.set("api_url = ?", input.api_url);
        updates.set("model_id = ?", input.model_id);
        // Only the outer layer is tested, so an explicit null gets through and is stored as 0, not
        // NULL; an absent field leaves the column alone.
        if (input.max_context)
            updates.set("max_context = ?", clamp_max_context(*input.max_context));
        // No key in the input keeps the stored one. A key that is present but blank seals to none
        // and clears the column.
        if (input.api_key) {
            auto sealed = TRY(seal_model_api_key(input.api_key));
            if (sealed)
                updates.set("api_key = ?", *sealed);
            else
                updates.set_fixed("api_key = NULL");
        }
        if (input.max_tokens) set_optional_int(updates, "max_tokens", *input.max_tokens);
        if (input.limits_source) {
            if (*input.limits_source)
                updates.set("limits_source = ?", **input.limits_source);
            else
                updates.set_fixed("limits_source = NULL");
        }
        if (input.max_output) set_optional_int(updates, "max_output", *input.max_output);
        TRY(updates.run(*guard, "ai_models", id));
    }
    return get_ai_model(db, id);
}

Result<void> delete_ai_model(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto tx = TRY(vl_core::sql::Savepoint::begin(*guard, "ai_model_delete"));
    // The flag has to be read before the DELETE, as the row that carries it is gone afterwards.
    auto flag =
        guard->query_optional<std::int64_t>("SELECT is_default FROM ai_models WHERE id = ?1", id);
    bool was_default = flag && *flag && **flag != 0;
    auto deleted = TRY(guard->execute("DELETE FROM ai_models WHERE id = ?1", id));
    // With services 1 (default), 2 and 3 in order of creation, deleting 1 moves the mark to 2,
    // while deleting 3 moves nothing.
    if (deleted > 0 && was_default) {
        auto next = TRY(guard->query_optional<std::int64_t>(
            "SELECT id FROM ai_models ORDER BY created_at ASC, id ASC LIMIT 1"));
        if (next) {
            TRY(guard->execute("UPDATE ai_models SET is_default = 1 WHERE id = ?1", *next));
            log::info(kAiLogTarget, "[ai] 删除默认模型 #{} 后，自动把 #{} 设为新默认", id, *next);
        } else {
            log::info(kAiLogTarget, "[ai] 删除最后一条 AI 模型 #{}，已无可用模型", id);
        }
    }
    // Commits last, so the deletion and the new mark take effect together.
    TRY(tx.commit());
    return {};
}

Result<void> set_default_ai_model(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // Clearing comes first; in the other order it would wipe the new mark as well.
    TRY(guard->execute("UPDATE ai_models SET is_default = 0"));
    TRY(guard->execute("UPDATE ai_models SET is_default = 1 WHERE id = ?1", id));
    return {};
}

}  // namespace velmora::database::ai
