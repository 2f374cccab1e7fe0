// System information and the diagnostics archive: which files go in, under
// which names, with which options, and where the archive is written.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <map>
#include <string>

#include "datadir_support.h"
#include "state_fixture.h"
#include "test_app_handle.h"

namespace fs = std::filesystem;
using datadir_test::write_file;

namespace {

// Holds copies of what libzip reports, so the entries stay valid after the archive is closed.
struct Entry {
    std::string name;
    std::string content;
    zip_uint16_t method = 0;
    time_t mtime = 0;
    zip_uint32_t attributes = 0;
    zip_uint8_t opsys = 0;
};

// Reads the whole archive into memory in its stored order. An archive that can't be opened records
// a failure and gives an empty list.
std::vector<Entry> read_archive(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_NE(za, nullptr) << "cannot open " << path;
    std::vector<Entry> out;
    if (za == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        Entry e;
        // st.name points into memory of the open archive; the string copy is what survives
        // zip_close.
        e.name = st.name;
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        // st.size is the uncompressed size, and zip_fread delivers uncompressed bytes, so the
        // buffer fits the content exactly.
        e.content.resize(st.size);
        zip_fread(f, e.content.data(), st.size);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

class Diagnostics : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        invoker_.set_app(&app_);
        // Each case starts without a logs folder, so an archive holds only the log files that the
        // case itself writes.
        fs::remove_all(app_.app_data() / "logs");
    }
    test_support::TestAppHandle app_;
};

TEST_F(Diagnostics, SystemInfo) {
    // The folder doesn't exist, and the command must still answer: it reports the path and derives
    // the images folder from it as text.
    state_->data_dir = "/no/such/data";
    auto info = ok("get_system_info");
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(
        info.dump(),
        R"({"os":"linux","arch":"x86_64","appVersion":"3.5.3","dataDir":"/no/such/data","imagesDir":"/no/such/data/vl_assets/images"})");
}

TEST_F(Diagnostics, ArchiveWithoutLogsHoldsOnlyTheInformation) {
    auto path = ok("export_diagnostics").get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), app_.home() / "Desktop");
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("Velmora-诊断包-"));
    auto entries = read_archive(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "info.txt");
    const std::string& info = entries[0].content;
    // The time of creation differs from run to run, so only the text before and after it is
    // compared.
    EXPECT_TRUE(info.starts_with("Velmora 诊断信息\n生成时间: ")) << info;
    EXPECT_TRUE(info.ends_with("\n应用版本: 3.5.3\n操作系统: linux\nCPU 架构: x86_64\n")) << info;
}

