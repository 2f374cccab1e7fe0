// The wiki links of a pull's notes are whole after any pull that ends, however
// it ended: every link whose target note is here has its row, as on the
// device that pushed the notes. A pull that could not read one note file
// leaves the others' links to it for the pull that brings it; a pull killed
// after any of its transactions (a batch of notes committed, the notes in
// and the links not yet resolved, in the middle of resolving them) leaves
// them to the next pull, or to the next start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "database/links.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/pull.h"

namespace {

using namespace velmora;
using namespace pull_test;
namespace fs = std::filesystem;

// Every link row as "source -> target", by the notes' stable ids.
std::set<std::string> link_rows(database::DbHandle& db) {
    std::set<std::string> rows;
    auto guard = database::lock_conn(db);
    EXPECT_TRUE(guard.has_value());
    auto read = (*guard)->query_rows<std::string, std::string>(
        "SELECT s.stable_uuid, t.stable_uuid FROM note_links l JOIN notes s ON s.id = "
        "l.source_id JOIN notes t ON t.id = l.target_id");
    EXPECT_TRUE(read.has_value());
    for (const auto& [source, target] : read.value_or(decltype(read)::value_type{}))
        rows.insert(source + " -> " + target);
    return rows;
}

std::set<std::string> stable_ids(database::DbHandle& db) {
    std::set<std::string> ids;
    auto guard = database::lock_conn(db);
    auto read = (*guard)->query_rows<std::string>("SELECT stable_uuid FROM notes");
    EXPECT_TRUE(read.has_value());
    for (const auto& [id] : read.value_or(decltype(read)::value_type{})) ids.insert(id);
    return ids;
}

// The rows of `pushed` whose two notes are both in `here`.
std::set<std::string> rows_among(const std::set<std::string>& pushed,
                                 const std::set<std::string>& here) {
    std::set<std::string> rows;
    for (const std::string& row : pushed) {
        const auto arrow = row.find(" -> ");
        if (here.contains(row.substr(0, arrow)) && here.contains(row.substr(arrow + 4)))
            rows.insert(row);
    }
    return rows;
}

// A device with `count` notes "Note i", each linking to two others and to
// a page that does not exist, its links derived once all are there.
void write_linked_notes(Device& device, int count) {
    std::vector<std::pair<std::int64_t, std::string>> notes;
    for (int i = 0; i < count; ++i) {
        const std::string content = fmt::format("see [[Note {}]], [[Note {}]] and [[Nowhere]]",
                                                (i * 7 + 1) % count, (i + count / 2) % count);
        notes.emplace_back(
            device.note(fmt::format("n{:03}", i), fmt::format("Note {}", i), content), content);
    }
    for (const auto& [id, content] : notes)
        ASSERT_TRUE(database::links::update_links_from_content(device.db(), id, content));
}

TEST(PullLinksWhole, TheNotesHereLinkToANoteWhoseFileCouldOnlyBeReadLater) {
    test_support::TempDir dir;
    const fs::path store_dir = dir.path() / "store";
    services::sync_v1::LocalBackend store(store_dir.string());
    Device pushed, pulled;
    write_linked_notes(pushed, 40);
    publish(pushed, store);
    const std::set<std::string> rows = link_rows(pushed.db());
    ASSERT_EQ(rows.size(), 80u);

    // A folder where one note file should be: the store cannot hand it over.
    const fs::path file = store_dir / "notes" / (test_support::uid("n005") + ".md");
    const std::string text = test_support::read_file(file);
    fs::remove(file);
    fs::create_directories(file);
    auto first = pulled.pull(store);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->downloaded, 39u);
    ASSERT_EQ(first->errors.size(), 1u);
    EXPECT_EQ(link_rows(pulled.db()), rows_among(rows, stable_ids(pulled.db())));

    fs::remove(file);
    test_support::write_file(file, text);
    auto second = pulled.pull(store);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->downloaded, 1u);
    EXPECT_TRUE(second->errors.empty()) << second->errors.front();
    EXPECT_EQ(link_rows(pulled.db()), rows);
}

// Kills the process around the Nth commit of the write-ahead log, as seen in
// the writes of SQLite's unix VFS: each frame is a 24-byte header, whose
// second word is not zero for the frame that commits a transaction, then its
// page. Killed before that header, the transaction is lost; killed once its
// page is written, it has committed. With N = 0 it only counts commits.
struct CommitKill {
    static inline std::uint64_t target = 0;
    static inline bool after = false;
    static inline std::uint64_t commits = 0;
    // The write of the committing frame's page: the kill follows it.
    static inline int page_fd = -1;
    static inline off_t page_offset = -1;
    static inline sqlite3_syscall_ptr real = nullptr;

