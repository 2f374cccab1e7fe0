// The name rule, the free names and the reference scanner, on texts alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/export.h"
#include "test_support.h"

namespace {

namespace ex = velmora::services::export_;
namespace fs = std::filesystem;

// Strips the offsets so a test can compare a whole scan with one list of texts. Order is kept, so
// a reference reported out of place fails the comparison too.
std::vector<std::string> targets(const std::vector<ex::AssetRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.target);
    return out;
}

TEST(ExportNames, NameRule) {
    struct Case {
        std::string in, out;
    };
    // Blank input, including the wide space U+3000, falls back to 未命名. The second long case holds
    // seven forbidden characters and gives seven underscores. Dots and the control byte \x01 pass
    // through, so ".." is still ".." after this rule.
    const std::vector<Case> cases = {
        {"", "未命名"},           {" \t\u3000 ", "未命名"}, {"  周报 2024  ", "周报 2024"},
        {"a/b:c", "a_b_c"},       {"\\*?\"<>|", "_______"}, {"..", ".."},
        {"v1.2\x01", "v1.2\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(ex::sanitize_name(c.in), c.out) << c.in;
}

TEST(ExportNames, FreeNameCountsEveryKindOfEntry) {
    test_support::TempDir dir;
    EXPECT_EQ(ex::unique_child_name(dir.path(), "a"), "a");
    fs::create_directory(dir.path() / "a");
    test_support::write_file(dir.path() / "a_1", "");
    // A check that follows links would call this name free, because its target does not exist. The
    // link itself must count as an entry: a is a folder, a_1 a file and a_2 this link, so the next
    // free name is a_3.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "a_2");  // dangling
    EXPECT_EQ(ex::unique_child_name(dir.path(), "a"), "a_3");
    // The folder a does not block a.md, since the full file name is what gets compared. Once a.md
    // exists, the number goes before the extension.
    EXPECT_EQ(ex::unique_child_file_name(dir.path(), "a", ".md"), "a.md");
    test_support::write_file(dir.path() / "a.md", "");
    EXPECT_EQ(ex::unique_child_file_name(dir.path(), "a", ".md"), "a_1.md");
}

TEST(ExportScan, MarkdownTargets) {
    const std::string text =
        "![img](vl-asset://x.png) [t](a.png \"title\") [<b>](<c d.png>) [e]() "
        "[broken](no close\n[n](x(y)z) ](tail";
    auto refs = ex::find_asset_refs(text);
    // The title and the angle brackets stay part of the target, and an empty target is still
    // reported. A line break ends the unclosed candidate, "x(y)z" is cut at its first closing
    // parenthesis, and the tail that has none is dropped.
    EXPECT_EQ(targets(refs), (std::vector<std::string>{"vl-asset://x.png", "a.png \"title\"",
                                                       "<c d.png>", "", "x(y"}));
    // The offsets are a half-open range into the scanned text, which is what replacing a target in
    // place relies on.
    for (const auto& r : refs) EXPECT_EQ(text.substr(r.start, r.end - r.start), r.target);
}

TEST(ExportScan, AttributeValues) {
    const std::string text =
        "<img src = 'a b.png'> <img data-src=\"no.png\"> <img src=bare.png> "
        "<a\thref=\"doc.pdf\">x</a> <img src=\"line\nbreak\"> <img SRC=\"upper\">";
    // Spaces around the equals sign and single quotes are accepted. The data-src name, the
    // unquoted value, the value with a line break and the upper-case SRC are not matched.
    EXPECT_EQ(targets(ex::find_attr_values(text, "src")), (std::vector<std::string>{"a b.png"}));
    EXPECT_EQ(targets(ex::find_asset_refs(text)), (std::vector<std::string>{"a b.png", "doc.pdf"}));
}

TEST(ExportScan, OverlapsKeepTheEarlierReference) {
    // The Markdown target runs over the attribute inside it: the attribute is dropped.
    const std::string text = "[x](<img src=\"in.png\">) <img src=\"out.png\">";
    EXPECT_EQ(targets(ex::find_asset_refs(text)),
              (std::vector<std::string>{"<img src=\"in.png\">", "out.png"}));
}

TEST(ExportScan, StaysLinearOnPathologicalText) {
    // Each of these would be rescanned to the end by a naive scanner: a
    // million candidates times a megabyte.
    const std::string unclosed_links(2'000'000, ']');
    std::string links;
    for (int i = 0; i < 1'000'000; ++i) links += "](";
    std::string attrs;
    for (int i = 0; i < 300'000; ++i) attrs += " src=\"";
    EXPECT_TRUE(ex::find_asset_refs(unclosed_links).empty());
    EXPECT_TRUE(ex::find_asset_refs(links).empty());
    // The quote that opens the second copy closes the value begun by the first, so 300,000 copies
    // give 150,000 values.
    EXPECT_EQ(ex::find_asset_refs(attrs).size(), 150'000u);  // each pair of quotes closes one
}

}  // namespace
