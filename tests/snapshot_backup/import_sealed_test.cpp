// A sealed package whose file is written to while it is imported, and where
// its bytes lie meanwhile: a change that keeps the entry's CRC-32 is refused
// as damage with the data folder as it was, and no deciphered copy of the
// archive exists at any moment of the import, neither below the data
// folder, the package's folder or the temporary folder (at any depth) nor
// among the files the process holds open without a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "import_support.h"
#include "package_maker.h"
#include "services/sync_container.h"
#include "services/sync_import.h"

namespace {

using namespace import_test;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;

// XORed into data anywhere, these bytes leave its CRC-32 as it was: they are
// the CRC's generator polynomial, so the difference divides by it.
constexpr unsigned char kCrcNeutral[] = {0x41, 0x06, 0x71, 0xDB, 0x01};

// Pieces of `bytes` to look for: 64 bytes from every KiB.
std::vector<std::string> pieces_of(const std::string& bytes) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at + 64 <= bytes.size(); at += 1024)
        pieces.push_back(bytes.substr(at, 64));
    return pieces;
}

bool holds_any(const std::string& content, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces)
        if (content.find(piece) != std::string::npos) return true;
    return false;
}

struct Found {
    std::vector<std::string> named;    // files below the folders
    std::vector<std::string> unnamed;  // open files of this process without a name
};

// The files that hold a piece: every regular file below `root` (links not
// followed) and every regular file this process has open whose name is
// gone.
Found holding(const fs::path& root, const std::vector<std::string>& pieces) {
    Found found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
            holds_any(read_file(it->path()), pieces))
            found.named.push_back(it->path().string());
    }
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || !target.ends_with(" (deleted)")) continue;
        if (!fs::is_regular_file(fd.path(), link_ec)) continue;
        if (holds_any(read_file(fd.path()), pieces)) found.unnamed.push_back(target);
    }
    return found;
}

class SealedImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data());
        fs::create_directories(tmp());
        make_app_db(data() / "app.db", {"live"});
        write_file(data() / "vl_assets" / "images" / "1" / "a.png", "old a");
        make_app_db(root_.path() / "pkg.db", {"packaged"});
        // An attachment kept as it is in the archive, so that its bytes lie
        // in the ciphertext where a change of them reaches the file.
        for (int i = 0; picture_.size() < 8192; ++i) picture_ += fmt::format("pixel {:05} ", i);
        const fs::path zip = root_.path() / "pkg" / "backup.zip";
        fs::create_directories(zip.parent_path());
        make_zip(zip, {{"app.db", read_file(root_.path() / "pkg.db")},
                       {"vl_assets/images/2/b.png", picture_, false, true},
                       {"manifest.json", manifest_text({{"scope", {{"pdfs", false}}}})}});
        plain_ = read_file(zip);
        fs::remove(zip);
        fs::remove(root_.path() / "pkg.db");
        auto sealed =
            sync::encrypt_snapshot(std::vector<std::uint8_t>(plain_.begin(), plain_.end()), "pw");
        ASSERT_TRUE(sealed) << sealed.error().display();
        sealed_.assign(sealed->begin(), sealed->end());
        write_file(container(), sealed_);
        // Written long ago: a write now changes its time whatever the clock's grain.
        fs::last_write_time(container(), fs::file_time_type::clock::now() - std::chrono::hours(48));

        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir) saved_tmpdir_ = tmpdir;
        ::setenv("TMPDIR", tmp().c_str(), 1);
    }
    void TearDown() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    fs::path data() const { return root_.path() / "data"; }
    fs::path tmp() const { return root_.path() / "tmp"; }
    fs::path container() const { return root_.path() / "pkg" / "backup.zip.enc"; }

    velmora::Result<sync::SyncManifest> import(const sync::ImportEnv& env = {}) {
        return sync::import_snapshot_file({data(), data() / "app.db", true}, container(),
                                          std::string("pw"), env);
    }

    test_support::TempDir root_;
    std::string picture_, plain_, sealed_;
    std::optional<std::string> saved_tmpdir_;
};

