// The note lists through the dispatcher: which notes the main list shows,
// folders with and without their subfolders, the title filter, the four
// orders, paging, the full id order, the notes of a tag and the scratch list.
#include <gtest/gtest.h>

#include "notes_fixture.h"

namespace {

using notes_test::item_ids;
using notes_test::keys_of;
using notes_test::NotesTest;
using json = nlohmann::ordered_json;
using Ids = std::vector<std::int64_t>;

// The helpers put the query under the "query" key and go through ok(), so a failing command fails
// the test. ids() sees one page of list_notes, while order_ids() sees the complete id array of
// list_note_ids_for_reorder. Several tests run the same query through both to check that the two
// commands agree.
class NoteLists : public NotesTest {
  protected:
    json list(json query) { return ok("list_notes", {{"query", std::move(query)}}); }
    Ids ids(json query) { return item_ids(list(std::move(query))); }
    Ids order_ids(json query) {
        return item_ids(ok("list_note_ids_for_reorder", {{"query", std::move(query)}}));
    }
};

// One note of every kind that has a list of its own; the main list shows
// none of them, whatever the query.
TEST_F(NoteLists, OnlyVisibleOrdinaryNotesAreListed) {
    auto f = folder("F");
    auto plain = note("plain note", f);
    auto hidden = note("hidden note", f);
    auto scratch = note("scratch note", f);
    auto daily = note("daily note", f);
    auto trashed = note("trashed note", f);
    // Each note gets one excluding mark, so a list that ignored one of the marks would show
    // exactly one extra id.
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-01-01' WHERE id = ?1", daily);
    ok("delete_note", {{"id", trashed}});

    // Every title contains "note" and every note is in f, so neither the keyword nor the folder
    // can be what removes the four others.
    const std::vector<json> queries = {
        json::object(),
        {{"folder_id", f}},
        {{"folder_id", f}, {"include_descendants", false}},
        {{"keyword", "note"}},
        {{"sort_by", "custom"}},
        {{"sort_by", "title"}, {"page_size", 100}},
        {{"sort_by", "created"}},
    };
    for (const auto& q : queries) {
        auto page = list(q);
        EXPECT_EQ(item_ids(page), Ids{plain}) << q.dump();
        EXPECT_EQ(page["total"], 1) << q.dump();
        EXPECT_EQ(order_ids(q), Ids{plain}) << q.dump();
    }
}

TEST_F(NoteLists, AnswersAPageResultOfWholeNotes) {
    note("T", std::nullopt, "full content");
    auto page = list(json::object());
    // The keys are compared as a vector, so their order counts as well as their names.
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"items", "total", "page", "page_size"}));
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["content"], "full content");
    // The count covers every field of a listed note, so adding or dropping a field of the note's
    // JSON means changing this number.
    EXPECT_EQ(keys_of(page["items"][0]).size(), 17u);
}

TEST_F(NoteLists, FolderFilterCoversTheSubtreeUnlessToldOtherwise) {
    auto top = folder("top");
    auto child = folder("child", top);
    auto grandchild = folder("grandchild", child);
    auto other = folder("other");
    auto a = note("a", top);
    auto b = note("b", child);
    auto c = note("c", grandchild);
    note("d", other);
    auto loose = note("loose");

    // The folder checks are about membership, not order. The expected lists rely on ids rising in
    // the order of creation, so {a, b, c} is already sorted.
    auto sorted = [](Ids v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(ids({{"folder_id", top}})), (Ids{a, b, c}));
    EXPECT_EQ(sorted(ids({{"folder_id", child}})), (Ids{b, c}));
    EXPECT_EQ(ids({{"folder_id", top}, {"include_descendants", false}}), Ids{a});
    // A folder id that does not exist gives an empty page, not an error: list() would fail the
    // test on an error answer.
    EXPECT_EQ(list({{"folder_id", 9999}})["total"], 0);
    // Uncategorised counts only without a folder.
    EXPECT_EQ(ids({{"uncategorized", true}}), Ids{loose});
    // The folder wins when both filters are given: the single result is "d". Applying both would
    // give nothing, since no note is in a folder and uncategorised at once.
    EXPECT_EQ(ids({{"uncategorized", true}, {"folder_id", other}}).size(), 1u);
    // False means no filter, not "only notes with a folder": all five notes count, "loose" among
    // them.
    EXPECT_EQ(list({{"uncategorized", false}})["total"], 5);
}

