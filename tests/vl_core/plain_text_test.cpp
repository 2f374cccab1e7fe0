/*
 * Checks how Markdown and tags are reduced to plain text and how the words of the result are
 * counted. Tables of single lines fix the rules for markers and brackets, and whole texts then
 * cover tags, line breaks and very long lines. The last part counts words through an SQL function
 * registered on an in-memory database, so argument types are tested as SQLite passes them.
 * Expected values are exact, which makes the odd rows part of the contract as well.
 */
#include "vl_core/plain_text.h"

#include <gtest/gtest.h>

#include "vl_core/sqlite.h"

namespace {

using vl_core::plain_text::strip_markdown;
using vl_core::plain_text::to_plain_text;

struct LineCase {
    const char* line;
    const char* expected;  // nullptr: the line is dropped
};

// A number is a list marker when "." or ")" and then a space or the line's end follow: "1. first"
// loses it, "3.14 is pi" does not, and "12." leaves nothing. A bullet needs no space, so "-5
// degrees" loses its dash and "*single*" its first star alone.
TEST(StripMarkdown, LineRules) {
    const LineCase cases[] = {
        {"## Title", "Title"},
        {"> quote", "quote"},
        {"- [x] done", "done"},
        {"- [X] Done", "Done"},
        {"* [ ] open", "open"},
        {"1. first", "first"},
        {"2) second", "second"},
        {"3.14 is pi", "3.14 is pi"},
        {"2024 年", "2024 年"},
        {"12.", nullptr},
        {"7)", nullptr},
        {"-5 degrees", "5 degrees"},
        {"***", nullptr},
        {"---", nullptr},
        {"```cpp", nullptr},
        {"  ~~~", nullptr},
        {"**bold** and ~~gone~~ `code`", "bold and gone code"},
        {"[text](target)", "text"},
        {"![alt](a.png)", "alt"},
        {"[[Note]]", "Note"},
        {"[[Note|shown]]", "shown"},
        {"[[Note|]]", nullptr},
        {"[no link]", "[no link]"},
        {"[[a](b)", "[a"},
        {"![no](", "![no]("},
        {"\\*not bold\\*", "*not bold*"},
        {"ends with \\", "ends with"},
        {"a\\b", "a\\b"},
        {"> [!NOTE] Title", "Title"},
        {"[!tip", "[!tip"},
        {"*single* _under_ | a | b |", "single* _under_ | a | b |"},
        {"\u3000全角空白\u3000", "全角空白"},
    };
    for (const auto& c : cases) {
        auto got = strip_markdown(c.line);
        // A dropped line is an empty optional, not an empty string, so the two cannot be mixed up.
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.line << " -> " << got.value_or("");
        } else {
            ASSERT_TRUE(got.has_value()) << c.line;
            EXPECT_EQ(*got, c.expected) << c.line;
        }
    }
}

// A link's target ends at the first closing parenthesis, so "[a](b [c](d)" is one link and gives
// "a". A double bracket shows the text after its last bar: "[[a|b|c]]" gives "c". A backslash
// takes the first bracket out of the pairing, as in "\\[[x]]".
TEST(StripMarkdown, BracketsThatOpenNothingOrNestOrShareACloser) {
    const LineCase cases[] = {
        {"a [[b]] c [[d|e]] f", "a b c e f"},
        {"[[a|b|c]]", "c"},
        {"[[a [b](c)", "[a [b"},
        {"[[[x]]]", "[x]"},
        {"[[a]](b)", "a(b)"},
        {"[[a]] [[b", "a [[b"},
        {"[[a] [[b]]", "a] [[b"},
        {"[[x\\]]", "x\\"},
        {"\\[[x]]", "[[x]]"},
        {"[[", "[["},
        {"[[]]", nullptr},
        {"![[img.png]] after", "!img.png after"},
        {"![a](b) ![c", "a ![c"},
        {"![[a](b)]", "[a]"},
        {"!![a](b)", "!a"},
        {"[a](b)(c)", "a(c)"},
        {"[a](b [c](d)", "a"},
        {"[a](b) [c](d", "a [c](d"},
        {"[a[b](c)d]", "a[bd]"},
        {"[ [a](b)", "[a"},
        {"[[a](b)](c)", "[a](c)"},
        {"[a]](b)", "[a]](b)"},
        {"[a] (b)", "[a] (b)"},
        {"]][[ a", "]][[ a"},
        {"a]b)c[d", "a]b)c[d"},
        {"[]()", nullptr},
    };
    for (const auto& c : cases) {
        auto got = strip_markdown(c.line);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.line << " -> " << got.value_or("");
        } else {
            ASSERT_TRUE(got.has_value()) << c.line;
            EXPECT_EQ(*got, c.expected) << c.line;
        }
    }
}

