// Search filters: the SQL they become, how they are read from the UI's
// object, and what they select in a real search.
#include <gtest/gtest.h>

#include "database/search.h"
#include "search_fixture.h"

namespace {

using velmora::database::search::filter_clause;
using velmora::database::search::filters_from_json;
using velmora::database::search::SearchFilters;
using Json = nlohmann::json;

// The second argument is the number of the first free parameter: with 3, the four bound strings
// take ?3 to ?6. With no filter set, both the SQL and the values stay empty.
TEST(FilterClause, EmptyWithoutFiltersAndNumberedInStepOrder) {
    auto none = filter_clause(SearchFilters{}, 3);
    EXPECT_EQ(none.sql, "");
    EXPECT_TRUE(none.values.empty());

    SearchFilters f;
    f.note_types = {{"markdown", "whiteboard"}};
    f.created_before = "2024-06-30";
    f.updated_after = "2024-01-01";
    f.folder_ids = {{7, 8}};
    f.tag_ids = {{4, 9}};
    auto c = filter_clause(f, 3);
    // Folder and tag ids are written into the SQL as digits and use up no parameter; only dates
    // and note types are bound. The clauses come in a fixed order, whatever order the fields were
    // set in above.
    EXPECT_EQ(c.sql,
              " AND n.folder_id IN (7,8)"
              " AND (SELECT COUNT(DISTINCT nt.tag_id) FROM note_tags nt WHERE nt.note_id = n.id "
              "AND nt.tag_id IN (4,9)) = 2"
              " AND n.updated_at >= ?3 AND n.created_at <= ?4 AND n.note_type IN (?5,?6)");
    // The value at index i belongs to parameter 3 + i, so "markdown" at index 2 is ?5. Reordering
    // the clauses without the values would bind a date as a note type.
    EXPECT_EQ(c.values,
              (std::vector<std::string>{"2024-01-01", "2024-06-30", "markdown", "whiteboard"}));
}

// COUNT(DISTINCT) over the single tag 4 can reach 1 at most, so comparing it with the raw list
// length of 2 would match no note. The list must lose its repeats before it is counted.
TEST(FilterClause, RepeatedTagIdStillAsksForEachTagOnce) {
    SearchFilters f;
    f.tag_ids = {{4, 4}};
    EXPECT_EQ(filter_clause(f, 1).sql,
              " AND (SELECT COUNT(DISTINCT nt.tag_id) FROM note_tags nt WHERE nt.note_id = n.id "
              "AND nt.tag_id IN (4)) = 1");
}

TEST(FiltersFromJson, ReadsKnownKeysAndIgnoresTheRest) {
    auto f = filters_from_json(Json::parse(
        R"({"folderIds":null,"tagIds":[1,2],"titleOnly":false,"updatedBefore":"2024-05-01",
            "noteTypes":["whiteboard"],"somethingElse":{"x":1}})"));
    ASSERT_TRUE(f.has_value()) << f.error();
    // A JSON null leaves the filter unset, which is not the same as an empty list: that one
    // selects nothing.
    EXPECT_FALSE(f->folder_ids.has_value());
    EXPECT_EQ(f->tag_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(f->searches_title_only());
    EXPECT_EQ(f->updated_before, "2024-05-01");
    EXPECT_EQ(f->note_types, (std::vector<std::string>{"whiteboard"}));
}

TEST(FiltersFromJson, WrongShapesNameTheRecord) {
    for (const char* text :
         {R"("folders")", R"([1,2])", R"({"folderIds":"3"})", R"({"tagIds":[1.5]})",
          R"({"folderIds":[true]})", R"({"noteTypes":[1]})", R"({"titleOnly":"yes"})",
          R"({"updatedAfter":20240101})"}) {
        // Every text is valid JSON, so the refusal comes from the reading of the shapes. A
        // fraction or a boolean is not taken as an id.
        auto f = filters_from_json(Json::parse(text));
        ASSERT_FALSE(f.has_value()) << text;
        EXPECT_NE(f.error().find("struct SearchFilters"), std::string::npos) << f.error();
    }
}

class FilterSearch : public search_test::SearchTest {};

TEST_F(FilterSearch, EmptyListSelectsNothingWithoutTouchingTheDatabase) {
    add_note("plan", "plan the trip");
    // Poisoning comes after the note is stored, since adding it needs the database too.
    poison_db();  // any lock attempt would now fail
    for (auto which : {0, 1, 2}) {
        SearchFilters f;
        if (which == 0) f.folder_ids = std::vector<std::int64_t>{};
        if (which == 1) f.tag_ids = std::vector<std::int64_t>{};
        if (which == 2) f.note_types = std::vector<std::string>{};
        auto hits = velmora::database::search::search_notes(db(), "plan", 50, f);
        ASSERT_TRUE(hits.has_value()) << hits.error().display();
        EXPECT_TRUE(hits->empty());
    }
    // The same query without an empty list does reach the lock and fails, which proves that the
    // searches above returned before it.
    auto locked = velmora::database::search::search_notes(db(), "plan", 50, {});
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().display(), "poisoned lock: another task failed inside");
}

TEST_F(FilterSearch, TagsMustAllBeCarriedAndChildTagsDoNotCount) {
    auto t4 = add_tag("work"), t9 = add_tag("urgent");
    auto child = add_tag("work/sub", t4);
    auto both = add_note("alpha both", "x"), only4 = add_note("alpha only", "x"),
         via_child = add_note("alpha child", "x");
    tag_note(both, t4);
    tag_note(both, t9);
    tag_note(only4, t4);
    // This note carries t9 and a child of t4, so only one of the two wanted tags is counted and it
    // stays out.
    tag_note(via_child, child);
    tag_note(via_child, t9);
    SearchFilters f;
    f.tag_ids = {{t4, t9}};
    EXPECT_EQ(ids("alpha", f), (std::vector<std::int64_t>{both}));
    f.tag_ids = {{t4, t4}};
    auto found = ids("alpha", f);
    // Ranking is not under test here, so the ids are put in ascending order first.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::int64_t>{both, only4}));
}

TEST_F(FilterSearch, DatesCompareAsTextAndFoldersDoNotReachDown) {
    auto top = add_folder("top"), sub = add_folder("sub", top);
    search_test::NoteRow a{
        .title = "alpha a", .content = "x", .updated_at = "2024-05-01 09:00:00", .folder_id = top};
    search_test::NoteRow b{
        .title = "alpha b", .content = "x", .updated_at = "2024-04-30 23:00:00", .folder_id = sub};
    auto ida = add_note(a), idb = add_note(b);

    // A bare day is a prefix of that day's timestamps and sorts before them: "2024-05-01 09:00:00"
    // is greater than "2024-05-01". As an upper bound it therefore leaves the whole day out, as a
    // lower bound it takes it in.
    SearchFilters before;
    before.updated_before = "2024-05-01";
    EXPECT_EQ(ids("alpha", before), (std::vector<std::int64_t>{idb}));
    SearchFilters after;
    after.updated_after = "2024-05-01";
    EXPECT_EQ(ids("alpha", after), (std::vector<std::int64_t>{ida}));
    SearchFilters folder;
    folder.folder_ids = {{top}};
    EXPECT_EQ(ids("alpha", folder), (std::vector<std::int64_t>{ida}));
}

TEST_F(FilterSearch, CommandReadsFiltersByTheirCamelCaseKeys) {
    auto wb = add_note(
        {.title = "board plan", .content = "{}", .note_type = "whiteboard", .search_text = "plan"});
    auto md = add_note("plan", "plan");
    auto only = [&](const Json& filters) {
        std::vector<std::int64_t> out;
        for (const auto& hit : ok("search_notes", {{"query", "plan"}, {"filters", filters}}))
            out.push_back(hit["id"].get<std::int64_t>());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(only(Json::parse(R"({"noteTypes":["whiteboard"]})")),
              (std::vector<std::int64_t>{wb}));
    EXPECT_EQ(only(Json::parse(R"({"folderIds":null,"titleOnly":false,"x":1})")),
              (std::vector<std::int64_t>{wb, md}));
    // Null in place of the whole object means no filters.
    EXPECT_EQ(only(nullptr), (std::vector<std::int64_t>{wb, md}));
    EXPECT_EQ(only(Json::parse(R"({"folderIds":[]})")), (std::vector<std::int64_t>{}));

    std::string e = error("search_notes", {{"query", "plan"}, {"filters", {{"tagIds", "1"}}}});
    // Searching backwards from position 0 can only match at the start, so this checks the
    // message's prefix.
    EXPECT_EQ(e.rfind("invalid args `filters` for command `search_notes`: ", 0), 0u) << e;
    EXPECT_NE(e.find("struct SearchFilters"), std::string::npos) << e;
}

}  // namespace