// Of the seven things created here three go in: velmora.log, app.txt and the crash log. The
// upper-case extension, the rotated "velmora.log.1", the .md file and the folder named like a log
// stay out. With info.txt that makes the four entries expected below.
TEST_F(Diagnostics, ArchivePicksLogAndCrashFiles) {
    write_file(app_.app_data() / "logs" / "velmora.log", "log line\n");
    write_file(app_.app_data() / "logs" / "app.txt", "text log\n");
    write_file(app_.app_data() / "logs" / "APP.LOG", "upper case\n");
    write_file(app_.app_data() / "logs" / "velmora.log.1", "rotated\n");
    write_file(app_.app_data() / "crash" / "crash-2024-05-01.log", "crash record\n");
    write_file(app_.app_data() / "crash" / "notes.md", "# not a log\n");
    // A folder whose name ends in .log, to show that the name alone doesn't qualify.
    fs::create_directories(app_.app_data() / "crash" / "old.log");

    auto path = ok("export_diagnostics").get<std::string>();
    std::map<std::string, Entry> by_name;
    // The map loses the stored order, so it is kept separately. Only the first and last places are
    // checked; the two logs between them may come in either order.
    std::vector<std::string> order;
    for (auto& e : read_archive(path)) {
        order.push_back(e.name);
        by_name[e.name] = e;
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front(), "info.txt");
    EXPECT_EQ(order.back(), "crash/crash-2024-05-01.log");
    EXPECT_EQ(by_name.count("logs/velmora.log"), 1u);
    EXPECT_EQ(by_name.count("logs/app.txt"), 1u);
    EXPECT_EQ(by_name["crash/crash-2024-05-01.log"].content, "crash record\n");
    for (const auto& [name, e] : by_name) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << name;
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << name;
        // For entries made on Unix the upper 16 bits hold the file mode: 0100000 for a regular
        // file plus 0644. This is the mode recorded for an extracted file, not that of the
        // archive, which is 0600.
        EXPECT_EQ(e.attributes >> 16, 0100644u) << name;
        EXPECT_EQ(e.mtime, by_name["info.txt"].mtime) << name;
    }
    // The archive as a standard tool lists it.
    std::string listing;
    // stderr is joined to the output so that the shell's "not found" message lands in the listing
    // and leads to the skip below. The checks made through libzip have already run by then.
    if (FILE* p = ::popen(("zipinfo '" + path + "' 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) listing += buf;
        ::pclose(p);
    }
    if (listing.find("not found") != std::string::npos || listing.empty()) {
        GTEST_SKIP() << "no zipinfo";
    }
    // One line per entry: "-rw-r--r--  6.3 unx  <size> b- def? <time> <name>".
    for (const char* name :
         {"info.txt", "logs/velmora.log", "logs/app.txt", "crash/crash-2024-05-01.log"}) {
        // The space before and the line end after the name make it match as a whole last column.
        auto end = listing.find(std::string(" ") + name + "\n");
        ASSERT_NE(end, std::string::npos) << name << "\n" << listing;
        // Cuts out the line up to the space before the name. With the previous line end at 100 and
        // the match at 160, substr(101, 60) takes characters 101 to 160. On the first line rfind
        // gives npos, and npos + 1 wraps to 0.
        std::string line =
            listing.substr(listing.rfind('\n', end) + 1, end - listing.rfind('\n', end));
        EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        // Without a closing letter, since zipinfo puts a sign for the compression level after
        // "def".
        EXPECT_NE(line.find(" def"), std::string::npos) << line;
    }
    EXPECT_NE(listing.find("4 files"), std::string::npos) << listing;
}

// The logs name notes and paths: the archive is its owner's alone, also on
// a desktop that other users of the machine may look into.
TEST_F(Diagnostics, ArchiveIsUnreadableByAnotherUser) {
    write_file(app_.app_data() / "logs" / "velmora.log", "log line\n");
    test_support::ScopedUmask umask;
    test_support::SharedTempDir desktop;
    // The symlink can only be created once nothing is left under that name.
    fs::remove_all(app_.home() / "Desktop");
    fs::create_directory_symlink(desktop.path(), app_.home() / "Desktop");

    // Only the file name is taken from the answer and looked up in the shared folder itself, which
    // shows that the archive went through the link.
    const fs::path archive =
        desktop.path() / fs::path(ok("export_diagnostics").get<std::string>()).filename();
    ASSERT_EQ(read_archive(archive).size(), 2u);
    EXPECT_EQ(test_support::mode_of(archive), 0600u);
    EXPECT_FALSE(test_support::readable_by_another_user(archive));
}

// With the desktop folder missing the export fails with the system's message. It neither creates
// the folder nor falls back to the downloads folder, which may exist but must stay empty.
TEST_F(Diagnostics, OutputFolderIsNotReplacedByTheNextOne) {
    fs::remove_all(app_.home() / "Desktop");
    auto text = error("export_diagnostics");
    EXPECT_EQ(text, "创建诊断包失败: No such file or directory");
    EXPECT_FALSE(fs::exists(app_.home() / "Downloads") && !fs::is_empty(app_.home() / "Downloads"));
}

}  // namespace