TEST_F(NoteLists, KeywordMatchesTitlesWithLikeSemantics) {
    auto report = note("Weekly Report", std::nullopt, "nothing");
    auto percent = note("100% done");
    // The content holds both "Report" and "inside", so a search that read contents would add this
    // note to the first two keyword checks below.
    note("body only", std::nullopt, "Report inside the content");
    auto single = note("x");

    EXPECT_EQ(ids({{"keyword", "report"}}), Ids{report});  // ASCII case-insensitive
    EXPECT_EQ(ids({{"keyword", "inside"}}), Ids{});        // content is not searched
    // Taken literally the underscore would match none of the four titles; as a wildcard it matches
    // each of them, since none is empty.
    EXPECT_EQ(list({{"keyword", "_"}})["total"], 4);       // "_" matches any one character
    EXPECT_EQ(list({{"keyword", ""}})["total"], 4);        // empty: no filter
    EXPECT_EQ(ids({{"keyword", "0%"}}), Ids{percent});     // "%" keeps its meaning
    // A trimmed keyword would become "x" and find the note titled "x"; untrimmed, it needs a space
    // before the x, which no title has.
    EXPECT_EQ(ids({{"keyword", " x"}}).size(), 0u);        // not trimmed
    EXPECT_EQ(ids({{"keyword", "x"}}), Ids{single});
}

TEST_F(NoteLists, OrdersPutPinnedNotesFirst) {
    auto f = folder("F");
    auto banana = note("banana", f);
    auto apple = note("Apple", f);
    auto cherry = note("cherry", f);
    auto pinned = note("zebra", f);
    // Each order ranks the three unpinned notes differently.
    auto set = [&](std::int64_t id, const char* created, const char* updated, int sort_order) {
        exec("UPDATE notes SET created_at = ?1, updated_at = ?2, sort_order = ?3 WHERE id = ?4",
             created, updated, sort_order, id);
    };
    set(banana, "2024-01-03 00:00:00", "2024-02-02 00:00:00", 0);
    set(apple, "2024-01-01 00:00:00", "2024-02-05 00:00:00", 2000);
    set(cherry, "2024-01-02 00:00:00", "2024-02-03 00:00:00", 1000);
    set(pinned, "2023-01-01 00:00:00", "2023-01-01 00:00:00", 9000);
    // The pinned note would come last in each order by its own values: oldest in both times,
    // highest sort_order, last by title. Only the pinned flag can bring it to the front.
    exec("UPDATE notes SET is_pinned = 1 WHERE id = ?1", pinned);

    struct Case {
        json sort_by;
        Ids expected;
    };
    // Update and creation time run newest first, the custom order runs from the lowest sort_order.
    // For example, "updated" gives apple (02-05), cherry (02-03), banana (02-02), and "custom"
    // gives banana (0), cherry (1000), apple (2000).
    const std::vector<Case> cases = {
        {nullptr, {pinned, apple, cherry, banana}},    // by update time
        {"updated", {pinned, apple, cherry, banana}},  // unknown keys: the default
        {"Custom", {pinned, apple, cherry, banana}},   // compared exactly
        {"custom", {pinned, banana, cherry, apple}},  {"created", {pinned, banana, cherry, apple}},
        {"title", {pinned, apple, banana, cherry}},  // NOCASE: Apple before banana
    };
    for (const auto& c : cases) {
        json query = {{"folder_id", f}, {"sort_by", c.sort_by}};
        EXPECT_EQ(ids(query), c.expected) << query.dump();
        EXPECT_EQ(order_ids(query), c.expected) << query.dump();
    }

    // Ties in the custom order fall back to the update time.
    exec("UPDATE notes SET sort_order = 0 WHERE id IN (?1, ?2)", cherry, apple);
    // banana already has 0, so all three unpinned notes now tie and the newest update wins. Before
    // the change banana led this order. The pinned note stays first although its 9000 is the
    // highest value.
    EXPECT_EQ(ids({{"sort_by", "custom"}}), (Ids{pinned, apple, cherry, banana}));
}

