// The package an export writes to a file the user chose is the user's file
// and its owner's alone: as a user whom the permission bits hold (uid 65534
// where the tests run as root) a read-only file and another owner's are
// refused and stay as they were; the user's own file stays the same file
// (second name, extended attribute) and is closed to the others; a file in
// a folder that takes no new file is written in place. An export killed at
// each step of its last stage leaves the earlier file or the new package
// whole, and nothing beside it, after the next start.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "env_guard.h"
#include "import_support.h"
#include "lib/startup_cleanup.h"
#include "plain_user.h"
#include "services/sync_container.h"
#include "services/sync_package_reader.h"
#include "services/sync_package_writer.h"
#include "util/user_file.h"

namespace {

using namespace import_test;
using test_support::kPlainUser;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;

// Whether the file is a whole package (sealed with "pw" when `sealed`).
bool whole_package(const fs::path& file, bool sealed, const fs::path& scratch) {
    auto opened = sync::PackageReader::open_file(file);
    if (sealed) {
        auto bytes = sync::open_sealed_archive(file, "pw", scratch);
        if (!bytes) return false;
        opened = sync::PackageReader::open(std::move(*bytes));
    }
    return opened && sync::read_package_manifest(*opened, "no manifest").has_value();
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PackageUserFile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const fs::path& dir : {out_, data_}) {
            fs::create_directories(dir);
            ::chown(dir.c_str(), kPlainUser, kPlainUser);
        }
    }

    // One export of the user's own data folder to `target`, as the user:
    // "ok" or the failure text.
    std::string export_as_user(const fs::path& target, bool sealed = false) {
        return test_support::as_plain_user(home_, [&] {
            auto db = velmora::database::DbHandle::open((data_ / "app.db").string());
            if (!db) return db.error().display();
            auto exported =
                sync::export_snapshot(data_, **db, sync::SyncScope::all(), "1.0", target,
                                      sealed ? std::optional<std::string>("pw") : std::nullopt);
            return exported ? std::string("ok") : exported.error().display();
        });
    }

    test_support::ScopedUmask umask_;
    test_support::SharedTempDir shared_;
    const fs::path out_ = shared_.path() / "out";  // the user's
    const fs::path data_ = shared_.path() / "data";
    const fs::path home_ = shared_.path() / "home";
};

