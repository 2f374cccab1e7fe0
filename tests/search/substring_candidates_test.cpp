// The notes a substring search has to test, narrowed by the search indexes
// (vl_core::cjk_index::candidates): never a note less than the texts are in,
// whatever the state of the indexes; and the two substring stages that use
// them, the app's fallback stage and vl-mcp's LIKE search, answer exactly
// the rows, in the order, of the statements that test every note.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cjk_fixture.h"
#include "database/search.h"
#include "vl_core/cjk_index.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace {

namespace cjk = vl_core::cjk_index;
namespace search = velmora::database::search;
using search::SearchFilters;
using Ids = std::vector<std::int64_t>;

class Candidates : public search_test::CjkSearch {
  protected:
    // Fortunes plus notes of other scripts, with equal update times in
    // plenty, hidden, trashed and scratch notes, whiteboards and, where
    // asked, a damaged note (which the stages cannot read back).
    void load_corpus(bool damaged = false) {
        load_fortunes();
        const char* others[] = {"The sunlight on the river, design notes v1.2 and foo_bar",
                                "如何防止MySQL注入攻击，SQL注入",
                                "한국어 검색 테스트",
                                "ひらがなのテスト、カタカナ・テスト",
                                "Café au lait, naïve résumé",
                                "release plan: sync-plan, C++ and Python3",
                                "数据库design混合2024年"};
        for (int i = 0; i < 70; ++i) {
            search_test::NoteRow n;
            n.title = i % 7 == 0 ? std::string("Title ") + others[(i + 3) % 7] : "note";
            n.content = std::string(others[i % 7]) + " " + std::to_string(i);
            n.updated_at = fmt::format("2024-02-01 10:00:{:02}", i % 5);  // ties
            if (i % 10 == 9) {
                n.note_type = "whiteboard";
                n.search_text = std::string("白板 whiteboard ") + others[(i + 1) % 7];
            }
            const auto id = add_note(n);
            if (i % 11 == 0) exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", id);
            if (i % 13 == 0) exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", id);
            if (i % 17 == 0) exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", id);
        }
        if (damaged) damaged_ = add_note("damaged", std::string("ab\xff\xfe 知己 sunlight"));
    }

    // The notes whose title or body holds the text, as LIKE sees it.
    Ids holding(const std::string& text, bool content) {
        auto rows = conn().query_rows<std::int64_t>(
            std::string("SELECT id FROM notes WHERE title LIKE ?1 OR ") +
                (content ? "content" : "COALESCE(search_text, content)") + " LIKE ?1 ORDER BY id",
            "%" + text + "%");
        unlock();
        Ids ids;
        for (auto& [id] : *rows) ids.push_back(id);
        return ids;
    }

    std::optional<Ids> candidates_of(const std::vector<std::string>& texts,
                                     cjk::Body body = cjk::Body::Searchable) {
        std::vector<cjk::SubstringGroup> groups;
        for (const auto& t : texts) groups.push_back({{{t, 1}}, 1});
        auto got = cjk::candidates(conn(), groups, body, 1'000'000);
        unlock();
        EXPECT_TRUE(got.has_value()) << got.error().message;
        return got ? *got : std::nullopt;
    }

    // Every note holding all the texts is a candidate.
    void expect_covers(const std::vector<std::string>& texts,
                       cjk::Body body = cjk::Body::Searchable) {
        auto got = candidates_of(texts, body);
        if (!got) return;  // not narrowed: every note is tested
        EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
        Ids want = holding(texts[0], body == cjk::Body::Content);
        for (std::size_t i = 1; i < texts.size(); ++i) {
            Ids more = holding(texts[i], body == cjk::Body::Content), both;
            std::set_intersection(want.begin(), want.end(), more.begin(), more.end(),
                                  std::back_inserter(both));
            want = both;
        }
        for (auto id : want) {
            EXPECT_TRUE(std::binary_search(got->begin(), got->end(), id))
                << texts[0] << ": note " << id;
        }
    }

