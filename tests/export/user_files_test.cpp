// The exports that write one file at a path the user chose, each through its
// command, as a user whom the permission bits hold (uid 65534 where the
// tests run as root): a file the user protected is refused and stays as it
// was; a file the user may write stays the same file, with its owner,
// group, mode, extended attribute and second name; a new file gets 0644
// less the umask; nothing is left beside the file or among the undo records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "../import/converter_standin.h"
#include "command_invoker.h"
#include "crypto/crypto.h"
#include "db_helpers.h"
#include "plain_user.h"
#include "services/converter.h"
#include "state/app_state.h"
#include "test_support.h"
#include "util/file_write.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::kPlainUser;
using test_support::read_file;
using test_support::write_file;

// The eight bytes of the PNG signature followed by plain text, 20 bytes in all. No decoder would
// take it as a picture, so the png case passes only if the command stores the decoded payload
// untouched.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "导出的图";

// One row of the table the first test runs through. A new export is covered by adding a row in
// writers(); the test body needs no change.
struct Writer {
    const char* what;
    const char* command;
    // Builds the command's arguments. Exports that do not start from a single note ignore the id.
    std::function<json(std::int64_t note, const fs::path& target)> args;
    // Whether these are the bytes the export writes.
    std::function<bool(const std::string& bytes)> wrote;
    // When false, export_as_user points PATH at a folder this fixture does not create, so the
    // built-in route has to answer.
    bool office = false;  // through the stand-in office suite
};

// The doctype alone would also fit a page without content, so the note's body text has to be there
// too.
bool is_html(const std::string& bytes) {
    return bytes.starts_with("<!DOCTYPE html>") && bytes.find("正文") != std::string::npos;
}
// A .docx is a zip package, and these four bytes open a zip's first entry. The package itself is
// not opened here.
bool is_docx(const std::string& bytes) {
    return bytes.starts_with("PK\x03\x04");
}
// No folder id is given, and the note inserted by export_as_user names no folder either; the
// predicates still expect its text in the merged file.
json merged(const fs::path& target, const char* format) {
    return {{"rootTitle", "全部"},
            {"recursive", true},
            {"targetPath", target.string()},
            {"format", format}};
}

// Seven cases over four commands, built on the first call and then shared by reference.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"png", "export_png_to_file",
         [](std::int64_t, const fs::path& target) {
             // The picture travels as base64 inside the JSON, so the raw bytes of kPng are viewed
             // as unsigned bytes and encoded first.
             return json{{"targetPath", target.string()},
                         {"base64Data",
                          velmora::crypto::base64_encode(std::span(
                              reinterpret_cast<const std::uint8_t*>(kPng.data()), kPng.size()))}};
         },
         [](const std::string& bytes) { return bytes == kPng; }},
        {"html", "export_single_note_to_html",
         [](std::int64_t id, const fs::path& target) {
             return json{{"id", id}, {"targetPath", target.string()}};
         },
         is_html},
        {"word, built in", "export_single_note_to_word",
         [](std::int64_t id, const fs::path& target) {
             return json{{"id", id}, {"targetPath", target.string()}};
         },
         is_docx},
        {"word, office suite", "export_single_note_to_word",
         [](std::int64_t id, const fs::path& target) {
             // Same command and arguments as the case above; the office flag and the exact bytes
             // expected set it apart. Those bytes are written with octal escapes because a
             // hexadecimal one would take the d of "docx" as a further digit.
             return json{{"id", id}, {"targetPath", target.string()}};
         },
         [](const std::string& bytes) { return bytes == "PK\003\004docx"; }, true},
        {"merged markdown", "export_folder_merged",
         [](std::int64_t, const fs::path& target) { return merged(target, "markdown"); },
         [](const std::string& bytes) {
             // The first line comes from rootTitle, the second check from the note.
             return bytes.starts_with("# 全部\n") && bytes.find("正文") != std::string::npos;
         }},
        {"merged html", "export_folder_merged",
         [](std::int64_t, const fs::path& target) { return merged(target, "html"); }, is_html},
        {"merged word", "export_folder_merged",
         [](std::int64_t, const fs::path& target) { return merged(target, "word"); }, is_docx},
    };
    return all;
}

