/*
 * Turns an import journal into JSON text and back, and stamps and reads the application id by
 * which a database shows whether it was swapped in. mark_staged_database fills the journal's token
 * and application_id, so it has to run before the write_import_journal that records them. After a
 * restart read_import_journal rebuilds the struct, database_replaced compares the live file with
 * its token, and unmark_live_database puts the own id back. These calls share no memory: the state
 * lies in the journal file and in the database header.
 */
#include "services/sync_import_journal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "crypto/crypto.h"
#include "services/sync_package.h"
#include "util/file_write.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using nlohmann::ordered_json;

namespace {

// A journal is a few hundred bytes.
constexpr std::uint64_t kMaxJournalBytes = 64 * 1024;

// These words are the file format: parse_checked accepts exactly these two, so both places change
// together.
std::string_view phase_word(ImportJournal::Phase phase) {
    return phase == ImportJournal::Phase::Committed ? "committed" : "replacing";
}

bool is_root(std::string_view name) {
    for (std::string_view root : kAssetRoots)
        if (name == root) return true;
    return false;
}

// A backup name of `root` (an asset root, or the database's file name) beside it.
bool is_backup_name(std::string_view name, std::string_view root) {
    // The strict size test demands at least one character after ".bak-" and keeps the substr below
    // in range: for the root "images", "images.bak-1" (12 > 11) passes and "images.bak-" (11) does
    // not. Refusing "/" and ".." keeps the joined path directly inside its folder.
    return name.size() > root.size() + 5 && name.starts_with(root) &&
           name.substr(root.size(), 5) == ".bak-" && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// Stops at the first key that is absent, of the wrong type or names something outside the expected
// roots, and puts that key into the error. Keys it does not know are ignored.
Result<ImportJournal> parse_checked(const fs::path& data_dir, std::string_view text) {
    auto bad = [](std::string_view what) {
        return fail(AppError::custom(fmt::format("导入日志内容无效: {}", what)));
    };
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return bad("不是 JSON 对象");
    ImportJournal out;
    // value() throws when the phase is there but is no string, which parse() turns into an error;
    // an absent phase reads as "" and is refused below.
    const auto phase = j.value("phase", std::string());
    if (phase == "committed")
        out.phase = ImportJournal::Phase::Committed;
    else if (phase != "replacing")
        return bad("phase");
    if (!j.contains("database") || !j["database"].is_string()) return bad("database");
    // A name of the data directory's own, or a path of a database elsewhere.
    const fs::path database(j["database"].get<std::string>());
    if (database.empty()) return bad("database");
    // Counterpart of write_import_journal, which stores a bare name when the database lies
    // directly in the data directory. Such a name is resolved against the data_dir passed in now.
    out.database = (database.is_absolute() ? database : data_dir / database).string();
    // Absent and null both leave the token empty, for which database_replaced answers false.
    if (j.contains("token") && !j["token"].is_null()) {
        if (!j["token"].is_number_integer()) return bad("token");
        out.token = j["token"].get<std::int32_t>();
    }
    if (!j.contains("applicationId") || !j["applicationId"].is_number_integer())
        return bad("applicationId");
    out.application_id = j["applicationId"].get<std::int32_t>();
    // Both lists have the same form and must be present, though either may be empty.
    for (const char* key : {"swaps", "merged"}) {
        if (!j.contains(key) || !j[key].is_array()) return bad(key);
        for (const auto& s : j[key]) {
            if (!s.is_object() || !s.contains("root") || !s["root"].is_string()) return bad(key);
            AssetSwap swap{s["root"].get<std::string>(), std::nullopt};
            // Checked before the backup, whose name is then measured against this root.
            if (!is_root(swap.root)) return bad(key);
            if (s.contains("backup") && !s["backup"].is_null()) {
                if (!s["backup"].is_string()) return bad(key);
                const std::string name = s["backup"].get<std::string>();
                if (!is_backup_name(name, swap.root)) return bad(key);
                swap.backup = data_dir / name;
            }
            (std::string_view(key) == "swaps" ? out.swaps : out.merged).push_back(std::move(swap));
        }
    }
    if (!j.contains("settings") || !j["settings"].is_boolean()) return bad("settings");
    out.settings = j["settings"].get<bool>();
    // (Absent in the journals of earlier versions.)
    if (j.contains("databaseBackup") && !j["databaseBackup"].is_null()) {
        if (!j["databaseBackup"].is_string()) return bad("databaseBackup");
        const std::string name = j["databaseBackup"].get<std::string>();
        // The backup must be named after the database itself: for "a.db" a name such as
        // "a.db.bak-1" is accepted. Only the name is kept, as database_backup_path adds the
        // folder.
        if (!is_backup_name(name, fs::path(out.database).filename().string()))
            return bad("databaseBackup");
        out.database_backup = name;
    }
    return out;
}

// The nlohmann accessors report a type mismatch by throwing; catching it here lets callers deal
// with a Result alone.
Result<ImportJournal> parse(const fs::path& data_dir, std::string_view text) {
    try {
        return parse_checked(data_dir, text);
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::custom(fmt::format("导入日志内容无效: {}", e.what())));
    }
}

Result<vl_core::sql::Connection> open_database(const fs::path& path, int flags) {
    auto conn = vl_core::sql::Connection::open(path.string(), flags);
    if (!conn) return fail(AppError(conn.error()));
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(conn->raw(), 5000);
    return conn;
}

Result<std::int32_t> application_id_of(vl_core::sql::Connection& conn) {
    auto id = conn.query_value<std::int64_t>("PRAGMA application_id");
    if (!id) return fail(AppError(id.error()));
    // SQLite keeps this id as a signed 32-bit header field, so the narrowing loses nothing.
    return static_cast<std::int32_t>(*id);
}

// The statement that sets an application id: a pragma takes no bound
// parameter, and the number is the program's own.
std::string set_application_id(std::int32_t id) {
    return fmt::format("PRAGMA application_id = {}", id);
}

}  // namespace