    std::int64_t damaged_ = 0;
    const std::vector<std::vector<std::string>> kTexts = {
        {"知己"},        {"故乡"},         {"月"},       {"而无"},
        {"琥珀光"},      {"明月", "故乡"}, {"sunlight"}, {"SUNLIGHT"},
        {"ligh"},        {"v1"},           {"2"},        {"MySQL注入"},
        {"sql"},         {"검색"},         {"テスト"},   {"カタカナ・テ"},
        {"Café"},        {"cafe"},         {"resum"},    {"foo_bar"},
        {"o_b"},         {"whiteboard"},   {"白板"},     {"design混合"},
        {"zzqx"},        {"ab"},           {"Python3"},  {"2024年"},
        {"数据库design"}};
};

TEST_F(Candidates, HoldEveryNoteThatHoldsTheTextsInEveryStateOfTheIndexes) {
    load_corpus(true);
    // Not filled: every note is one the indexes cannot vouch for.
    for (const auto& t : kTexts) expect_covers(t);
    fill();
    std::size_t narrowed = 0;
    for (const auto& t : kTexts) {
        expect_covers(t);
        expect_covers(t, cjk::Body::Content);
        auto got = candidates_of(t);
        if (got && got->size() < 1000) ++narrowed;
    }
    EXPECT_GT(narrowed, kTexts.size() / 2);  // the indexes do narrow
    // Only the note whose text no index can vouch for.
    EXPECT_EQ(candidates_of({"zzqx"}), Ids{damaged_});

    // Another program's changes wait in the log and stay candidates.
    sqlite3* raw = other_writer();
    run(raw, "INSERT INTO notes (title, content) VALUES ('新', '他乡遇故知 zzqx sunlight')");
    run(raw,
        "UPDATE notes SET content = '琥珀光 v1.2' WHERE id IN (SELECT id FROM notes "
        "WHERE content LIKE '%知己%' LIMIT 3)");
    run(raw, "UPDATE notes SET search_text = 'zzqx 白板' WHERE note_type = 'whiteboard'");
    sqlite3_close(raw);
    for (const auto& t : kTexts) {
        expect_covers(t);
        expect_covers(t, cjk::Body::Content);
    }
    apply();
    for (const auto& t : kTexts) expect_covers(t);
    EXPECT_FALSE(candidates_of({"zzqx"})->empty());
}

// The fallback stage of the app against the scan it replaces (the same
// statement over every note), and against the LIKE scan, for
// queries whose words are rare or absent, so that the walk in update order
// spends its budget and the candidates answer.
TEST_F(Candidates, FallbackAnswersTheRowsOfTheScan) {
    load_corpus();
    fill();
    exec("UPDATE notes SET content = content || ' 琥珀光' WHERE id % 997 = 0");
    auto folder = add_folder("f");
    exec("UPDATE notes SET folder_id = ?1 WHERE id % 3 = 0", folder);

    struct Case {
        std::string query;
        std::int64_t limit;
        SearchFilters filters;
    };
    SearchFilters title_only, in_folder;
    title_only.title_only = true;
    in_folder.folder_ids = std::vector<std::int64_t>{folder};
    std::vector<Case> cases;
    for (const char* q :
         {"琥珀光", "琥珀", "月落乌啼霜满天", "sunlight", "SunLight river", "v1.2", "注入",
          "MySQL注入", "검색", "テスト", "cafe", "résumé", "foo_bar", "知己 sunlight", "zzqx",
          "会议纪要与季度复盘总结报告摘要", "2024年 design", "白板"}) {
        for (std::int64_t limit : {1, 3, 50}) cases.push_back({q, limit, {}});
        cases.push_back({q, 2, title_only});
        cases.push_back({q, 5, in_folder});
    }
    auto run_all = [&] {
        std::vector<std::vector<search::SearchResult>> out;
        for (const auto& c : cases) {
            auto hits = search::fallback_search(conn(), c.query, c.limit, c.filters);
            unlock();
            EXPECT_TRUE(hits.has_value()) << c.query << ": " << hits.error().message;
            out.push_back(hits.value_or(std::vector<search::SearchResult>{}));
        }
        return out;
    };
    const auto narrowed = run_all();
    // Without the side index's state the stage scans every note.
    exec("DELETE FROM notes_cjk_state");
    const auto scanned = run_all();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(narrowed[i], scanned[i]) << cases[i].query << " limit " << cases[i].limit;
        // The LIKE scan: the same rows, in the order it defines.
        auto like = search::fallback_search_like_scan(conn(), cases[i].query, cases[i].limit,
                                                      cases[i].filters);
        unlock();
        ASSERT_TRUE(like.has_value());
        ASSERT_EQ(like->size(), narrowed[i].size()) << cases[i].query;
        for (std::size_t k = 0; k < like->size(); ++k) {
            EXPECT_EQ((*like)[k].updated_at, narrowed[i][k].updated_at) << cases[i].query;
        }
    }
}