class ExportUserFiles : public ::testing::Test {
  protected:
    // Giving the folders away takes effect where the tests run as root. Elsewhere they already
    // belong to the user running the tests.
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(data_);
        ::chown(folder_.c_str(), kPlainUser, kPlainUser);
        ::chown(data_.c_str(), kPlainUser, kPlainUser);
        // The stand-in office suite, where the user may run it.
        const fs::path program = soffice_.install(converter_test::kWriteZip);
        ::chmod(program.parent_path().parent_path().c_str(), 0755);
    }

    // Runs the writer's command as the user, on a database of the user's
    // own with one note: "null" or the answer's JSON, or the failure text.
    std::string export_as_user(const Writer& w, const fs::path& target) {
        // Everything that touches the file system for the export happens inside this callback:
        // opening the database, inserting the note and running the command. Opened outside it, the
        // database file would belong to the wrong user.
        return test_support::as_plain_user(home_, [&] {
            if (!w.office) ::setenv("PATH", (data_ / "no-office").c_str(), 1);
            // Comes after the change of PATH, so that a converter found earlier does not decide
            // the route.
            velmora::services::converter::reset_converter_status_for_tests(std::vector<fs::path>{});
            auto state = std::make_shared<velmora::state::AppState>();
            state->data_dir = data_.string();
            // The file stays in data_ from one call to the next. Each call inserts a note of its
            // own and exports the id it gets back, so the tests look for text and do not count
            // notes.
            auto db = velmora::database::DbHandle::open((data_ / "app.db").string());
            if (!db) return "<no database: " + db.error().display() + ">";
            state->db = std::move(*db);
            const std::int64_t id = test_support::exec_sql(
                *state->db, "INSERT INTO notes (title, content) VALUES ('笔记', '# 标题\n\n正文')");
            test_support::CommandInvoker invoker;
            invoker.states().manage(state);
            auto out = invoker.call(w.command, w.args(id, target));
            // The angle brackets keep a failure of the set-up from being taken for "ok".
            if (!out.answered_once()) return std::string("<no answer>");
            // Success is reduced to one word whatever the command answers, so the tests can
            // compare plain strings.
            return out.answer().ok ? std::string("ok") : out.answer().error();
        });
    }

    // Directory order is unspecified, hence the sort before lists are compared.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The folder may never have been made, and iterating over a missing one would throw, so that
    // case counts as zero.
    std::size_t undo_records() const {
        const fs::path records = home_ / "com.orvane.vl" / "user-writes";
        if (!fs::exists(records)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(records), fs::directory_iterator()));
    }

    // Declared before the folders, so it is in force while they are made. The 0644 expected of new
    // files holds only under a umask that takes none of those bits.
    test_support::ScopedUmask umask_;
    // Has to stay above the three paths below, which are initialised from it in the order of
    // declaration.
    test_support::SharedTempDir shared_;
    const fs::path folder_ = shared_.path() / "out";  // the user's, writable
    const fs::path data_ = shared_.path() / "data";
    const fs::path home_ = shared_.path() / "home";
    converter_test::StandInTest soffice_;
};

