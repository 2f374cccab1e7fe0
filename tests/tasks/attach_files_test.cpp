// The attachment file services on real folders: file-name cleaning, the
// split of a task attachment's name, the MIME tables, and the unique write
// and copy with their reuse of identical content, their counter names and
// their refusal to overwrite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "services/attachment.h"
#include "services/task_attachment.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace att = velmora::services::attachment;
namespace ta = velmora::services::task_attachment;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Builds names of an exact byte length. The count is of pieces, not bytes: "中" takes three bytes
// in UTF-8, so 66 of them make 198.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Returns a view, not a copy, so the string must outlive its use. A temporary passed inside a
// call, as in bytes_of("second"), lives until that whole statement ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Counts every direct entry, folders, links and leftover temporary files included, but does not
// descend. It throws if the folder does not exist.
std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(SanitizeFileName, CleansEveryKindOfUnsafeName) {
    struct Case {
        std::string in, out;
    };
    // The cases fix the order of steps. Bad characters become "_" before trimming, and trimming
    // comes before the reserved-name test, so "CON ." turns into "CON" and then "_CON". Spaces go
    // at both ends but dots only at the end, which keeps ".hidden". A name with nothing left
    // becomes "untitled". The control-character literal is split because a \x escape takes all hex
    // digits that follow: "\x01b" would be one escape.
    const std::vector<Case> cases = {
        {"报告 2024", "报告 2024"},
        {"a\x01"
         "b\x1f"
         "c\x7f"
         "d",
         "a_b_c_d"},
        {"a\u0085b\u009fc\u00a0d", "a_b_c\u00a0d"},  // C1 controls go, a no-break space stays
        {"1\"2*3/4:5<6>7?8\\9|0", "1_2_3_4_5_6_7_8_9_0"},
        {"name . . .", "name"},
        {" \u3000x.. . \u2003", "x"},
        {"\tx\t", "_x_"},  // a tab is a control character first, so it is not trimmed
        {"  .hidden  ", ".hidden"},
        {"con", "_con"},
        {"Lpt9", "_Lpt9"},
        {"CON .", "_CON"},
        {"COM0", "COM0"},
        {"con.txt", "con.txt"},
        {"", "untitled"},
        {" . . ", "untitled"},
        {"...", "untitled"},
    };
    for (const auto& c : cases) EXPECT_EQ(att::sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, CutsLongNamesOnACharacterBoundaryAndTrimsAgain) {
    // 1 + 100 * 3 bytes: the cut at 200 would split a character, so 199 remain.
    EXPECT_EQ(att::sanitize_file_name("a" + repeat("中", 100)), "a" + repeat("中", 66));
    // 204 bytes are cut to 200, which leaves 199 letters and a space; the second trim removes the
    // space.
    EXPECT_EQ(att::sanitize_file_name(repeat("x", 199) + " yyyy"), repeat("x", 199));
    // The cut falls right after the two dots, so trimming again leaves 198 letters.
    EXPECT_EQ(att::sanitize_file_name(repeat("x", 198) + "..zzz"), repeat("x", 198));
    // Exactly 200 bytes is still within the limit.
    EXPECT_EQ(att::sanitize_file_name(repeat("x", 200)), repeat("x", 200));
}

TEST(TaskAttachmentNames, SplitTheLastComponentAndLowerTheExtension) {
    struct Case {
        std::string in, stem, extension;
    };
    // "." and a trailing "/" are skipped when the last component is sought, so "a/b/./" gives "b",
    // while ".." is no usable name and gives the default. A leading dot starts no extension, and
    // an empty one counts as missing. Lower-casing follows Unicode: a sigma at the end of a word
    // becomes "ς", not "σ". The last case passes its length, 10, because a plain C string would
    // stop at the NUL.
    const std::vector<Case> cases = {
        {"Report.PDF", "Report", "pdf"},
        {"Makefile", "Makefile", "bin"},
        {"", "attachment", "bin"},
        {"dir/..", "attachment", "bin"},
        {"a/b/c.txt", "c", "txt"},
        {"a/b/./", "b", "bin"},
        {"archive.tar.gz", "archive.tar", "gz"},
        {".bashrc", ".bashrc", "bin"},
        {"x.", "x", "bin"},
        {"photo.ÄBΣ", "photo", "äbς"},
        // A NUL would cut the name on disk short of the checked extension.
        {std::string("setup.exe\0", 10), "setup", "exe_"},
    };
    for (const auto& c : cases) {
        auto parts = ta::check_file_name(c.in);
        ASSERT_TRUE(parts.has_value()) << c.in << ": " << parts.error().display();
        EXPECT_EQ(parts->stem, c.stem) << c.in;
        EXPECT_EQ(parts->extension, c.extension) << c.in;
    }
}

TEST(TaskAttachmentNames, RefuseBlockedExtensionsInAnyCase) {
    // Each pair holds the given name and the lowered extension that the message must show; folders
    // in front, as in "x/run.Sh", do not hide it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"setup.EXE", "exe"},
        {"x/run.Sh", "sh"},
        {"tool.AP\u212A", "apk"},  // KELVIN SIGN lower-cases to "k"
        {"lib.DLL", "dll"},
    };
    for (const auto& [name, ext] : cases) {
        auto parts = ta::check_file_name(name);
        // Has to stop the test on failure, since error() may be read only when there is no value.
        ASSERT_FALSE(parts.has_value()) << name;
        EXPECT_EQ(parts.error().display(), "出于安全考虑，禁止保存 ." + ext + " 文件为附件");
    }
}

