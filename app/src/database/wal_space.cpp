// The write-ahead log's share of the disk: its size, and the space a write
// refused for want of room gives back. The frames such a write put in the log
// lie past the log's committed end, where no reader looks and the next writer
// writes over them, so they can be cut off under SQLite's write lock without
// a checkpoint, which would need room of its own (the committed frames it
// copies may grow the database file).
#include <algorithm>
#include <array>
#include <cstring>

#include "database/mod.h"
#include "vl_core/log.h"

namespace velmora::database {

namespace fs = std::filesystem;
namespace log = vl_core::log;

std::uintmax_t wal_bytes(Connection& conn) {
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (file == nullptr || *file == '\0') return 0;
    // The log SQLite has open, without looking its name up: every hold of
    // the main connection asks.
    sqlite3_file* log = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
        log != nullptr && log->pMethods != nullptr &&
        log->pMethods->xFileSize(log, &size) == SQLITE_OK)
        return static_cast<std::uintmax_t>(std::max<sqlite3_int64>(size, 0));
    std::error_code ec;
    const auto bytes = fs::file_size(std::string(file) + "-wal", ec);
    return ec ? 0 : bytes;
}

namespace {

// The wal-index header, twice at the start of the shared memory (SQLite's
// file format: the fields in the machine's byte order), and the log file's
// own header and frame header.
constexpr std::size_t kIndexHeaderBytes = 48;
constexpr std::uint32_t kIndexVersion = 3007000;
constexpr std::size_t kIndexInitOffset = 12;
constexpr std::size_t kIndexPageSizeOffset = 14;
constexpr std::size_t kIndexFramesOffset = 16;
constexpr std::size_t kIndexSaltOffset = 32;
constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kLogSaltOffset = 16;
constexpr std::size_t kFrameHeaderBytes = 24;

struct LogIndex {
    std::uint32_t frames = 0;  // committed frames (mxFrame)
    std::uint32_t page_bytes = 0;
    std::array<unsigned char, 8> salts{};
};

std::uint32_t read_u32(const unsigned char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The committed end of the log as every connection sees it, from the
// wal-index the connection has mapped. Read under the write lock: only a
// writer changes the header. None when the index is not there or its two
// copies differ.
std::optional<LogIndex> read_log_index(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2)
        return std::nullopt;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr)
        return std::nullopt;
    std::array<unsigned char, 2 * kIndexHeaderBytes> copies{};
    std::memcpy(copies.data(), const_cast<void*>(region), copies.size());
    const unsigned char* h = copies.data();
    if (std::memcmp(h, h + kIndexHeaderBytes, kIndexHeaderBytes) != 0 || h[kIndexInitOffset] == 0 ||
        read_u32(h) != kIndexVersion)
        return std::nullopt;
    LogIndex index;
    std::uint16_t page = 0;
    std::memcpy(&page, h + kIndexPageSizeOffset, sizeof page);
    index.page_bytes = page == 1 ? 65536 : page;  // 65536 does not fit: it is kept as 1
    index.frames = read_u32(h + kIndexFramesOffset);
    std::memcpy(index.salts.data(), h + kIndexSaltOffset, index.salts.size());
    return index;
}

enum class Cut { Done, Busy, Unknown };

struct CutBack {
    Cut outcome = Cut::Done;
    std::uintmax_t given_back = 0;
};

// Cuts the log file of `conn` back to `usual_bytes`, or to its committed end
// where that lies further, inside a write transaction of its own so that no
// other connection of any process appends frames meanwhile.
Result<CutBack> cut_log_back(Connection& conn, std::uintmax_t usual_bytes) {
    if (TRY(conn.query_value<std::string>("PRAGMA journal_mode")) != "wal") return CutBack{};
    if (auto begun = conn.exec_batch("BEGIN IMMEDIATE"); !begun) {
        if (begun.error().primary_code() == SQLITE_BUSY) return CutBack{Cut::Busy, 0};
        return fail(begun.error());
    }
    struct Rollback {
        Connection& conn;
        ~Rollback() {
            if (auto done = conn.exec_batch("ROLLBACK"); !done)
                log::warn(kLogTarget, "[db] 结束预写日志截断的事务失败: {}", done.error().message);
        }
    } rollback{conn};

    sqlite3_file* wal = nullptr;
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
        wal == nullptr || wal->pMethods == nullptr)
        return CutBack{Cut::Unknown, 0};
    const auto index = read_log_index(conn.raw());
    if (!index) return CutBack{Cut::Unknown, 0};
    std::uintmax_t committed_end = 0;
    if (index->frames > 0) {
        // The log the index describes: its file header carries the same salts.
        std::array<unsigned char, kLogHeaderBytes> header{};
        if (wal->pMethods->xRead(wal, header.data(), header.size(), 0) != SQLITE_OK ||
            std::memcmp(header.data() + kLogSaltOffset, index->salts.data(), index->salts.size()) !=
                0)
            return CutBack{Cut::Unknown, 0};
        committed_end = kLogHeaderBytes +
                        std::uintmax_t{index->frames} * (index->page_bytes + kFrameHeaderBytes);
    }
    sqlite3_int64 size = 0;
    if (const int rc = wal->pMethods->xFileSize(wal, &size); rc != SQLITE_OK)
        return fail(vl_core::sql::Error::from_code(rc));
    const std::uintmax_t keep = std::max(usual_bytes, committed_end);
    if (size <= 0 || static_cast<std::uintmax_t>(size) <= keep) return CutBack{};
    if (const int rc = wal->pMethods->xTruncate(wal, static_cast<sqlite3_int64>(keep));
        rc != SQLITE_OK)
        return fail(vl_core::sql::Error::from_code(rc));
    return CutBack{Cut::Done, static_cast<std::uintmax_t>(size) - keep};
}

}  // namespace

void give_back_space(Connection& conn, std::uintmax_t usual_bytes) {
    // Inside a transaction the frames past the committed end are still the
    // transaction's; the mark waits for the hold that ends it.
    if (!conn.is_open() || sqlite3_get_autocommit(conn.raw()) == 0) return;
    if (!conn.take_out_of_space_mark()) return;
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (file == nullptr || *file == '\0') return;
    auto cut = cut_log_back(conn, usual_bytes);
    // A cut refused itself is tried again after the next refused write, not
    // at every hold from now on.
    (void)conn.take_out_of_space_mark();
    if (!cut) {
        log::warn(kLogTarget, "[db] 写入因磁盘空间不足失败，截断预写日志也失败: {}",
                  cut.error().display());
    } else if (cut->outcome == Cut::Busy) {
        log::warn(kLogTarget, "[db] 写入因磁盘空间不足失败，预写日志正被其他连接写入，暂未截断");
    } else if (cut->outcome == Cut::Unknown) {
        log::warn(kLogTarget, "[db] 写入因磁盘空间不足失败，读不出预写日志的提交位置，未截断");
    } else if (cut->given_back > 0) {
        log::info(kLogTarget, "[db] 写入因磁盘空间不足失败，已截断预写日志，交还 {} 字节",
                  cut->given_back);
    }
}

}  // namespace velmora::database
