// The backend store of database/sync_v1_backends.h.
#include "database/sync_v1_backends.h"

#include <fmt/format.h>

#include <limits>

#include "crypto/crypto.h"
#include "database/sync_v1.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::database::sync_v1 {

using OrderedJson = nlohmann::ordered_json;
using vl_core::sql::Statement;

namespace {

// The one column list of every read of backend rows.
constexpr const char* kColumns =
    "id, kind, name, config_json, enabled, auto_sync, sync_interval_min, last_push_ts, "
    "last_pull_ts, created_at, updated_at, last_error, last_error_at";

// Malformed text and valid JSON of another type, such as [1], both give nullopt; callers do not
// need to tell them apart.
std::optional<OrderedJson> parse_object(std::string_view text) {
    auto parsed = vl_core::read_ordered_json_input(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// The configuration with its secrets unsealed; `config` unchanged when the
// kind has none or the text is not a JSON object.
std::string unseal_config(std::int64_t id, std::string_view kind, const std::string& config) {
    // Without secret fields the stored text is returned exactly as it is; with them it is parsed
    // and written again, so its spacing may change.
    auto fields = secret_fields(kind);
    if (fields.empty()) return config;
    auto object = parse_object(config);
    if (!object) return config;
    bool unreadable = false;
    for (std::string_view field : fields) {
        auto it = object->find(std::string(field));
        if (it == object->end() || !it->is_string()) continue;
        auto plain = crypto::decrypt_secret_if_encrypted(it->get_ref<const std::string&>());
        if (plain) {
            *it = std::move(*plain);
        } else {
            // The message carries the backend id, the field name and the error, not the stored
            // value.
            vl_core::log::warn(kLogTarget,
                               "[sync-v1] backend #{} 的 {} 解密失败（通常是换了机器 / "
                               "改了主机名），需在同步设置里重新填写: {}",
                               id, field, plain.error().display());
            *it = "";
            unreadable = true;
        }
    }
    // Set after the loop because adding a member to an ordered_json can move its storage and
    // invalidate iterators such as `it`. The marker lets decode_backend_config tell a blanked
    // secret from one that was saved empty.
    if (unreadable) (*object)["_secretUnreadable"] = true;
    try {
        return object->dump();
    } catch (const nlohmann::json::exception&) {
        // dump() throws when a string is not valid UTF-8; the caller then gets the stored text
        // with its secrets still sealed.
        return config;
    }
}

// A missing member, a member that is not a string and a value that is not an object all give the
// same error. An empty string counts as present.
Result<std::string> required_text(const OrderedJson& object, const char* key) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fail(AppError::invalid_input(fmt::format("config_json 缺字段: {}", key)));
}

// The fallback is for a missing or non-string member only: a region stored as "" stays "" and does
// not become "auto".
std::string optional_text(const OrderedJson& object, const char* key, std::string_view absent) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(absent);
}

}  // namespace

std::string_view kind_text(BackendKind kind) {
    switch (kind) {
        case BackendKind::Local:
            return "local";
        case BackendKind::Webdav:
            return "webdav";
        case BackendKind::S3:
            return "s3";
        case BackendKind::Lan:
            return "lan";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind gets no case.
    return "local";
}

// The match is exact and case-sensitive: "S3" gives nullopt. A new kind needs an entry both here
// and in kind_text, or its rows will not read back as the same kind.
std::optional<BackendKind> parse_kind(std::string_view text) {
    if (text == "local") return BackendKind::Local;
    if (text == "webdav") return BackendKind::Webdav;
    if (text == "s3") return BackendKind::S3;
    if (text == "lan") return BackendKind::Lan;
    return std::nullopt;
}

// Sealing, unsealing and the keeping of left-out secrets in update_backend all go by this list, so
// a secret member missing here would be stored as plain text. The names must equal the keys
// decode_backend_config reads.
std::vector<std::string_view> secret_fields(std::string_view kind) {
    if (kind == "webdav") return {"password"};
    if (kind == "s3") return {"secretKey"};
    if (kind == "lan") return {"token"};
    return {};
}

// Absent optionals are written as null, so every key is present in the output. configJson is a
// string that holds JSON, not a nested object.
nlohmann::ordered_json to_json(const SyncBackend& b) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? OrderedJson(*v) : OrderedJson(nullptr);
    };
    OrderedJson out = OrderedJson::object();
    out["id"] = b.id;
    out["kind"] = kind_text(b.kind);
    out["name"] = b.name;
    out["configJson"] = b.config_json;
    out["enabled"] = b.enabled;
    out["autoSync"] = b.auto_sync;
    out["syncIntervalMin"] = b.sync_interval_min;
    out["lastPushTs"] = opt(b.last_push_ts);
    out["lastPullTs"] = opt(b.last_pull_ts);
    out["createdAt"] = b.created_at;
    out["updatedAt"] = b.updated_at;
    out["lastError"] = opt(b.last_error);
    out["lastErrorAt"] = opt(b.last_error_at);
    return out;
}