TEST(AttachmentMime, ExactMatchesThenTheGeneralTable) {
    // The lookup expects an extension that is already lower-case, as check_file_name delivers it:
    // "PNG" falls through to the general type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"png", "image/png"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"log", "text/plain"},
        {"pdf", "application/pdf"},
        {"yml", "application/yaml"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"PNG", "application/octet-stream"},
        {"bin", "application/octet-stream"},
    };
    for (const auto& [ext, mime] : cases) EXPECT_EQ(ta::mime_for_extension(ext), mime) << ext;
    // The general table does not know "png", so the image type above must come from the task
    // attachment lookup itself.
    EXPECT_EQ(att::mime_for_extension("png"), "application/octet-stream");
}

class UniqueFiles : public ::testing::Test {
  protected:
    // Neither level exists when a test starts, so the first write has to create both.
    fs::path folder() const { return dir_.path() / "deep" / "folder"; }
    // Uses EXPECT because a fatal ASSERT returns without a value and so cannot stand in a function
    // that returns one. On failure the caller gets an empty path, which then fails its own
    // comparison.
    fs::path write(const std::string& stem, const std::string& content) {
        auto path = att::write_unique_file(folder(), stem, "txt", bytes_of(content));
        EXPECT_TRUE(path.has_value()) << path.error().display();
        return path.value_or(fs::path());
    }
    TempDir dir_;
};

TEST_F(UniqueFiles, IdenticalContentIsReusedAndOtherContentCounts) {
    // The ":" is cleaned to "_" before the search for a free name, so all candidates are built on
    // "a_b".
    auto first = write("a:b", "one");
    EXPECT_EQ(first, folder() / "a_b.txt");
    EXPECT_EQ(write("a:b", "one"), first);
    EXPECT_EQ(write("a:b", "two"), folder() / "a_b-1.txt");
    EXPECT_EQ(write("a:b", "three"), folder() / "a_b-2.txt");
    // Here a_b.txt differs but a_b-1.txt holds the same bytes, so the search must compare each
    // taken name on its way and not just look for the first free one.
    EXPECT_EQ(write("a:b", "two"), folder() / "a_b-1.txt");
    EXPECT_EQ(read_file(first), "one");
    EXPECT_EQ(read_file(folder() / "a_b-2.txt"), "three");
    // Five writes leave three files; a leftover temporary file would be counted too.
    EXPECT_EQ(entries_in(folder()), 3u);
}

