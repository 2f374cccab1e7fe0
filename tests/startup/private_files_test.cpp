// Who on the machine may read the library: the folders the program makes
// for itself, the database it creates, and the tightening at start of what
// an earlier version left open to group and others, each judged as another
// user of the machine would find it.
#include "util/private_files.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "database/mod.h"
#include "services/data_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace dd = velmora::services::data_dir;
namespace util = velmora::util;
using test_support::mode_of;
using test_support::readable_by_another_user;
using test_support::readable_by_another_user_below;

// The moment between the walk's look at an entry and its change, made to
// come every time: the program's calls that change a mode come here first
// (this test program defines them), run the swap that is set, once, and go
// on to the C library's.
namespace {
std::function<void()> before_next_change;

void run_before_change() {
    if (auto swap = std::exchange(before_next_change, nullptr)) swap();
}

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int chmod(const char* path, mode_t mode) noexcept {
    static const auto real = next_definition<int (*)(const char*, mode_t)>("chmod");
    run_before_change();
    return real(path, mode);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    static const auto real = next_definition<int (*)(int, mode_t)>("fchmod");
    run_before_change();
    return real(fd, mode);
}

extern "C" int fchmodat(int dir, const char* path, mode_t mode, int flags) noexcept {
    static const auto real = next_definition<int (*)(int, const char*, mode_t, int)>("fchmodat");
    run_before_change();
    return real(dir, path, mode, flags);
}

namespace {

void make_file(const fs::path& path, unsigned mode) {
    fs::create_directories(path.parent_path());
    test_support::write_file(path, "bytes");
    ::chmod(path.c_str(), mode);
}

void make_folder(const fs::path& path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

class PrivateFilesTest : public ::testing::Test {
  protected:
    test_support::ScopedUmask umask_;
    test_support::SharedTempDir dir_;
    fs::path root() const { return dir_.path(); }
};

TEST_F(PrivateFilesTest, FoldersMadeForTheProgramAreTheOwnersAlone) {
    const fs::path made = root() / "home" / "com.orvane.vl" / "logs";
    std::error_code ec;
    EXPECT_TRUE(util::create_private_dirs(made, ec)) << ec.message();
    for (const fs::path& p : {made, made.parent_path(), made.parent_path().parent_path()})
        EXPECT_EQ(mode_of(p), 0700u) << p;

    // A folder that is there keeps its mode; a file on the way is an error.
    make_folder(root() / "chosen", 0755);
    EXPECT_FALSE(util::create_private_dirs(root() / "chosen", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(mode_of(root() / "chosen"), 0755u);
    make_file(root() / "file", 0644);
    EXPECT_FALSE(util::create_private_dirs(root() / "file" / "below", ec));
    EXPECT_TRUE(ec);
}

// A new library, through the open the start-up uses: the database and the
// files SQLite makes beside it, and the copy taken before an upgrade.
TEST_F(PrivateFilesTest, NewDatabaseAndItsSideFilesAreUnreadableByAnotherUser) {
    const fs::path db_path = root() / "app.db";
    auto db = velmora::database::DbHandle::open(db_path.string());
    ASSERT_TRUE(db) << db.error().display();
    {
        auto conn = velmora::database::lock_conn(**db);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec_batch("INSERT INTO notes (title, content) VALUES ('t', 'c')"));
        ASSERT_TRUE(velmora::database::vacuum_into(**conn, root() / "app.db.before-upgrade-1"));
    }
    // A control: a file of the usual mode beside them is readable.
    make_file(root() / "control", 0644);
    ASSERT_TRUE(readable_by_another_user(root() / "control"));

    for (const char* name : {"app.db", "app.db-wal", "app.db-shm", "app.db.before-upgrade-1"}) {
        ASSERT_TRUE(fs::exists(root() / name)) << name;
        EXPECT_EQ(mode_of(root() / name), 0600u) << name;
        EXPECT_FALSE(readable_by_another_user(root() / name)) << name;
    }
}

// An application home an earlier version left open: everything in it is
// made the owner's alone, links are not followed, and a second start finds
// nothing left to change.
TEST_F(PrivateFilesTest, OpenHomeIsTightenedOnceWithoutFollowingLinks) {
    const fs::path home = root() / "com.orvane.vl";
    const fs::path outside = root() / "outside.txt";
    make_folder(home, 0755);
    make_file(home / "app.db", 0644);
    make_file(home / "app.db-wal", 0664);
    make_file(home / "logs" / "velmora.log", 0644);
    make_file(home / "vl_assets" / "images" / "a.png", 0644);
    make_file(home / "sync_conflicts" / "backend_1" / "n.md", 0640);
    make_file(home / "crash" / "crash-20260101.log", 0666);
    make_file(home / "private-already", 0600);
    make_file(outside, 0644);
    fs::create_symlink(outside, home / "link-out");
    ASSERT_FALSE(readable_by_another_user_below(home).empty());

    test_support::LogCapture log;
    const std::uint64_t changed = dd::make_program_files_private({home}, home);
    // home, logs, vl_assets, images, sync_conflicts, backend_1, crash and
    // the six open files.
    EXPECT_EQ(changed, 13u);
    EXPECT_EQ(log.count("仅本人可读写"), 1u);
    EXPECT_EQ(readable_by_another_user_below(home), std::vector<std::string>{});
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "app.db"), 0600u);
    EXPECT_EQ(mode_of(home / "vl_assets" / "images"), 0700u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link was followed";

    log.clear();
    EXPECT_EQ(dd::make_program_files_private({home}, home), 0u);
    EXPECT_FALSE(log.contains("仅本人可读写"));
}

// A data folder the user chose keeps its own mode, and what else the user
// keeps in it stays as it is; the library in it is the owner's alone.
TEST_F(PrivateFilesTest, ChosenDataFolderKeepsItsModeButNotTheLibrary) {
    const fs::path home = root() / "com.orvane.vl";
    const fs::path chosen = root() / "My Notes";
    make_folder(home, 0700);
    make_folder(chosen, 0755);
    const char* library[] = {"app.db",
                             "app.db-wal",
                             "app.db-shm",
                             "app.db.bak-20260101-120000",
                             "app.db.corrupt-20260101-120000",
                             "dev-app.db",
                             ".db_recovery_notice.json",
                             ".sync-import-journal.json",
                             "folder_watch_imported.json",
                             "vl_assets/images/a.png",
                             "vl_assets.bak-20260101-120000/images/b.png",
                             "attachments/1/c.pdf",
                             "pdfs/2.pdf",
                             "sources/3/d.docx",
                             "lan-vault/e.md"};
    for (const char* name : library) make_file(chosen / name, 0644);
    make_file(chosen / "shopping list.txt", 0644);
    make_folder(chosen / "photos", 0755);

    dd::make_program_files_private({home}, chosen);

    EXPECT_EQ(mode_of(chosen), 0755u);
    EXPECT_EQ(mode_of(chosen / "shopping list.txt"), 0644u);
    EXPECT_EQ(mode_of(chosen / "photos"), 0755u);
    for (const char* name : library) {
        EXPECT_FALSE(readable_by_another_user(chosen / name)) << name;
        const fs::path top = chosen / fs::path(name).begin()->string();
        EXPECT_EQ(mode_of(top) & 077, 0u) << top;
    }
}

// A folder too deep to walk stays open, and so does every folder above it:
// a private folder is not looked into again, so making one of them private
// would leave what lies below open for good. What was walked is tightened.
TEST_F(PrivateFilesTest, FolderLeftUnwalkedKeepsTheFoldersAboveItOpen) {
    const fs::path home = root() / "com.orvane.vl";
    fs::path deep = home;
    for (int i = 0; i < 260; ++i) deep /= "d";
    make_folder(deep, 0755);
    make_file(deep / "n.md", 0644);
    make_file(home / "d" / "d" / "shallow.md", 0644);
    make_file(home / "logs" / "velmora.log", 0644);

    EXPECT_EQ(util::make_private(home), 3u);  // logs and the two shallow files
    EXPECT_EQ(mode_of(home / "logs"), 0700u);
    EXPECT_EQ(mode_of(home / "logs" / "velmora.log"), 0600u);
    EXPECT_EQ(mode_of(home / "d" / "d" / "shallow.md"), 0600u);
    for (const fs::path& open : {home, home / "d", deep})
        EXPECT_EQ(mode_of(open), 0755u) << open.string().size();
    EXPECT_EQ(mode_of(deep / "n.md"), 0644u);

    // The next start walks the open folders again and finds nothing new.
    EXPECT_EQ(util::make_private(home), 0u);
    EXPECT_EQ(mode_of(home), 0755u);
}

// Folders the user moved to another disk and linked back in their place:
// a linked home, with its log and an old copy of the database, and a linked
// attachments folder in a data folder the user chose, are made private
// where they lie, with the one log line. Below them no link is followed,
// and a link at the top to a folder of another user is not followed either.
TEST_F(PrivateFilesTest, FoldersLinkedFromElsewhereAreTightenedWhereTheyLie) {
    const fs::path disk = root() / "other-disk";
    const fs::path moved_home = disk / "com.orvane.vl";
    make_file(moved_home / "logs" / "velmora.log", 0644);
    make_file(moved_home / "app.db.bak-20260101-120000", 0644);
    ::chmod(moved_home.c_str(), 0755);
    make_file(root() / "outside.txt", 0644);
    make_folder(root() / "outside-folder", 0755);
    fs::create_symlink(root() / "outside.txt", moved_home / "link-out");
    fs::create_symlink(root() / "outside-folder", moved_home / "folder-link-out");
    const fs::path home = root() / "share" / "com.orvane.vl";
    make_folder(home.parent_path(), 0755);
    fs::create_symlink(moved_home, home);

    const fs::path chosen = root() / "My Notes";
    make_folder(chosen, 0755);
    make_file(disk / "attachments" / "1" / "c.pdf", 0644);
    ::chmod((disk / "attachments").c_str(), 0755);
    fs::create_symlink(disk / "attachments", chosen / "attachments");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        make_file(disk / "theirs" / "p.pdf", 0644);
        ::chmod((disk / "theirs").c_str(), 0755);
        ::chown((disk / "theirs").c_str(), 65534, 65534);
        fs::create_symlink(disk / "theirs", chosen / "pdfs");
    }
    ASSERT_FALSE(readable_by_another_user_below(moved_home).empty());

    test_support::LogCapture log;
    // The moved home, logs, the log and the copy; attachments, 1, c.pdf.
    EXPECT_EQ(dd::make_program_files_private({home}, chosen), 7u);
    EXPECT_EQ(log.count("仅本人可读写"), 1u);
    EXPECT_TRUE(fs::is_symlink(home));
    EXPECT_EQ(readable_by_another_user_below(moved_home), std::vector<std::string>{});
    EXPECT_EQ(mode_of(moved_home), 0700u);
    EXPECT_EQ(mode_of(moved_home / "app.db.bak-20260101-120000"), 0600u);
    EXPECT_EQ(mode_of(disk / "attachments"), 0700u);
    EXPECT_EQ(mode_of(disk / "attachments" / "1" / "c.pdf"), 0600u);
    EXPECT_EQ(mode_of(chosen), 0755u);
    EXPECT_EQ(mode_of(root() / "outside.txt"), 0644u) << "a link below was followed";
    EXPECT_EQ(mode_of(root() / "outside-folder"), 0755u) << "a link below was followed";
    if (as_root) {
        EXPECT_EQ(mode_of(disk / "theirs"), 0755u) << "another user's folder changed";
    }

    log.clear();
    EXPECT_EQ(dd::make_program_files_private({home}, chosen), 0u);
}

// An entry swapped for a link to something outside after the walk looked
// at it and before it changed its mode: what the link names keeps its mode,
// a protected file and a folder alike. The changes go through the entry's
// own descriptor, never through its name.
TEST_F(PrivateFilesTest, AnEntrySwappedForALinkMidWalkChangesNothingOutside) {
    const fs::path outside_file = root() / "protected.txt";
    const fs::path outside_folder = root() / "shared-folder";
    make_file(outside_file, 0400);
    make_folder(outside_folder, 0755);
    struct Case {
        const char* what;
        bool folder;
        fs::path outside;
        unsigned outside_mode;
    } cases[] = {{"a file", false, outside_file, 0400}, {"a folder", true, outside_folder, 0755}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = root() / ("home-" + std::to_string(round++));
        const fs::path entry = home / "entry";
        if (c.folder)
            make_folder(entry, 0755);
        else
            make_file(entry, 0644);
        ::chmod(home.c_str(), 0755);
        const fs::path set_aside = home.string() + "-old-entry";
        before_next_change = [&] {
            fs::rename(entry, set_aside);
            fs::create_symlink(c.outside, entry);
        };
        util::make_private(home);
        EXPECT_FALSE(before_next_change) << "the walk changed nothing";
        EXPECT_TRUE(fs::is_symlink(entry));
        EXPECT_EQ(mode_of(c.outside), c.outside_mode);
    }
}

}  // namespace