// Changed once its tag pass is over: rewritten in place (five bytes of the
// attachment's ciphertext XORed so that its CRC-32 still holds) or cut
// short, the package is refused as damaged and the data folder stays as it
// was. A new file moved over its name leaves the file being read as it was:
// the import takes what was sealed.
TEST_F(SealedImportTest, APackageWrittenToAfterItsTagPassIsRefusedAndChangesNothing) {
    const std::size_t at = plain_.find(picture_);
    ASSERT_NE(at, std::string::npos) << "the attachment lies in the archive as it is";
    const auto cipher_at = static_cast<off_t>(36 + at + 100);
    auto xor_in_place = [&] {
        int fd = ::open(container().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char bytes[sizeof kCrcNeutral];
        ASSERT_EQ(::pread(fd, bytes, sizeof bytes, cipher_at), static_cast<ssize_t>(sizeof bytes));
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] ^= kCrcNeutral[i];
        ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, cipher_at), static_cast<ssize_t>(sizeof bytes));
        ::close(fd);
    };
    auto cut_short = [&] { fs::resize_file(container(), sealed_.size() - 1); };
    auto moved_over = [&] {
        const fs::path other = container().string() + ".new";
        write_file(other, "PK another package");
        fs::rename(other, container());
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool refused;
    };
    for (const Case& c :
         {Case{"rewritten in place", xor_in_place, true}, Case{"cut short", cut_short, true},
          Case{"another file moved over it", moved_over, false}}) {
        SCOPED_TRACE(c.name);
        write_file(container(), sealed_);
        fs::last_write_time(container(), fs::file_time_type::clock::now() - std::chrono::hours(48));
        const auto before = tree(data());
        int changes = 0;
        sync::ScopedTagCheckedHook hook([&] {
            ++changes;
            c.change();
        });
        auto imported = import();
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(fs::is_empty(tmp()));
        const std::string picture = read_file(data() / "vl_assets" / "images" / "2" / "b.png");
        if (!c.refused) {
            ASSERT_TRUE(imported) << imported.error().display();
            EXPECT_EQ(picture, picture_);
            continue;
        }
        ASSERT_FALSE(imported) << "imported b.png "
                               << (picture == picture_ ? "as sealed" : "changed");
        EXPECT_EQ(imported.error().display(), "备份密码错误，或文件已损坏");
        EXPECT_EQ(tree(data()), before);
    }
}

// While the package is open for its tag pass and while the import replaces
// the database (the archive read to its end, still open), no file anywhere
// holds a piece of the deciphered archive; the private copy of the
// ciphertext is one of the files looked at.
TEST_F(SealedImportTest, NoDecipheredCopyExistsWhileItIsImported) {
    // The attachment stored as it is lies in the archive and in its file:
    // the archive's other bytes tell a copy of it.
    auto plain_pieces = pieces_of(plain_);
    std::erase_if(plain_pieces, [&](const std::string& piece) {
        return picture_.find(piece) != std::string::npos;
    });
    const auto cipher_pieces = pieces_of(sealed_.substr(36));
    ASSERT_FALSE(plain_pieces.empty());
    int looks = 0;
    auto look = [&](const char* when) {
        SCOPED_TRACE(when);
        ++looks;
        const Found plain = holding(root_.path(), plain_pieces);
        EXPECT_TRUE(plain.named.empty()) << ::testing::PrintToString(plain.named);
        EXPECT_TRUE(plain.unnamed.empty()) << ::testing::PrintToString(plain.unnamed);
        EXPECT_FALSE(holding(root_.path(), cipher_pieces).unnamed.empty())
            << "the copy the archive is read from";
    };
    sync::ScopedTagCheckedHook hook([&] { look("after the tag pass"); });
    struct Ops : sync::FileOps {
        std::function<void()> look;
        velmora::Result<void> copy_database(sqlite3* source, sqlite3* target) override {
            look();
            return FileOps::copy_database(source, target);
        }
    } ops;
    ops.look = [&] { look("while the database is replaced"); };
    sync::ImportEnv env;
    env.ops = &ops;
    auto imported = import(env);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(note_titles(data() / "app.db"), std::vector<std::string>{"packaged"});
    EXPECT_EQ(read_file(data() / "vl_assets" / "images" / "2" / "b.png"), picture_);
    // The copy went with the archive.
    EXPECT_TRUE(holding(root_.path(), cipher_pieces).unnamed.empty());
}

}  // namespace
