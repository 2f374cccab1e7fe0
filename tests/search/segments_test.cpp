// Query analysis of the fallback stage (segments and match groups, Chinese
// and English in one table) and the excerpts it makes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/search.h"

namespace {

namespace search = velmora::database::search;
using search::MatchGroup;
using search::MatchItem;
using Items = std::vector<MatchItem>;

// One query with its expected segments and, for each segment, its expected group. A group is
// written as its items, each a text with a weight, followed by the group's own number, which in
// this table is 5 for a single item and 2 for several.
struct AnalysisCase {
    const char* query;
    std::vector<std::string> segments;
    std::vector<MatchGroup> groups;
};

TEST(SegmentsAndGroups, TableOfQueries) {
    // A segment ends at punctuation, white space or a change between CJK and other letters; an
    // underscore stays inside. A CJK segment of three or more characters is also cut into trigrams
    // of weight 2 and bigrams of weight 1. 数据库设计 has five characters, so it gives itself, three
    // trigrams and four bigrams. 数据库 gives no trigram, as that would be the segment again.
    const std::vector<AnalysisCase> cases = {
        {"hello世界_v2!x",
         {"hello", "世界", "_v2", "x"},
         {{Items{{"hello", 5}}, 5},
          {Items{{"世界", 5}}, 5},
          {Items{{"_v2", 5}}, 5},
          {Items{{"x", 5}}, 5}}},
        {"C++", {"C"}, {{Items{{"C", 5}}, 5}}},
        {"v1.2", {"v1", "2"}, {{Items{{"v1", 5}}, 5}, {Items{{"2", 5}}, 5}}},
        {"#tag", {"tag"}, {{Items{{"tag", 5}}, 5}}},
        {"!!! ？。", {}, {}},
        {"中文", {"中文"}, {{Items{{"中文", 5}}, 5}}},
        {"数据库", {"数据库"}, {{Items{{"数据库", 5}, {"数据", 1}, {"据库", 1}}, 2}}},
        {"数据库设计",
         {"数据库设计"},
         {{Items{{"数据库设计", 5},
                 {"数据库", 2},
                 {"据库设", 2},
                 {"库设计", 2},
                 {"数据", 1},
                 {"据库", 1},
                 {"库设", 1},
                 {"设计", 1}},
           2}}},
        // 什么 is a stop word and never becomes an item.
        {"什么是数据库",
         {"什么是数据库"},
         {{Items{{"什么是数据库", 5},
                 {"什么是", 2},
                 {"么是数", 2},
                 {"是数据", 2},
                 {"数据库", 2},
                 {"么是", 1},
                 {"是数", 1},
                 {"数据", 1},
                 {"据库", 1}},
           2}}},
        {"hello世界", {"hello", "世界"}, {{Items{{"hello", 5}}, 5}, {Items{{"世界", 5}}, 5}}},
        // Kana are CJK, Hangul is not.
        {"ひらがな",
         {"ひらがな"},
         {{Items{{"ひらがな", 5},
                 {"ひらが", 2},
                 {"らがな", 2},
                 {"ひら", 1},
                 {"らが", 1},
                 {"がな", 1}},
           2}}},
        {"한국어 검색", {"한국어", "검색"}, {{Items{{"한국어", 5}}, 5}, {Items{{"검색", 5}}, 5}}},
        {"API设计", {"API", "设计"}, {{Items{{"API", 5}}, 5}, {Items{{"设计", 5}}, 5}}},
    };
    for (const auto& c : cases) {
        // Names the query in a failure, since all cases share the two checks below.
        SCOPED_TRACE(c.query);
        auto segments = search::segment_query(c.query);
        EXPECT_EQ(segments, c.segments);
        // The groups are built from the segments just computed, so a wrong split usually fails
        // both checks.
        EXPECT_EQ(search::match_groups(segments), c.groups);
    }
}

TEST(SegmentsAndGroups, LongCjkSegmentStopsAtSixteenItems) {
    // Twenty characters would give 1 whole segment, 18 trigrams and 19 bigrams, 38 items in all.
    // The cap of sixteen leaves the segment and the first 15 trigrams, the last of which starts at
    // the fifteenth character, 戊.
    const std::string segment = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";  // 20 characters
    auto groups = search::match_groups({segment});
    ASSERT_EQ(groups.size(), 1u);
    const auto& items = groups[0].items;
    ASSERT_EQ(items.size(), search::kMaxGroupItems);
    EXPECT_EQ(items[0].text, segment);
    EXPECT_EQ(items[1].text, "一二三");
    EXPECT_EQ(items[15].text, "戊己庚");
    // Weight 2 throughout shows that the cap was reached before the first bigram.
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i].weight, 2) << i;
}

