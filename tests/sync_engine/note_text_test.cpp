// The texts of the store's files and of a store without a manifest: the note
// file reader and writer, and the missing-manifest explanation.
#include <gtest/gtest.h>

#include "services/sync_v1/no_manifest.h"
#include "services/sync_v1/note_md.h"

namespace {

namespace note_md = velmora::services::sync_v1::note_md;
using velmora::services::sync_v1::no_manifest_message;

// Each text is parsed with the title FALLBACK, so a case that expects that word shows that neither
// the front matter nor a heading supplied a title.
TEST(NoteFileReader, FrontMatterHeadingAndPlainText) {
    struct Case {
        const char* what;
        std::string text;
        std::string title;
        std::string body;
    };
    // A body behind front matter keeps its line ends, the last break included. A body behind a
    // heading is rebuilt: CR LF becomes LF, the blank lines in front go and so does the final
    // break. Text with neither comes back whole, and so does text whose opening fence is never
    // closed, fence line included.
    const std::vector<Case> cases = {
        // The push writes "---\n\n{content}": exactly one break after the
        // fence line goes, so the content reads back as it was written.
        {"the push's form reads back exactly", "---\ntitle: Plan\n---\n\nBody", "Plan", "Body"},
        {"only one line break after the fence goes", "---\ntitle: Plan\n---\n\n\nBody", "Plan",
         "\nBody"},
        {"CR LF fences, body keeps CR LF", "---\r\ntitle: Plan\r\n---\r\nA\r\nB\r\n", "Plan",
         "A\r\nB\r\n"},
        {"JSON literal with escapes", "---\ntitle: \"say \\\"hi\\\"\\nnow\"\n---\nx",
         "say \"hi\"\nnow", "x"},
        {"quote with a tail: outer quotes stripped", "---\ntitle: \"a\" b\"\n---\nx", "a\" b", "x"},
        {"no title line", "---\nauthor: x\n---\nbody", "FALLBACK", "body"},
        {"empty title value is passed over", "---\ntitle:   \ntitle: Second\n---\nbody", "Second",
         "body"},
        {"title of spaces only", "---\ntitle:    \n---\nbody", "FALLBACK", "body"},
        {"opening fence without closing fence", "---\ntitle: x\nbody", "FALLBACK",
         "---\ntitle: x\nbody"},
        {"heading with CR LF and blank lines",
         "  # Heading text  \r\n\r\n   \r\nline one\r\n\r\nline two\r\n", "Heading text",
         "line one\n\nline two"},
        {"# without a space is no heading", "#Title\nbody", "FALLBACK", "#Title\nbody"},
        {"## is no heading", "## Title\nbody", "FALLBACK", "## Title\nbody"},
        {"empty text", "", "FALLBACK", ""},
        {"plain text", "just text\n", "FALLBACK", "just text\n"},
        {"heading only", "# T\n", "T", ""},
    };
    for (const auto& c : cases) {
        auto parsed = note_md::parse_note_md(c.text, "FALLBACK");
        EXPECT_EQ(parsed.title, c.title) << c.what;
        EXPECT_EQ(parsed.body, c.body) << c.what;
    }
}

TEST(NoteFileWriter, TitleLiteralAndRoundTrip) {
    EXPECT_EQ(note_md::title_literal("a\"b\\c\nd\te\x01 中文"),
              "\"a\\\"b\\\\c\\nd\\te\\u0001 中文\"");
    EXPECT_EQ(note_md::note_file_text("T", "body"), "---\ntitle: \"T\"\n---\n\nbody");
    // A raw line break in a title would end the title line early, so these titles read back only
    // if the writer's escapes and the reader's unescaping agree.
    for (std::string title : {"Plain", "引号\"与\\反斜杠", "line\nbreak\r\n", "\x1f控制"}) {
        // With the second body the file has two breaks after the closing fence; the reader takes
        // one and leaves the body's own. The third body shows that only the first closing fence
        // ends the front matter.
        for (std::string body : {"", "\nstarts with a break", "---\nlooks like a fence\n---\n"}) {
            auto parsed = note_md::parse_note_md(note_md::note_file_text(title, body), "F");
            EXPECT_EQ(parsed.title, title);
            EXPECT_EQ(parsed.body, body);
        }
    }
}

// A listing that is absent (nullopt) and one that is empty get different texts: only the second
// may say that the folder is empty.
TEST(NoManifestMessage, ChosenFromTheRootListing) {
    using List = std::vector<std::string>;
    const std::string none_listed =
        "远端还没有多端同步数据（缺少 "
        "manifest.json）。请先在已有数据的设备上点一次「推送」，并确认两"
        "台设备填的是同一个同步地址 / 目录。";
    const std::string wrong_folder =
        "远端目录里没有多端同步数据（缺少 "
        "manifest.json），可能填错了目录。请确认和已推送过的设备使用"
        "同一个同步地址 / 目录。";
    const std::string empty =
        "远端目录是空的，还没有任何设备推送过。请先在已有数据的设备上点一次「推送」；如果电脑上已经"
        "推送"
        "过，请检查这里填的地址 / 目录是否和电脑上完全一致。";
    auto archives = [](const std::string& names) {
        return "这个目录里只有「快照归档」的整包备份（" + names +
               "），没有多端同步数据。两者是两套数据：要恢复整包备份，请到电脑端「设置 → 同步 → "
               "快照归"
               "档」拉取；要开始多端同步，请先在已有数据的设备上用多端同步「推送」一次（建议换一个"
               "单独的"
               "目录）。";
    };
    EXPECT_EQ(no_manifest_message(std::nullopt), none_listed);
    EXPECT_EQ(no_manifest_message(List{}), empty);
    // Just the archives are named, in listing order and joined by "、"; notes.txt is left out.
    EXPECT_EQ(no_manifest_message(List{"vl-sync-1.zip", "notes.txt", "vl-sync-2.zip.enc"}),
              archives("vl-sync-1.zip、vl-sync-2.zip.enc"));
    // One archive among eleven names decides the message, even with nothing between "vl-sync-" and
    // ".zip".
    EXPECT_EQ(
        no_manifest_message(List{"a", "b", "c", "vl-sync-.zip", "d", "e", "f", "g", "h", "i", "j"}),
        archives("vl-sync-.zip"));
    // Prefix and ending are matched by case, and ".zip.gz" is not an accepted ending.
    for (const char* not_archive :
         {"VL-SYNC-1.zip", "vl-sync-1.ZIP", "backup.zip", "vl-sync-1.zip.gz"})
        EXPECT_EQ(no_manifest_message(List{not_archive}), wrong_folder) << not_archive;
}

}  // namespace