TEST_F(ExportUserFiles, AProtectedFileIsRefusedAndAWrittenOneStaysTheSameFile) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        // Without this, new.out of the previous writer would still be there, and the last part
        // would test an overwrite in place of a new file.
        for (const auto& e : fs::directory_iterator(folder_)) fs::remove_all(e.path());

        struct Refused {
            const char* name;
            unsigned mode;
            uid_t owner;
        };
        // The user owns this one but has no write bit on it.
        std::vector<Refused> refused = {{"read-only.out", 0444, kPlainUser}};
        // Only root can set up a file that belongs to root. Mode 0644 leaves the plain user
        // nothing but reading.
        if (::geteuid() == 0) refused.push_back({"roots.out", 0644, 0});
        for (const Refused& r : refused) {
            const fs::path file = folder_ / r.name;
            // The content goes in before the mode is set, since a user without root's rights could
            // not write to the file at 0444.
            write_file(file, "kept as it is");
            ::chown(file.c_str(), r.owner, r.owner);
            ::chmod(file.c_str(), r.mode);
            const auto before = entries();
            const std::string answer = export_as_user(w, file);
            // The folder belongs to the user, so putting a new file in place of the old one would
            // succeed. The refusal has to come from the permissions of the file itself.
            EXPECT_NE(answer.find("Permission denied"), std::string::npos)
                << r.name << ": " << answer;
            EXPECT_EQ(read_file(file), "kept as it is") << r.name;
            EXPECT_EQ(entries(), before) << r.name;
        }

        // The user's group may write it (as root: root's file, the user's
        // group), with an extended attribute and a second name.
        const fs::path shared_file = folder_ / "shared.out";
        const fs::path second = folder_ / "second-name.out";
        // Longer than the png payload on purpose: if the 20 new bytes were written without cutting
        // the file, 2980 old ones would remain and the comparison would fail.
        write_file(shared_file, std::string(3000, 'o'));
        // As root, the file is root's and the plain user gets in through the group bits of 0660.
        // Otherwise the user owns it and the owner bits apply.
        const gid_t group = ::geteuid() == 0 ? kPlainUser : ::getegid();
        ::chown(shared_file.c_str(), ::geteuid(), group);
        ::chmod(shared_file.c_str(), 0660);
        fs::create_hard_link(shared_file, second);
        // Some file systems take no user attributes. The check further down is then skipped, not
        // failed.
        const bool xattrs = ::setxattr(shared_file.c_str(), "user.velmora-test", "keep", 4, 0) == 0;
        struct stat before {};
        // Taken after the link is made, so the link count is already 2.
        ASSERT_EQ(::stat(shared_file.c_str(), &before), 0);
        EXPECT_EQ(export_as_user(w, shared_file), "ok");
        struct stat after {};
        ASSERT_EQ(::stat(shared_file.c_str(), &after), 0);
        // Writing a new file and renaming it over the old one would show here as another inode,
        // and the second name would keep the old bytes.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // The mask drops the file type, which st_mode carries too.
        EXPECT_EQ(after.st_mode & 07777, 0660u);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_TRUE(w.wrote(read_file(shared_file))) << read_file(shared_file).substr(0, 80);
        EXPECT_EQ(read_file(second), read_file(shared_file)) << "the second name";
        if (xattrs) {
            char value[8] = {};
            EXPECT_EQ(::getxattr(shared_file.c_str(), "user.velmora-test", value, sizeof value), 4);
        }

        const fs::path fresh = folder_ / "new.out";
        EXPECT_EQ(export_as_user(w, fresh), "ok");
        EXPECT_TRUE(w.wrote(read_file(fresh)));
        EXPECT_EQ(test_support::mode_of(fresh), 0644u);

        std::vector<std::string> expected = {"new.out", "second-name.out", "shared.out"};
        // Files refused earlier are still in the folder. As root the sorted list is new.out,
        // read-only.out, roots.out, second-name.out, shared.out.
        for (const Refused& r : refused) expected.push_back(r.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(), expected) << "something left beside the files";
        EXPECT_EQ(undo_records(), 0u);
    }
}

// A single-file export that the disk refuses half-way leaves no file in the
// user's folder, where the name is one the user has never seen.
TEST_F(ExportUserFiles, ASingleFileExportThatFailsLeavesNothingBehind) {
    // This command takes a parent folder and picks the file name itself, so the target is ignored.
    // The last member is empty because this test never calls wrote.
    const Writer single = {
        "single file", "export_single_note",
        [&](std::int64_t id, const fs::path&) {
            return json{{"id", id}, {"parentDir", folder_.string()}, {"singleFile", true}};
        },
        nullptr};
    // Has every write the hook is asked about fail as on a full disk. It is cleared straight after
    // the call, as the second export below has to get through.
    velmora::util::set_write_fault_hook([](const fs::path&) { return ENOSPC; });
    const std::string answer = export_as_user(single, folder_);
    velmora::util::set_write_fault_hook(nullptr);
    EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_EQ(undo_records(), 0u);

    // The same arguments now succeed, which shows that the hook caused the failure above. The file
    // name comes from the note's title.
    EXPECT_EQ(export_as_user(single, folder_), "ok");
    EXPECT_EQ(read_file(folder_ / "笔记.md"), "# 标题\n\n正文");
    EXPECT_EQ(test_support::mode_of(folder_ / "笔记.md"), 0644u);
}

}  // namespace