TEST_F(NoteLists, PagingFollowsTheEffectiveValues) {
    for (int i = 0; i < 130; ++i) {
        // Each note gets a minute of its own, so the default order has no ties and runs from n129
        // down to n0. That makes the first title of any page computable from the number of notes
        // skipped.
        auto id = note("n" + std::to_string(i));
        exec("UPDATE notes SET updated_at = datetime('2024-01-01', ?1) WHERE id = ?2",
             "+" + std::to_string(i) + " minutes", id);
    }
    // page and page_size are the values the answer must report, which differ from the requested
    // ones when those are out of range.
    struct Case {
        json query;
        int page, page_size;
        std::size_t items;
        std::string first_title;
    };
    // A missing page becomes 1 and a missing size 20; page 0 is raised to 1, and the size is held
    // between 1 and 100. Page 2 of 100 and page 3 of 50 both skip 100 notes (n129 to n30), so both
    // start at n29 and hold the last 30. Page 9 of 20 skips 160 of 130: it is empty, yet keeps its
    // page number and the full total.
    const std::vector<Case> cases = {
        {json::object(), 1, 20, 20, "n129"},
        {{{"page", 0}, {"page_size", 0}}, 1, 1, 1, "n129"},
        {{{"page_size", 500}}, 1, 100, 100, "n129"},
        {{{"page", 2}, {"page_size", 100}}, 2, 100, 30, "n29"},
        {{{"page", 3}, {"page_size", 50}}, 3, 50, 30, "n29"},
        {{{"page", 9}}, 9, 20, 0, ""},
    };
    for (const auto& c : cases) {
        auto page = list(c.query);
        EXPECT_EQ(page["total"], 130) << c.query.dump();
        EXPECT_EQ(page["page"], c.page) << c.query.dump();
        EXPECT_EQ(page["page_size"], c.page_size) << c.query.dump();
        // This must be an ASSERT, because the first item is read below and a short page has to end
        // the test before that.
        ASSERT_EQ(page["items"].size(), c.items) << c.query.dump();
        if (c.items > 0) {
            EXPECT_EQ(page["items"][0]["title"], c.first_title) << c.query.dump();
        }
    }
    // The reorder list ignores paging and answers every id in order.
    auto all = order_ids({{"page", 3}, {"page_size", 5}});
    ASSERT_EQ(all.size(), 130u);
    EXPECT_EQ(all, item_ids(ok("list_note_ids_for_reorder", {{"query", json::object()}})));
}

// Pages are read ids first, over the whole library group by pinned value;
// put together they must give the one-statement order, also for a pinned
// value other than 0 and 1 (as another tool might write).
TEST_F(NoteLists, PagesConcatenateToTheFullOrder) {
    auto f = folder("F");
    std::vector<std::int64_t> all;
    // The data is full of ties: seven titles, five update times and four creation times for 45
    // notes. Pages fit together only if tied notes keep the same order from one query to the next.
    // Five notes are pinned (i = 0, 11, 22, 33, 44), and every third note is in the folder.
    for (int i = 0; i < 45; ++i) {
        auto id = note("n" + std::to_string(i % 7), i % 3 == 0 ? std::optional(f) : std::nullopt);
        exec("UPDATE notes SET updated_at = ?1, created_at = ?2, is_pinned = ?3 WHERE id = ?4",
             "2024-01-0" + std::to_string(1 + i % 5) + " 10:00:00",
             "2023-01-0" + std::to_string(1 + i % 4) + " 10:00:00", i % 11 == 0 ? 1 : 0, id);
        all.push_back(id);
    }
    const std::vector<json> filters = {
        json::object(), {{"keyword", "n3"}}, {{"folder_id", f}}, {{"uncategorized", true}}};
    // Note 20 is unpinned at first. With 1 it joins the five pinned notes; with 2 it forms a group
    // of its own ahead of them.
    for (int pinned : {1, 2}) {
        exec("UPDATE notes SET is_pinned = ?1 WHERE id = ?2", pinned, all[20]);
        for (const auto& filter : filters) {
            for (std::string sort : {"updated", "title", "custom", "created"}) {
                json query = filter;
                query["sort_by"] = sort;
                auto full = order_ids(query);
                Ids paged;
                // Seven pages of seven cover 49 places, enough for the longest list of 45. Shorter
                // lists run out earlier, and the pages after their end must add nothing while
                // still reporting the total. If more notes are created above, this bound has to
                // grow too.
                for (int p = 1; p <= 7; ++p) {
                    query["page"] = p;
                    query["page_size"] = 7;
                    auto page = list(query);
                    EXPECT_EQ(page["total"], full.size()) << query.dump();
                    auto got = item_ids(page);
                    paged.insert(paged.end(), got.begin(), got.end());
                }
                EXPECT_EQ(paged, full) << pinned << " " << query.dump();
                // Note 20 is titled n6 and has no folder, so the keyword "n3" and the folder
                // filter leave it out. Only the other two filters can show it in front.
                if (pinned == 2 && !filter.contains("keyword") && !filter.contains("folder_id")) {
                    EXPECT_EQ(full.front(), all[20]) << query.dump();  // the highest value first
                }
            }
        }
    }
}