TEST(SegmentsAndGroups, NgramsAreDistinctInOrderOfFirstPosition) {
    EXPECT_EQ(search::char_ngrams(U"哈哈哈哈", 2), (std::vector<std::string>{"哈哈"}));
    // The windows are ab, bc, ca and ab again; the repeat is dropped and the first position kept.
    EXPECT_EQ(search::char_ngrams(U"abcab", 2), (std::vector<std::string>{"ab", "bc", "ca"}));
    // A text shorter than n has no window at all.
    EXPECT_TRUE(search::char_ngrams(U"ab", 3).empty());
    EXPECT_EQ(search::STOP_BIGRAMS.size(), 41u);
}

TEST(SegmentsAndGroups, HighlightTermsAreTheWordsThenTheNewItems) {
    // Segmentation cuts foo-bar into foo and bar, while the highlight terms start from the words
    // between spaces. So foo-bar and baz come first, foo and bar are added after them, and the
    // item baz is not listed twice.
    auto groups = search::match_groups(search::segment_query("foo-bar baz"));
    EXPECT_EQ(search::highlight_terms("foo-bar  baz", groups),
              (std::vector<std::string>{"foo-bar", "baz", "foo", "bar"}));
}

// The order of terms is part of a case, because the first listed term that occurs places the
// window.
struct SnippetCase {
    const char* name;
    std::string body;
    std::vector<std::string> terms;
    std::string expected;
};

TEST(MakeSnippet, TableOfExcerpts) {
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 3);  // abcabc...
    // The replacement has the same length, so the text stays at 1000 characters and XYZ occurs
    // once, at 500.
    long_text.replace(500, 3, "XYZ");
    // The window starts ten characters before the hit, at 490, and is 140 long, so it ends at 630.
    // Text is cut off on both sides, hence the two ellipses in the expected value.
    std::string window = long_text.substr(490, 140);
    std::string marked = window.substr(0, 10) + "<mark>XYZ</mark>" + window.substr(13);

    // Overlapping hits are joined before marking: in abcd, ab covers 0 to 2 and bc covers 1 to 3,
    // so one mark covers 0 to 3. An unclosed < drops everything after it, while a stray > drops
    // only itself and leaves the spaces on both sides.
    const std::vector<SnippetCase> cases = {
        {"short text, early term: no ellipsis",
         "hello world",
         {"world"},
         "hello <mark>world</mark>"},
        {"term at 500 of 1000", long_text, {"xyz"}, "..." + marked + "..."},
        {"tags go before the window is cut",
         "<b>bold</b> move",
         {"bold"},
         "<mark>bold</mark> move"},
        {"a stray > and an unclosed tag drop text",
         "a > b <i unclosed",
         {"b"},
         "a  <mark>b</mark> "},
        {"case kept, compared without case",
         "Plan the TRIP",
         {"plan", "trip"},
         "<mark>Plan</mark> the <mark>TRIP</mark>"},
        {"a later term never matches inside earlier markup",
         "plan a trip",
         {"plan", "a"},
         "<mark>plan</mark> <mark>a</mark> trip"},
        {"overlapping terms are marked once", "abcd", {"ab", "bc"}, "<mark>abc</mark>d"},
        {"text is escaped around the marks",
         "AT&T said \"hi\" 'yo'",
         {"said"},
         "AT&amp;T <mark>said</mark> &quot;hi&quot; &#39;yo&#39;"},
        {"Chinese terms",
         "今天学习了数据库设计的方法",
         {"数据库设计", "数据"},
         "今天学习了<mark>数据库设计</mark>的方法"},
        {"no term found: window from the start", "nothing to see", {"zzz"}, "nothing to see"},
        {"only tags: empty", "<p></p>", {"p"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search::make_snippet(c.body, c.terms), c.expected) << c.name;
    }
}

TEST(MakeSnippet, WindowStartsTenBeforeTheFirstTermThatOccurs) {
    const std::string dots(30, '.');
    // second starts at 30 and first at 66, so the window starts at 56, among the dots after
    // second. The term absent occurs nowhere and is passed over.
    std::string body = fmt::format("{}second{}first", dots, dots);
    // "first" is listed first but the window goes by list order, not position.
    std::string s = search::make_snippet(body, {"absent", "first", "second"});
    EXPECT_EQ(s.rfind("...", 0), 0u);
    EXPECT_NE(s.find("<mark>first</mark>"), std::string::npos) << s;
    EXPECT_EQ(s.find("second"), std::string::npos) << s;  // before the window
}

}  // namespace