// Both programs' whole searches for words of Chinese with other letters,
// whose side stage checks the other letters on the notes the indexes leave,
// against the same searches testing every note.
TEST_F(Candidates, MixedWordsAreCheckedOnTheNotesTheIndexesLeave) {
    load_corpus();
    fill();
    const char* queries[] = {"MySQL注入",        "sql注入 攻击",  "数据库design", "design混合2024",
                             "项目 design zzqx", "知己 sunlight", "注入SQL",      "混合2024年"};
    auto shared = vl_core::open_shared_connection(dir_.file("app.db"), false);
    ASSERT_TRUE(shared.has_value());
    vl_core::ToolContext ctx{*shared, false};
    auto run_all = [&] {
        std::vector<std::string> out;
        for (const char* q : queries) {
            for (std::int64_t limit : {1, 50}) {
                auto hits = search::search_notes(db(), q, limit, {});
                EXPECT_TRUE(hits.has_value()) << q;
                for (const auto& h : hits.value_or(std::vector<search::SearchResult>{}))
                    out.push_back(std::string(q) + " " + search::to_json(h).dump());
            }
            auto answer = vl_core::tools::search_notes(ctx, {{"query", q}});
            out.push_back(std::string(q) + " " + answer.value_or("error"));
        }
        return out;
    };
    const auto narrowed = run_all();
    exec("DELETE FROM notes_cjk_state");
    EXPECT_EQ(narrowed, run_all());
}

// vl-mcp's LIKE search against its plain statement.
TEST_F(Candidates, LikeSearchAnswersTheRowsOfThePlainStatement) {
    load_corpus();
    fill();
    exec("UPDATE notes SET is_encrypted = 1 WHERE id % 5 = 0");
    const char* queries[] = {"知己",     "琥珀光",      "sunlight",   "SUNLIGHT on",   "v1.2",
                             "注入攻击", "검색 테스트", "whiteboard", "白板",          "o_b",
                             "caf%lait", "zzqx",        "月",         "design混合2024"};
    auto run_all = [&] {
        std::vector<std::vector<std::int64_t>> out;
        for (const char* q : queries) {
            for (std::int64_t limit : {1, 20, 100}) {
                auto hits = vl_core::like_search(conn(), q, limit);
                unlock();
                EXPECT_TRUE(hits.has_value()) << q;
                Ids ids;
                for (const auto& h : hits.value_or(std::vector<vl_core::SearchHit>{}))
                    ids.push_back(h.id);
                out.push_back(ids);
            }
        }
        return out;
    };
    const auto narrowed = run_all();
    exec("DELETE FROM notes_cjk_state");
    EXPECT_EQ(narrowed, run_all());
}

}  // namespace