TEST_F(NoteLists, NotesOfATagLeaveOutChildTagsAndInvisibleNotes) {
    // exec's result serves as the id of the inserted row, here as the parent of the second tag.
    auto parent = exec("INSERT INTO tags (name) VALUES ('parent')");
    auto child = exec("INSERT INTO tags (name, parent_id) VALUES ('child', ?1)", parent);
    auto plain = note("plain");
    auto daily = note("daily");
    auto hidden = note("hidden");
    auto scratch = note("scratch");
    auto trashed = note("trashed");
    auto of_child = note("of child");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-01-01' WHERE id = ?1", daily);
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    ok("delete_note", {{"id", trashed}});
    for (auto id : {plain, daily, hidden, scratch, trashed}) {
        exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", id, parent);
    }
    // This note carries the child tag only, so it would turn up under the parent if the list
    // followed the tag tree.
    exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", of_child, child);
    set_updated(plain, "2024-01-01 00:00:00");
    set_updated(daily, "2024-01-02 00:00:00");

    auto page = ok("list_notes_by_tag", {{"tagId", parent}});
    // Unlike the main list, the tag list shows daily notes. The daily note comes first because its
    // update time was set a day later.
    EXPECT_EQ(item_ids(page), (Ids{daily, plain}));
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["page_size"], 20);
    // With one note per page, the second page skips the daily note and holds the plain one; the
    // total still counts both.
    auto second = ok("list_notes_by_tag", {{"tagId", parent}, {"page", 2}, {"pageSize", 1}});
    EXPECT_EQ(item_ids(second), Ids{plain});
    EXPECT_EQ(second["total"], 2);
    EXPECT_EQ(ok("list_notes_by_tag", {{"tagId", 999}})["total"], 0);
}

TEST_F(NoteLists, ScratchListShowsLiveScratchNotesOnly) {
    auto plain = note("plain");
    auto scratch = note("scratch");
    auto hidden_scratch = note("hidden scratch");
    auto trashed_scratch = note("trashed scratch");
    for (auto id : {scratch, hidden_scratch, trashed_scratch}) {
        ok("set_note_scratch", {{"id", id}, {"scratch", true}});
    }
    // A hidden scratch note stays in this list, whereas the trashed one below drops out.
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden_scratch);
    ok("delete_note", {{"id", trashed_scratch}});
    set_updated(scratch, "2024-01-02 00:00:00");
    set_updated(hidden_scratch, "2024-01-01 00:00:00");

    // A size of 0 is raised to 1, so the page holds the newer of the two live notes while the
    // total counts both.
    auto page = ok("list_scratch_notes", {{"pageSize", 0}});
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["page_size"], 1);
    EXPECT_EQ(item_ids(page), Ids{scratch});
    // The command also works with no arguments; its default page has room for both notes, newest
    // update first.
    EXPECT_EQ(item_ids(ok("list_scratch_notes")), (Ids{scratch, hidden_scratch}));
    (void)plain;
}

}  // namespace

namespace {

// The count per pinned value reads the list index when the file has it and
// scans the notes when it does not: both give the same pages and totals.
TEST_F(NoteLists, TheListIsTheSameWithoutItsIndex) {
    // Three of the twelve notes are pinned: t0, t4 and t8.
    for (int i = 0; i < 12; ++i) {
        auto id = note("t" + std::to_string(i));
        exec("UPDATE notes SET is_pinned = ?1 WHERE id = ?2", i % 4 == 0 ? 1 : 0, id);
    }
    note("hidden one");
    exec("UPDATE notes SET is_hidden = 1 WHERE title = 'hidden one'");
    // Page 2 of five starts after five notes: the three pinned ones and two unpinned. It therefore
    // lies wholly in the unpinned group, and where it begins there depends on the pinned count
    // being right.
    const json query = {{"page", 2}, {"page_size", 5}, {"keyword", "t"}};
    json with_index = list(query);
    // The index is dropped between two runs of the same query, so the notes are identical and only
    // the way to read them differs.
    exec("DROP INDEX idx_notes_list_flags");
    json without_index = list(query);
    EXPECT_EQ(with_index["total"], 12);
    EXPECT_EQ(item_ids(with_index), item_ids(without_index));
    EXPECT_EQ(with_index["total"], without_index["total"]);
}

}  // namespace