// The indexes follow the order of kColumns, from 0 for id to 12 for last_error_at; a change to one
// must be made in the other. config_json comes out unsealed and has to pass through
// encrypt_config_secrets before it is stored again.
vl_core::sql::Result<SyncBackend> row_to_backend(Statement& row) {
    SyncBackend b;
    b.id = TRY(row.get<std::int64_t>(0));
    std::string kind = TRY(row.get<std::string>(1));
    b.name = TRY(row.get<std::string>(2));
    std::string config = TRY(row.get<std::string>(3));
    b.enabled = TRY(row.get<bool>(4));
    b.auto_sync = TRY(row.get<bool>(5));
    b.sync_interval_min = TRY(row.get<std::int64_t>(6));
    b.last_push_ts = TRY(row.get<std::optional<std::string>>(7));
    b.last_pull_ts = TRY(row.get<std::optional<std::string>>(8));
    b.created_at = TRY(row.get<std::string>(9));
    b.updated_at = TRY(row.get<std::string>(10));
    b.last_error = TRY(row.get<std::optional<std::string>>(11));
    b.last_error_at = TRY(row.get<std::optional<std::string>>(12));
    // An unknown kind text such as "other" is shown as Local, but unsealing goes by the stored
    // text, which has no secret fields, so that configuration is left untouched.
    b.kind = parse_kind(kind).value_or(BackendKind::Local);
    b.config_json = unseal_config(b.id, kind, config);
    return b;
}

Result<std::optional<SyncBackend>> get_backend(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    std::optional<SyncBackend> found;
    TRY(guard->for_each_row(
        fmt::format("SELECT {} FROM sync_backends WHERE id = ?1", kColumns),
        [&](Statement& row) -> vl_core::sql::Result<void> {
            // The optional stays empty when no row has the id; that is a normal result and not an
            // error.
            if (!found) found = TRY(row_to_backend(row));
            return {};
        },
        id));
    return found;
}

Result<std::vector<SyncBackend>> list_backends(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<SyncBackend> rows;
    TRY(guard->for_each_row(fmt::format("SELECT {} FROM sync_backends ORDER BY id ASC", kColumns),
                            [&](Statement& row) -> vl_core::sql::Result<void> {
                                // A secret that cannot be unsealed does not fail the list:
                                // unseal_config blanks it and marks the configuration.
                                rows.push_back(TRY(row_to_backend(row)));
                                return {};
                            }));
    return rows;
}

Result<std::int64_t> insert_backend(DbHandle& db, const SyncBackendInput& input) {
    // Sealing comes before the lock, so a failure here touches no table and the connection is not
    // held meanwhile.
    std::string sealed = TRY(encrypt_config_secrets(kind_text(input.kind), input.config_json));
    auto guard = TRY(lock_conn(db));
    TRY(
        guard->execute("INSERT INTO sync_backends (kind, name, config_json, enabled, auto_sync, "
                       "sync_interval_min) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       kind_text(input.kind), input.name, sealed, input.enabled.value_or(true),
                       input.auto_sync.value_or(false), input.sync_interval_min.value_or(30)));
    // The row id belongs to the connection's latest insert, so it must be read under the same
    // guard; after a release another insert could change it.
    return guard->last_insert_rowid();
}

Result<void> update_backend(DbHandle& db, std::int64_t id, const SyncBackendInput& input) {
    std::string_view kind = kind_text(input.kind);
    // Held from the read of the stored row to the UPDATE, so the secret copied below cannot be
    // replaced in between by another user of this lock.
    auto guard = TRY(lock_conn(db));
    auto stored = TRY(guard->query_rows<std::string, std::string>(
        "SELECT kind, config_json FROM sync_backends WHERE id = ?1", id));

    // A secret the UI left out keeps its stored (sealed) value, as long as
    // the kind stays the same.
    std::string config = input.config_json;
    // With no such row this step is skipped and the UPDATE below reports the missing id.
    if (!stored.empty() && std::get<0>(stored.front()) == kind) {
        auto given = parse_object(input.config_json);
        auto kept = parse_object(std::get<1>(stored.front()));
        if (given && kept) {
            bool copied = false;
            for (std::string_view field : secret_fields(kind)) {
                std::string key(field);
                // Given {"url":"b"} over a stored {"url":"a","password":P}, only P is copied and
                // the url stays "b". A member that is present but empty counts as given and
                // replaces the stored secret.
                if (given->contains(key) || !kept->contains(key)) continue;
                (*given)[key] = (*kept)[key];
                copied = true;
            }
            if (copied) {
                try {
                    config = given->dump();
                } catch (const nlohmann::json::exception&) {
                    config = input.config_json;
                }
            }
        }
    }
    // Works on the merged text, so a newly typed secret is sealed, while one copied above is
    // already sealed and relies on encrypt_if_plain leaving it alone.
    std::string sealed = TRY(encrypt_config_secrets(kind, config));
    // Unlike a left-out secret, a left-out enabled, auto_sync or interval does not keep its stored
    // value: true, false and 30 are written.
    auto changed = TRY(guard->execute(
        "UPDATE sync_backends SET kind = ?1, name = ?2, config_json = ?3, enabled = ?4, "
        "auto_sync = ?5, sync_interval_min = ?6, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?7",
        kind, input.name, sealed, input.enabled.value_or(true), input.auto_sync.value_or(false),
        input.sync_interval_min.value_or(30), id));
    // SQLite counts matched rows even when the new values equal the old ones, so 0 means that the
    // id does not exist.
    if (changed == 0) return fail(AppError::not_found(fmt::format("sync_backend {} 不存在", id)));
    return {};
}