    static bool is_log(int fd) {
        char link[64];
        char path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        return n > 4 && std::memcmp(path + n - 4, "-wal", 4) == 0;
    }
    static ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
        using Fn = ssize_t (*)(int, const void*, size_t, off_t);
        const Fn write = reinterpret_cast<Fn>(real);
        if (fd == page_fd && offset == page_offset) {
            const ssize_t written = write(fd, buf, size, offset);
            ::raise(SIGKILL);
            return written;
        }
        if (size == 24 && is_log(fd)) {
            const auto* header = static_cast<const unsigned char*>(buf);
            const bool commit =
                header[4] != 0 || header[5] != 0 || header[6] != 0 || header[7] != 0;
            if (commit && ++commits == target) {
                if (!after) ::raise(SIGKILL);
                page_fd = fd;
                page_offset = offset + 24;
            }
        }
        return write(fd, buf, size, offset);
    }
    static void install(std::uint64_t nth, bool kill_after) {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        real = vfs->xGetSystemCall(vfs, "pwrite64");
        target = nth;
        after = kill_after;
        commits = 0;
        page_fd = -1;
        page_offset = -1;
        vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64));
    }
    static void remove() {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs->xSetSystemCall(vfs, "pwrite64", nullptr);
    }
};

TEST(PullLinksWhole, APullKilledAfterAnyOfItsCommitsLeavesNoLinkMissing) {
    test_support::ScratchDir work("vl-pull-links");
    ASSERT_FALSE(work.path().empty());
    const fs::path store_dir = work.path() / "store";
    services::sync_v1::LocalBackend store(store_dir.string());
    std::set<std::string> rows;
    {
        // Two batches of notes, linked across them.
        Device pushed;
        write_linked_notes(pushed, 600);
        publish(pushed, store);
        rows = link_rows(pushed.db());
    }
    ASSERT_EQ(rows.size(), 1200u);
    const fs::path blank = work.path() / "blank";
    fs::create_directories(blank);
    { database::DbHandle::open((blank / "app.db").string()).value(); }
    auto fresh = [&](const std::string& name) {
        const fs::path dir = work.path() / name;
        fs::create_directories(dir);
        fs::copy(blank / "app.db", dir / "app.db");
        return dir;
    };

    // The uninterrupted pull, its commits counted.
    const fs::path ref = fresh("reference");
    CommitKill::install(0, false);
    auto whole = pull_file(ref, store);
    CommitKill::remove();
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    ASSERT_EQ(whole->downloaded, 600u);
    const std::uint64_t commits = CommitKill::commits;
    ASSERT_GE(commits, 3u);
    const std::string expected = dump_file(ref);
    {
        auto db = database::DbHandle::open((ref / "app.db").string()).value();
        EXPECT_EQ(link_rows(*db), rows);
    }

    for (std::uint64_t nth = 1; nth <= commits; ++nth) {
        for (bool after : {false, true}) {
            SCOPED_TRACE(
                fmt::format("killed {} commit {} of {}", after ? "after" : "before", nth, commits));
            const fs::path dir = fresh(fmt::format("run-{}-{}", nth, after));
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                CommitKill::install(nth, after);
                (void)pull_file(dir, store);
                _exit(3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the child is killed at that commit";

            // The next start makes the links of the notes here whole.
            const fs::path started = work.path() / fmt::format("start-{}-{}", nth, after);
            fs::copy(dir, started, fs::copy_options::recursive);
            {
                auto db = database::DbHandle::open((started / "app.db").string()).value();
                services::sync_v1::pull::finish_interrupted_link_passes(*db);
                EXPECT_EQ(link_rows(*db), rows_among(rows, stable_ids(*db))) << "after a start";
            }
            // The next pull ends as the uninterrupted one, also after a start.
            for (const fs::path& d : {dir, started}) {
                auto again = pull_file(d, store);
                ASSERT_TRUE(again.has_value()) << again.error().display();
                auto db = database::DbHandle::open((d / "app.db").string()).value();
                EXPECT_EQ(link_rows(*db), rows) << "after the next pull of " << d.filename();
                db.reset();
                EXPECT_EQ(dump_file(d), expected);
            }
            fs::remove_all(dir);
            fs::remove_all(started);
        }
    }
}

}  // namespace