TEST_F(PackageUserFile, AProtectedFileIsRefusedAndTheUsersOwnStaysTheSameFileForItsOwner) {
    struct Refused {
        const char* name;
        unsigned mode;
        uid_t owner;
        const char* reason;
    };
    std::vector<Refused> refused = {{"read-only.zip", 0444, kPlainUser, "Permission denied"}};
    // Another owner's file that the user's group may write: writing the
    // library into it would hand it to that owner.
    if (::geteuid() == 0)
        refused.push_back({"roots-shared.zip", 0660, 0, "Operation not permitted"});
    for (const Refused& r : refused) {
        const fs::path file = out_ / r.name;
        write_file(file, "kept as it is");
        ::chown(file.c_str(), r.owner, kPlainUser);
        ::chmod(file.c_str(), r.mode);
        const std::string answer = export_as_user(file);
        EXPECT_NE(answer.find(r.reason), std::string::npos) << r.name << ": " << answer;
        EXPECT_EQ(read_file(file), "kept as it is") << r.name;
        EXPECT_EQ(test_support::mode_of(file), r.mode) << r.name;
    }

    const fs::path own = out_ / "backup.zip";
    const fs::path second = out_ / "second-name.zip";
    write_file(own, "an earlier backup");
    ::chown(own.c_str(), kPlainUser, kPlainUser);
    ::chmod(own.c_str(), 0644);
    fs::create_hard_link(own, second);
    const bool xattrs = ::setxattr(own.c_str(), "user.velmora-test", "keep", 4, 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(own.c_str(), &before), 0);
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        EXPECT_EQ(export_as_user(own, sealed), "ok");
        struct stat after {};
        ASSERT_EQ(::stat(own.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_TRUE(whole_package(second, sealed, shared_.path()));
        if (xattrs) {
            char value[8] = {};
            EXPECT_EQ(::getxattr(own.c_str(), "user.velmora-test", value, sizeof value), 4);
        }
    }

    const fs::path fresh = out_ / "new.zip";
    EXPECT_EQ(export_as_user(fresh), "ok");
    EXPECT_TRUE(whole_package(fresh, false, shared_.path()));
    EXPECT_EQ(test_support::mode_of(fresh), 0600u);

    std::vector<std::string> expected = {"backup.zip", "new.zip", "second-name.zip"};
    for (const Refused& r : refused) expected.push_back(r.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(top_names(out_), expected) << "something left beside the files";
    for (const auto& name : top_names(data_)) EXPECT_FALSE(name.starts_with(".sync-")) << name;
    EXPECT_FALSE(fs::exists(home_ / "com.orvane.vl" / "user-writes") &&
                 !fs::is_empty(home_ / "com.orvane.vl" / "user-writes"));
}

// The target's own permissions decide, not its folder's.
TEST_F(PackageUserFile, AFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    const fs::path file = out_ / "backup.zip";
    write_file(file, "an earlier backup");
    ::chown(file.c_str(), kPlainUser, kPlainUser);
    ::chmod(out_.c_str(), 0555);
    EXPECT_EQ(export_as_user(file), "ok");
    ::chmod(out_.c_str(), 0755);
    EXPECT_TRUE(whole_package(file, false, shared_.path()));
    EXPECT_EQ(top_names(out_), std::vector<std::string>{"backup.zip"});
}

// The calls that change a file: a kill before each of those of the last
// stage (from the first that reaches the target or an undo record on) and
// before three spread over the build (whose own kill test is ExportKill).
const std::vector<std::string> kChangingCalls = {
    "write",     "pwrite64", "copy_file_range", "fsync",  "fdatasync", "ftruncate",
    "fallocate", "rename",   "renameat2",       "unlink", "unlinkat",  "utimensat"};

TEST(PackageExportKill, AKillAtEachStepOfTheLastStageLeavesTheEarlierFileOrTheNewOne) {
    ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0) << "strace is missing";
    test_support::TempDir root;
    test_support::EnvGuard env;
    env.set("XDG_DATA_HOME", (root.path() / "home").string());
    // The leak check at the child's exit cannot run under strace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
    const fs::path seed = root.path() / "seed";
    fs::create_directories(seed);
    make_app_db(seed / "app.db", std::vector<std::string>(200, std::string(200, 'n')));
    for (int i = 0; i < 5; ++i)
        write_file(seed / "vl_assets" / fmt::format("{}.bin", i), std::string(20'000, 'a' + i));
    const fs::path data = root.path() / "data";
    const fs::path out = root.path() / "out";
    const fs::path target = out / "backup.zip";
    const fs::path second = out / "second-name.zip";
    const std::string earlier(30'000, 'e');

    struct Case {
        const char* what;
        bool existing;
        bool sealed;
    };
    for (const Case c : {Case{"over a file", true, false}, Case{"over a file, sealed", true, true},
                         Case{"a new file", false, false}}) {
        SCOPED_TRACE(c.what);
        auto set_up = [&] {
            fs::remove_all(data);
            fs::remove_all(out);
            fs::remove_all(velmora::util::user_write_records_dir());
            fs::copy(seed, data, fs::copy_options::recursive);
            fs::create_directories(out);
            if (!c.existing) return;
            write_file(target, earlier);
            fs::create_hard_link(target, second);
        };
        const std::string child = std::string(VELMORA_SNAPSHOT_CHILD) + " export " + quoted(data) +
                                  " " + quoted(target) + " " + (c.sealed ? "sealed" : "plain") +
                                  " >/dev/null 2>&1";

        set_up();
        const fs::path trace = root.path() / "trace";
        std::string list;
        for (const auto& call : kChangingCalls) list += (list.empty() ? "" : ",") + call;
        // With the paths of the descriptors (-y), and no written bytes shown.
        ASSERT_EQ(run_shell("strace -f -qq -y -s 1 -o " + quoted(trace) + " -e trace=" + list +
                            " " + child),
                  0);
        // Per call: how many there are in all, and before the last stage,
        // which begins with the first call on the target or an undo record.
        std::map<std::string, std::pair<int, int>> counted;
        bool last_stage = false;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            if (line.find(target.filename().string()) != std::string::npos ||
                line.find("/user-writes/") != std::string::npos)
                last_stage = true;
            for (const auto& call : kChangingCalls)
                if (line.find(" " + call + "(") != std::string::npos ||
                    line.starts_with(call + "(")) {
                    ++counted[call].first;
                    if (!last_stage) ++counted[call].second;
                }
        }
        ASSERT_TRUE(last_stage) << "no attempt to put the package in place";
        std::vector<std::pair<std::string, int>> points;
        for (const auto& [call, n] : counted) {
            const auto [all, before_last] = n;
            for (int k = 1; k <= 3 && before_last > 0; ++k)
                points.emplace_back(call, std::max(1, before_last * k / 4));
            for (int nth = before_last + 1; nth <= all; ++nth) points.emplace_back(call, nth);
        }

        int earlier_seen = 0;
        int new_seen = 0;
        for (const auto& [call, nth] : points) {
            SCOPED_TRACE(call + " #" + std::to_string(nth));
            set_up();
            const int rc = run_shell(fmt::format("strace -f -qq -o /dev/null -e trace={0} "
                                                 "-e inject={0}:signal=KILL:when={1} ",
                                                 call, nth) +
                                     child);
            EXPECT_EQ(rc, 128 + SIGKILL);
            // The next start.
            velmora::util::finish_user_file_writes();
            velmora::lib::cleanup_sync_temp_files(data);
            EXPECT_TRUE(!fs::exists(velmora::util::user_write_records_dir()) ||
                        fs::is_empty(velmora::util::user_write_records_dir()));
            for (const auto& name : top_names(data))
                EXPECT_FALSE(name.starts_with(".sync-")) << name;
            if (!c.existing) {
                const auto names = top_names(out);
                if (names.empty()) {
                    ++earlier_seen;
                    continue;
                }
                EXPECT_EQ(names, std::vector<std::string>{"backup.zip"});
                EXPECT_TRUE(whole_package(target, c.sealed, root.path()));
                ++new_seen;
                continue;
            }
            EXPECT_EQ(top_names(out), (std::vector<std::string>{"backup.zip", "second-name.zip"}));
            const std::string now = read_file(target);
            EXPECT_TRUE(now == read_file(second)) << "the second name";
            if (now == earlier) {
                ++earlier_seen;
            } else {
                EXPECT_TRUE(whole_package(target, c.sealed, root.path()))
                    << now.size() << " bytes, neither the earlier file nor a package";
                ++new_seen;
            }
        }
        EXPECT_GT(earlier_seen, 0);
        EXPECT_GT(new_seen, 0);
    }
}

}  // namespace