// An unknown id answers false and is not an error.
Result<bool> delete_backend(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute("DELETE FROM sync_backends WHERE id = ?1", id));
    return changed > 0;
}

Result<void> set_last_error(DbHandle& db, std::int64_t id, const std::optional<std::string>& text) {
    auto guard = TRY(lock_conn(db));
    if (text) {
        TRY(guard->execute(
            "UPDATE sync_backends SET last_error = ?1, last_error_at = datetime('now', "
            "'localtime') WHERE id = ?2",
            *text, id));
    } else {
        // The extra condition skips a row that has no error, so clearing again after each success
        // changes nothing. Neither branch touches updated_at, and an unknown id passes silently.
        TRY(
            guard->execute("UPDATE sync_backends SET last_error = NULL, last_error_at = NULL "
                           "WHERE id = ?1 AND last_error IS NOT NULL",
                           id));
    }
    return {};
}

// Stores the text exactly as given, so the caller must have sealed it. An unknown id is not
// reported here, unlike in update_backend.
Result<void> set_backend_config(DbHandle& db, std::int64_t id, std::string_view sealed_config) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "UPDATE sync_backends SET config_json = ?1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?2",
        sealed_config, id));
    return {};
}

// Expects an unsealed configuration, as row_to_backend yields it: secrets are taken over as they
// stand. JSON that is valid but not an object passes the parse step and fails at the first
// required member.
Result<BackendConfig> decode_backend_config(BackendKind kind, std::string_view config_json) {
    auto parsed = vl_core::read_ordered_json_input(config_json);
    if (!parsed)
        return fail(
            AppError::custom(fmt::format("config_json 解析失败: {}", parsed.error().message)));
    const OrderedJson& c = *parsed;
    if (c.is_object()) {
        // Checked before the members because the blanked secret is an empty string, which
        // required_text would accept as a password.
        auto marker = c.find("_secretUnreadable");
        if (marker != c.end() && marker->is_boolean() && marker->get<bool>())
            return fail(AppError::invalid_input(
                "保存的同步密码无法解密（更换电脑或修改主机名后会出现），请在同步设置里编辑该后"
                "端、重新填写密码后保存"));
    }
    switch (kind) {
        case BackendKind::Local:
            return LocalConfig{TRY(required_text(c, "path"))};
        case BackendKind::Webdav: {
            WebdavConfig w;
            w.url = TRY(required_text(c, "url"));
            w.username = TRY(required_text(c, "username"));
            w.password = TRY(required_text(c, "password"));
            return w;
        }
        case BackendKind::S3: {
            S3Config s;
            s.endpoint = TRY(required_text(c, "endpoint"));
            s.region = optional_text(c, "region", "auto");
            s.bucket = TRY(required_text(c, "bucket"));
            s.access_key = TRY(required_text(c, "accessKey"));
            s.secret_key = TRY(required_text(c, "secretKey"));
            s.prefix = optional_text(c, "prefix", "");
            return s;
        }
        case BackendKind::Lan: {
            LanConfig l;
            if (c.is_object()) {
                // A missing hosts list leaves l.hosts empty without an error, and entries that are
                // not strings are skipped: ["a", 5, "b"] gives a and b.
                auto hosts = c.find("hosts");
                if (hosts != c.end() && hosts->is_array())
                    for (const auto& h : *hosts)
                        if (h.is_string()) l.hosts.push_back(h.get<std::string>());
            }
            // end() stands for "absent" in the non-object case too, so one test covers both.
            // Negative numbers, fractions and quoted numbers are refused. The range is checked
            // before the cast, which would wrap 65536 to 0; 65535 is the largest port accepted.
            auto port = c.is_object() ? c.find("port") : c.end();
            if (port == c.end() || !port->is_number_unsigned() ||
                port->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
                return fail(AppError::invalid_input("config_json 缺字段: port"));
            l.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
            l.fp = TRY(required_text(c, "fp"));
            l.token = TRY(required_text(c, "token"));
            return l;
        }
    }
    // Reached only when `kind` holds a value outside the enumerators, since each case above
    // returns.
    return fail(AppError::custom("config_json 解析失败: unknown kind"));
}

}  // namespace velmora::database::sync_v1