// Long lines of brackets that never close: each opening bracket used to
// search the rest of the line for its close, twice.
TEST(ToPlainText, LongLinesOfUnclosedBracketsStayAsTheyAre) {
    constexpr std::size_t kBytes = 200 * 1024;
    // No unit, even repeated, contains "]]" or ")", so no link is ever completed and the text must
    // come back unchanged. It has no spaces either, hence the count of one word.
    for (std::string_view unit : {"[[", "![[", "[", "![", "[a](", "![a](", "[[a]", "[]("}) {
        std::string text;
        while (text.size() < kBytes) text += unit;
        EXPECT_EQ(to_plain_text(text, true), text) << unit;
        EXPECT_EQ(vl_core::plain_text::count_words(text), 1) << unit;
    }
    // A line made up of heading marks alone leaves nothing.
    std::string hashes(kBytes, '#');
    EXPECT_EQ(to_plain_text(hashes, true), "");
}

// The flag chooses whether lines stay apart or are joined by one space. Tags are removed across
// line breaks, and entities are not decoded.
TEST(ToPlainText, TagsLinesAndSeparators) {
    // Everything from "<" to the next ">" counts as a tag, which leaves the two spaces around it.
    // With no ">" the rest of the text goes, as in "x < y".
    EXPECT_EQ(to_plain_text("a < b and c > d", true), "a  d");
    EXPECT_EQ(to_plain_text("<p>Hi</p>", true), "Hi");
    EXPECT_EQ(to_plain_text("x < y", true), "x");
    EXPECT_EQ(to_plain_text("<div\nclass=\"x\">body</div>", true), "body");
    EXPECT_EQ(to_plain_text("&amp; stays", true), "&amp; stays");
    EXPECT_EQ(to_plain_text("line one\r\nline two", true), "line one\nline two");
    EXPECT_EQ(to_plain_text("line one\r\nline two", false), "line one line two");
    // Blank lines and the rule line vanish without leaving extra separators.
    EXPECT_EQ(to_plain_text("# H\n\n---\n\ntext\n", false), "H text");
    EXPECT_EQ(to_plain_text("```\ncode line\n```", true), "code line");
    EXPECT_EQ(to_plain_text("", true), "");
}

class WordCountSql : public ::testing::Test {
  protected:
    void SetUp() override {
        // SQL functions belong to one connection, so each test opens its own database and
        // registers the function again.
        auto c = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
        ASSERT_TRUE(c.has_value());
        conn = std::move(*c);
        ASSERT_TRUE(vl_core::register_word_count_function(conn).has_value());
    }
    // The argument list is pasted into the statement as SQL, so a row can pass literals, NULL,
    // blobs or casts. A failed query gives -1, which no row expects.
    std::int64_t count(const std::string& expr) {
        auto v = conn.query_value<std::int64_t>("SELECT vl_word_count(" + expr + ")");
        EXPECT_TRUE(v.has_value()) << expr << ": " << (v ? "" : v.error().message);
        return v.value_or(-1);
    }
    vl_core::sql::Connection conn;
};

// A nonzero integer as second argument gives 0, while NULL, '1' and 1.0 act like 0. Numbers as
// first argument count as no text, but blobs are read as text. Chinese characters and kana count
// singly, other runs as one: "Hello 世界" is 1 + 2 = 3. Full-width punctuation counts too, so
// '你好，世界！' gives 6, while Korean is counted by run.
TEST_F(WordCountSql, ArgumentKindsAndCounts) {
    struct Case {
        const char* args;
        std::int64_t expected;
    } cases[] = {
        {"'Hello 世界', 0", 3},
        {"'Hello 世界', 1", 0},
        {"'Hello 世界', -7", 0},
        {"'Hello 世界', NULL", 3},
        {"'Hello 世界', '1'", 3},
        {"'Hello 世界', 1.0", 3},
        {"'你好，世界！', 0", 6},
        {"NULL, 0", 0},
        {"42, 0", 0},
        {"4.2, 0", 0},
        {"'', 0", 0},
        {"CAST('two words' AS BLOB), 0", 2},
        {"'<b>Hello</b>, world', 0", 2},
        {"'カタカナ ひらがな', 0", 8},
        {"'한국어 단어', 0", 2},
        {"X'41FF42', 0", 1},  // invalid byte repaired, still one run
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.args), c.expected) << c.args;
}

TEST_F(WordCountSql, WrongArgumentCountIsRefused) {
    // The query is made directly because count() would itself report the expected error as a
    // failure.
    EXPECT_FALSE(conn.query_value<std::int64_t>("SELECT vl_word_count('a')").has_value());
}

}  // namespace