TEST_F(UniqueFiles, ANameHeldByAFolderOrALinkIsPassedOver) {
    fs::create_directories(folder() / "x.txt");
    write_file(dir_.path() / "outside.txt", "same");
    // The link leads to a file with the very bytes about to be written. Following it would wrongly
    // count as a match and return x-1.txt.
    fs::create_symlink(dir_.path() / "outside.txt", folder() / "x-1.txt");
    EXPECT_EQ(write("x", "same"), folder() / "x-2.txt");
    EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "same");
}

TEST_F(UniqueFiles, AfterTheLastCounterTheProcessIdNameIsNeverOverwritten) {
    // With n.txt and n-1.txt to n-999.txt all holding other content, only the name with the
    // process id is left to take.
    write_file(folder() / "n.txt", "taken");
    // A process id below 1000 names one of the counted candidates: that one
    // is left free, so it plays the part of the process-id name.
    for (int i = 1; i <= 999; ++i) {
        if (i == ::getpid()) continue;
        write_file(folder() / ("n-" + std::to_string(i) + ".txt"), "taken");
    }
    auto pid_name = folder() / ("n-" + std::to_string(::getpid()) + ".txt");

    EXPECT_EQ(write("n", "first"), pid_name);
    // The process-id name is also compared first: the same bytes reuse it.
    EXPECT_EQ(write("n", "first"), pid_name);
    // Calls the service directly because the write helper records a test failure on any error, and
    // here the error is the expected outcome.
    auto other = att::write_unique_file(folder(), "n", "txt", bytes_of("second"));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), velmora::ErrorKind::Io);
    EXPECT_EQ(read_file(pid_name), "first");
}

TEST_F(UniqueFiles, CopyReusesIdenticalFilesAndFailsForAMissingSource) {
    write_file(dir_.path() / "src.bin", "payload");
    auto first = att::copy_unique_file(folder(), "doc", "bin", dir_.path() / "src.bin");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, folder() / "doc.bin");
    EXPECT_EQ(read_file(*first), "payload");
    EXPECT_EQ(*att::copy_unique_file(folder(), "doc", "bin", dir_.path() / "src.bin"), *first);
    // Same length, one letter changed, so a comparison by size alone would wrongly reuse doc.bin.
    write_file(dir_.path() / "src.bin", "payloaD");
    EXPECT_EQ(*att::copy_unique_file(folder(), "doc", "bin", dir_.path() / "src.bin"),
              folder() / "doc-1.bin");

    fs::path elsewhere = dir_.path() / "never-made";
    auto missing = att::copy_unique_file(elsewhere, "doc", "bin", dir_.path() / "gone.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), velmora::ErrorKind::Io);
    // The source has to be found before the target folder is made, so a failed copy leaves no
    // empty folder.
    EXPECT_FALSE(fs::exists(elsewhere));
}

// Sparse files keep this cheap: only the copy past the limit writes data.
TEST_F(UniqueFiles, ContentIsComparedUpToSixtyFourMebibytes) {
    // Creates an empty file and stretches it. The added range reads as zeros, so two files of the
    // same size have identical content.
    auto sparse = [](const fs::path& path, std::uintmax_t size) {
        write_file(path, "");
        fs::resize_file(path, size);
    };
    fs::create_directories(folder());
    // The limit itself is still compared: a file of exactly this size is recognised and reused.
    sparse(dir_.path() / "at.bin", att::kMaxCompareBytes);
    sparse(folder() / "at.bin", att::kMaxCompareBytes);
    EXPECT_EQ(*att::copy_unique_file(folder(), "at", "bin", dir_.path() / "at.bin"),
              folder() / "at.bin");

    // One byte past the limit the contents are no longer compared, so even an identical file gets
    // a counter name.
    sparse(dir_.path() / "over.bin", att::kMaxCompareBytes + 1);
    sparse(folder() / "over.bin", att::kMaxCompareBytes + 1);
    auto copy = att::copy_unique_file(folder(), "over", "bin", dir_.path() / "over.bin");
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    EXPECT_EQ(*copy, folder() / "over-1.bin");
    // Checks that the large file was copied in full.
    EXPECT_EQ(fs::file_size(*copy), att::kMaxCompareBytes + 1);
}

}  // namespace