std::optional<fs::path> ImportJournal::database_backup_path() const {
    if (!database_backup) return std::nullopt;
    // Beside the database, which need not be in the data directory.
    return fs::path(database).parent_path() / *database_backup;
}

Result<void> write_import_journal(const fs::path& data_dir, const ImportJournal& journal) {
    ordered_json j = ordered_json::object();
    j["phase"] = phase_word(journal.phase);
    const fs::path database(journal.database);
    j["database"] =
        database.parent_path() == data_dir ? database.filename().string() : journal.database;
    j["token"] = journal.token ? ordered_json(*journal.token) : ordered_json(nullptr);
    j["applicationId"] = journal.application_id;
    auto roots = [](const std::vector<AssetSwap>& list) {
        ordered_json out = ordered_json::array();
        for (const AssetSwap& s : list) {
            // Each inner pair starts with a string, so nlohmann builds an object here, not an
            // array of arrays.
            out.push_back({{"root", s.root},
                           {"backup", s.backup ? ordered_json(s.backup->filename().string())
                                               : ordered_json(nullptr)}});
        }
        return out;
    };
    j["swaps"] = roots(journal.swaps);
    j["merged"] = roots(journal.merged);
    j["settings"] = journal.settings;
    j["databaseBackup"] =
        journal.database_backup ? ordered_json(*journal.database_backup) : ordered_json(nullptr);
    return util::replace_file_through(
        data_dir / kImportJournal, data_dir / kImportJournalTemp,
        j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::optional<ImportJournal>> read_import_journal(const fs::path& data_dir) {
    const fs::path path = data_dir / kImportJournal;
    std::error_code ec;
    // symlink_status looks at the name itself, so a link whose target is gone is not taken for "no
    // journal".
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<ImportJournal>{};
    auto text = TRY(util::read_file_at_most(path, kMaxJournalBytes));
    if (!text) return fail(AppError::custom("导入日志内容无效: 文件过大"));
    return std::optional<ImportJournal>{TRY(parse(data_dir, *text))};
}

std::error_code remove_import_journal(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove(data_dir / kImportJournal, ec);
    // Flushes the folder entry so that the removal lasts through a power cut. A journal already
    // gone sets no error, so the call can be repeated.
    if (!ec) util::sync_folder(data_dir);
    return ec;
}

Result<void> mark_staged_database(const fs::path& staged, const fs::path& live,
                                  ImportJournal& journal) {
    auto conn = TRY(open_database(staged, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    const std::int32_t own = TRY(application_id_of(conn));
    std::optional<std::int32_t> live_id;
    std::error_code ec;
    // A live file that is missing or cannot be read just leaves live_id empty; the token is then
    // compared with the staged id alone.
    if (fs::exists(live, ec)) {
        if (auto live_conn = open_database(live, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX))
            if (auto id = application_id_of(*live_conn)) live_id = *id;
    }
    std::int32_t token = 0;
    do {
        auto bytes = crypto::random_salt();
        std::uint32_t raw = 0;
        // Four random bytes make one number and the mask drops the sign bit: 80 00 00 05 becomes
        // 0x80000005, then 5.
        for (int i = 0; i < 4; ++i) raw = raw << 8 | bytes[static_cast<std::size_t>(i)];
        token = static_cast<std::int32_t>(raw & 0x7fffffff);
    } while (token == 0 || token == own || (live_id && token == *live_id));
    // The journal is filled in only after the id is set, so a failure leaves its fields as they
    // were.
    auto set = conn.exec_batch(set_application_id(token));
    if (!set) return fail(AppError(set.error()));
    journal.token = token;
    journal.application_id = own;
    return {};
}

Result<bool> database_replaced(const ImportJournal& journal) {
    if (!journal.token) return false;
    std::error_code ec;
    if (!fs::exists(journal.database, ec)) return false;
    // Read-write, so that a transaction cut short is rolled back first.
    auto conn = TRY(open_database(journal.database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    return TRY(application_id_of(conn)) == *journal.token;
}

void unmark_live_database(const ImportJournal& journal) {
    if (!journal.token) return;
    auto conn = open_database(journal.database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    Result<void> done = conn ? Result<void>{} : fail(conn.error());
    if (conn) {
        auto id = application_id_of(*conn);
        if (!id) {
            // The id is put back only where the token still stands, so a second call, or one on a
            // database that was never replaced, changes nothing.
            done = fail(id.error());
        } else if (*id == *journal.token) {
            if (auto set = conn->exec_batch(set_application_id(journal.application_id)); !set)
                done = fail(AppError(set.error()));
        }
    }
    if (!done)
        log::warn(kLogTarget, "[sync] 恢复导入数据库的 application_id 失败: {}",
                  done.error().display());
}

}  // namespace velmora::services::sync
