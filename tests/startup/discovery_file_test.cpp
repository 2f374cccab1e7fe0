// The discovery file vl-mcp.json and the look-up of vl-mcp beside the program.
#include "lib/discovery_file.h"

#include <gtest/gtest.h>

#include "commands/sidecar.h"
#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using startup_test::read_file;
using velmora::commands::system::find_sidecar_binary_beside;

// The text ends in a colon because the reason for the failure follows it, so the last check below
// matches it as the start of a message and not as the whole.
constexpr const char* kWarn = "写 MCP 发现文件失败（外部 AI 客户端可能定位不到Velmora）: ";

// Both writes go to the same target, so the second also shows that an existing file is replaced as
// a whole and not appended to.
TEST(DiscoveryFile, ExactPrettyFormWithNullOrPathSidecar) {
    test_support::TempDir dir;
    fs::path target = dir.path() / "vl-mcp.json";

    velmora::lib::write_discovery_file(dir.path(), "/data/app.db", std::nullopt, "3.5.3");
    // An absent sidecar is written as a JSON null and its key stays in place. The comparison is
    // byte for byte: two-space indent, fixed key order and no newline after the closing brace.
    EXPECT_EQ(read_file(target),
              "{\n"
              "  \"version\": 1,\n"
              "  \"dbPath\": \"/data/app.db\",\n"
              "  \"sidecarPath\": null,\n"
              "  \"appVersion\": \"3.5.3\"\n"
              "}");

    velmora::lib::write_discovery_file(dir.path(), "/moved/数据/app.db",
                                       fs::path("/opt/velmora/vl-mcp"), "3.5.3");
    EXPECT_EQ(read_file(target),
              "{\n"
              "  \"version\": 1,\n"
              "  \"dbPath\": \"/moved/数据/app.db\",\n"
              "  \"sidecarPath\": \"/opt/velmora/vl-mcp\",\n"
              "  \"appVersion\": \"3.5.3\"\n"
              "}");
    EXPECT_FALSE(fs::exists(dir.path() / "vl-mcp.json.tmp"));
}

// The byte 0xFF cannot occur in UTF-8, while a Linux path may hold it. The one bad byte turns into
// EF BF BD, the UTF-8 form of U+FFFD, and the text around it stays, so the result is still valid
// JSON.
TEST(DiscoveryFile, NonUtf8PathBytesBecomeReplacementCharacters) {
    EXPECT_NE(velmora::lib::discovery_file_content("/d/\xff.db", std::nullopt, "3.5.3")
                  .find("\"dbPath\": \"/d/\xEF\xBF\xBD.db\""),
              std::string::npos);
}

TEST(DiscoveryFile, CreatesTheFolderWithItsParents) {
    test_support::TempDir dir;
    fs::path folder = dir.path() / "a" / "b";
    velmora::lib::write_discovery_file(folder, "/x/app.db", std::nullopt, "3.5.3");
    EXPECT_TRUE(fs::is_regular_file(folder / "vl-mcp.json"));
}

// The file names the database, so it is the owner's alone, also when an
// interrupted earlier write left its temporary file open to others.
TEST(DiscoveryFile, OwnerAloneAfterAnOpenLeftoverTemporaryFile) {
    test_support::TempDir dir;
    test_support::ScopedUmask umask;
    // Opening a file that exists keeps its old mode, whatever mode the open call asks for. A
    // leftover reused as it stands would carry its 0644 through the rename to vl-mcp.json.
    startup_test::write_file(dir.path() / "vl-mcp.json.tmp", "{\"half");
    fs::permissions(dir.path() / "vl-mcp.json.tmp", fs::perms(0644));

    velmora::lib::write_discovery_file(dir.path(), "/x/app.db", std::nullopt, "3.5.3");
    EXPECT_NE(read_file(dir.path() / "vl-mcp.json").find("/x/app.db"), std::string::npos);
    EXPECT_EQ(test_support::mode_of(dir.path() / "vl-mcp.json"), 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "vl-mcp.json.tmp"));
}

// A failed write shows itself through the log and must not throw. The capture is not cleared
// between the two cases, so the warning count runs on from 1 to 2.
TEST(DiscoveryFile, FailuresOnlyWarnAndLeaveTheOldFile) {
    test_support::TempDir dir;
    test_support::LogCapture log;

    // The folder cannot be created: a regular file stands where it would go.
    startup_test::write_file(dir.path() / "plain", "");
    velmora::lib::write_discovery_file(dir.path() / "plain" / "sub", "/x/app.db", std::nullopt,
                                       "3.5.3");
    EXPECT_EQ(log.count(kWarn), 1u);

    // The rename cannot replace what is there: the old entry stays, and the
    // temporary file goes again.
    fs::create_directories(dir.path() / "vl-mcp.json" / "keep");
    // A rename cannot put a regular file over a directory, so this write gets as far as its
    // temporary file and fails at the last step.
    velmora::lib::write_discovery_file(dir.path(), "/x/app.db", std::nullopt, "3.5.3");
    EXPECT_EQ(log.count(kWarn), 2u);
    EXPECT_TRUE(fs::is_directory(dir.path() / "vl-mcp.json" / "keep"));
    EXPECT_FALSE(fs::exists(dir.path() / "vl-mcp.json.tmp"));
    // Other log lines may be captured too; the target is checked just for the warnings.
    for (const auto& line : log.lines()) {
        if (line.message.starts_with(kWarn)) {
            EXPECT_EQ(line.target, "velmora_lib");
        }
    }
}

// The program file itself is not created: its path serves to name the folder. The steps go from no
// candidate, to the one with the platform suffix, to a dangling plain name, to both present.
TEST(Sidecar, CandidatesBesideTheProgram) {
    test_support::TempDir dir;
    fs::path exe = dir.path() / "velmora";
    fs::path plain = dir.path() / "vl-mcp";
    fs::path triple = dir.path() / "vl-mcp-x86_64-unknown-linux-gnu";

    EXPECT_EQ(find_sidecar_binary_beside(exe), std::nullopt);

    // An empty file without execute permission is enough, because the look-up tests for existence
    // and not for something that can run.
    startup_test::write_file(triple, "");
    EXPECT_EQ(find_sidecar_binary_beside(exe), triple);

    // A link to nothing does not count: links are followed.
    fs::create_symlink(dir.path() / "nowhere", plain);
    EXPECT_EQ(find_sidecar_binary_beside(exe), triple);
    // This takes away the link itself. Left in place, it would make the next write go through it
    // and create the file "nowhere" instead.
    fs::remove(plain);

    startup_test::write_file(plain, "");
    EXPECT_EQ(find_sidecar_binary_beside(exe), plain) << "candidate 1 wins over candidate 2";

    // A bare name has an empty parent path, so there is nothing to join the candidate names to.
    EXPECT_EQ(find_sidecar_binary_beside("velmora"), std::nullopt) << "no folder";
}

}  // namespace
