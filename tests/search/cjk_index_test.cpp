// The side index of Chinese, Japanese and Korean words: what it derives from
// a text and a query, that it keeps step with every writer of the notes
// (another connection included, with plain SQL), and that the search of
// both programs finds every note that holds a word of real Chinese text,
// whatever the state of the index (not filled, filled, changes in its log,
// missing), against a plain substring scan.
#include "vl_core/cjk_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "database/search.h"
#include "search_fixture.h"
#include "services/search_index.h"
#include "vl_core/plain_text.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"
#include "vl_core/utf8.h"

namespace {

namespace cjk = vl_core::cjk_index;
namespace search = velmora::database::search;
using search::SearchFilters;

TEST(CjkIndex, DerivedTextTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"今天学习了数据库", "今天 天学 学习 习了 了数 数据 据库 库"},
        {"Hello 世界!", "世界 界"},
        {"防止SQL注入", "防止 止 SQL 注入 入"},
        {"数据，库", "数据 据 库"},
        {"データベース", "デー ータ タベ ベー ース ス"},
        {"한국어 검색", "한국 국어 어 검색 색"},
        {"第3章", "第 3 章"},
        {"plain english only 123", ""},
        {"\xff数据\xfe", "数据 据"},  // damaged bytes separate like punctuation
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cjk::index_text(text), expected) << text;
}

TEST(CjkIndex, QueryPlanTable) {
    struct Case {
        const char* query;
        const char* match;
        std::vector<std::string> checks;
    };
    const Case cases[] = {
        {"知己", "\"知己\"", {}},
        {"数据库", "\"数据 据库\"", {}},
        {"的", "\"的\"*", {}},
        // Letters before a run may end a longer word of the note: checked.
        {"SQL注入", "\"注入\"", {"%SQL注入%"}},
        {"注入SQL", "\"注入 入 SQL\"*", {"%注入SQL%"}},
        {"数据 设计", "\"数据\" \"设计\"", {}},
        {"数据库 design", "\"数据 据库\"", {"%design%"}},
        {"「故乡」", "\"故乡\"", {}},
    };
    for (const auto& c : cases) {
        auto plan = cjk::plan_query(c.query);
        ASSERT_TRUE(plan.has_value()) << c.query;
        EXPECT_EQ(plan->match, c.match) << c.query;
        EXPECT_EQ(plan->checks, c.checks) << c.query;
    }
    EXPECT_FALSE(cjk::plan_query("hello world").has_value());
    EXPECT_FALSE(cjk::plan_query("!!!").has_value());
}

// Entries of the fortunes-zh package (classical poems and sayings): the
// first line is the title, the rest the body; colour escapes removed.
struct Text {
    std::string title, body;
};

std::vector<Text> fortunes() {
    std::vector<Text> out;
    for (const char* name : {"tang300", "song100", "chinese"}) {
        std::ifstream in(std::string("/usr/share/games/fortunes/") + name);
        std::string line, entry;
        auto flush = [&] {
            std::string clean;
            for (std::size_t i = 0; i < entry.size(); ++i) {
                if (entry[i] == '\x1b') {
                    while (i < entry.size() && entry[i] != 'm') ++i;
                    continue;
                }
                clean += entry[i];
            }
            auto nl = clean.find('\n');
            if (nl != std::string::npos && nl + 1 < clean.size()) {
                out.push_back({clean.substr(0, nl), clean.substr(nl + 1)});
            }
            entry.clear();
        };
        while (std::getline(in, line)) {
            if (line == "%") {
                flush();
            } else {
                entry += line + "\n";
            }
        }
        flush();
    }
    return out;
}

class CjkSearch : public search_test::SearchTest {
  protected:
    velmora::database::Connection& conn() {
        return *guard_.emplace(*velmora::database::lock_conn(db()));
    }
    void unlock() { guard_.reset(); }

    void fill() {
        auto& c = conn();
        while (true) {
            auto step = cjk::fill_step(c, 300);
            ASSERT_TRUE(step.has_value()) << step.error().message;
            if (step->finished) break;
        }
        unlock();
    }
    void apply() {
        auto done = cjk::apply_changes(conn());
        unlock();
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }

    // Every (term, note, column, offset) of the side index.
    std::vector<std::string> index_entries() {
        auto& c = conn();
        EXPECT_TRUE(
            c.exec_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.cjk_vocab USING "
                         "fts5vocab(main, notes_cjk, instance)"));
        std::vector<std::string> out;
        auto rows = c.query_rows<std::string, std::int64_t, std::string, std::int64_t>(
            "SELECT term, doc, col, offset FROM temp.cjk_vocab ORDER BY 1, 2, 3, 4");
        EXPECT_TRUE(rows.has_value()) << rows.error().message;
        if (rows) {
            for (auto& [t, d, col, o] : *rows)
                out.push_back(fmt::format("{}|{}|{}|{}", t, d, col, o));
        }
        unlock();
        return out;
    }
    void expect_intact() {
        auto r = conn().exec_batch("INSERT INTO notes_cjk (notes_cjk) VALUES ('integrity-check')");
        unlock();
        EXPECT_TRUE(r.has_value()) << r.error().message;
    }
    // What a new index of the same notes holds.
    std::vector<std::string> rebuilt_entries() {
        exec("DELETE FROM notes_cjk_state");
        {
            auto again = cjk::ensure_objects(conn());
            unlock();
            EXPECT_TRUE(again.has_value());
        }
        fill();
        return index_entries();
    }

    // The visible notes whose title or body holds the word, newest first.
    std::vector<std::int64_t> truth(const std::string& word, bool encrypted_too = true) {
        auto& c = conn();
        auto rows = c.query_rows<std::int64_t>(
            std::string("SELECT id FROM notes WHERE is_deleted = 0 AND is_hidden = 0 AND "
                        "is_scratch = 0 ") +
                (encrypted_too ? "" : "AND is_encrypted = 0 ") +
                "AND (instr(title, ?1) > 0 OR instr(COALESCE(search_text, content), ?1) > 0) "
                "ORDER BY id DESC",
            word);
        unlock();
        std::vector<std::int64_t> ids;
        for (auto& [id] : *rows) ids.push_back(id);
        return ids;
    }

    // A raw connection of another program: no function of ours but the
    // word count every writer of notes needs.
    sqlite3* other_writer() {
        sqlite3* raw = nullptr;
        EXPECT_EQ(
            sqlite3_open_v2(dir_.file("app.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_create_function_v2(
            raw, "vl_word_count", 2, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }, nullptr,
            nullptr, nullptr);
        return raw;
    }
    void run(sqlite3* raw, const std::string& sql) {
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
            << sql << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }

    std::int64_t load_fortunes() {
        auto texts = fortunes();
        EXPECT_GT(texts.size(), 5000u) << "fortunes-zh is missing (scripts/install-deps.sh)";
        auto& c = conn();
        EXPECT_TRUE(c.exec_batch("BEGIN"));
        auto insert =
            c.prepare("INSERT INTO notes (title, content, updated_at) VALUES (?1, ?2, ?3)");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            (void)insert->reset();
            EXPECT_TRUE(
                insert->bind_all(texts[i].title, texts[i].body,
                                 fmt::format("2024-01-01 {:02}:{:02}:00", i / 60 % 24, i % 60)));
            EXPECT_TRUE(insert->execute());
        }
        EXPECT_TRUE(c.exec_batch("COMMIT"));
        unlock();
        return static_cast<std::int64_t>(texts.size());
    }

    // Words of 2 to 4 characters cut from the bodies at random.
    std::vector<std::string> sample_words(std::size_t count) {
        auto& c = conn();
        auto rows = c.query_rows<std::string>("SELECT content FROM notes ORDER BY id");
        unlock();
        std::mt19937 rng(7);
        std::vector<std::string> words;
        while (words.size() < count) {
            const auto& body = std::get<0>((*rows)[rng() % rows->size()]);
            std::u32string chars = vl_core::utf8::decode(body);
            std::size_t len = 2 + words.size() % 3;
            if (chars.size() < len) continue;
            std::size_t at = rng() % (chars.size() - len + 1);
            std::u32string cut = chars.substr(at, len);
            if (!std::all_of(cut.begin(), cut.end(), cjk::is_dense)) continue;
            words.push_back(vl_core::utf8::encode(cut));
        }
        return words;
    }

    // The app's answer must be the substring truth (as far as the limit
    // goes): every hit holds the word, and none that holds it is missing.
    void expect_app_finds(const std::string& word, std::int64_t limit = 200) {
        auto want = truth(word);
        auto got = ids(word, {}, limit);
        std::set<std::int64_t> truth_set(want.begin(), want.end());
        for (auto id : got) EXPECT_TRUE(truth_set.count(id)) << word << ": note " << id;
        EXPECT_EQ(got.size(), std::min<std::size_t>(want.size(), limit)) << word;
    }

    std::optional<velmora::database::ConnGuard> guard_;
};

TEST_F(CjkSearch, FindsEveryNoteOfRealChineseTextInEveryStateOfTheIndex) {
    load_fortunes();
    auto words = sample_words(60);
    words.insert(words.end(), {"知己", "故乡", "成功", "而无"});

    // Not filled yet: every note is tested directly.
    for (std::size_t i = 0; i < 8; ++i) expect_app_finds(words[i]);

    fill();
    for (const auto& w : words) expect_app_finds(w);
    expect_app_finds("知己", 3);  // fewer than the notes that hold it

    // Changes of another program wait in the log and are found at once.
    sqlite3* raw = other_writer();
    run(raw, "INSERT INTO notes (title, content) VALUES ('新', '他乡遇故知，人生知己难寻')");
    run(raw,
        "UPDATE notes SET content = '无关的内容' WHERE id IN (SELECT id FROM notes WHERE "
        "content LIKE '%故乡%' LIMIT 3)");
    run(raw,
        "DELETE FROM notes WHERE id IN (SELECT id FROM notes WHERE content LIKE '%成功%' "
        "LIMIT 2)");
    sqlite3_close(raw);
    for (const char* w : {"知己", "故乡", "成功", "无关"}) expect_app_finds(w);

    // vl-mcp on the same file, read-only, with the changes still logged.
    auto shared = vl_core::open_shared_connection(dir_.file("app.db"), false);
    ASSERT_TRUE(shared.has_value());
    vl_core::ToolContext ctx{*shared, false};
    auto mcp_ids = [&](const std::string& w) {
        auto answer = vl_core::tools::search_notes(ctx, {{"query", w}, {"limit", 100}});
        EXPECT_TRUE(answer.has_value()) << w;
        std::vector<std::int64_t> out;
        for (const auto& hit : nlohmann::json::parse(answer.value_or("[]")))
            out.push_back(hit["id"]);
        return out;
    };
    for (const char* w : {"知己", "故乡", "成功", "而无"}) {
        auto want = truth(w, false);
        auto got = mcp_ids(w);
        std::sort(got.begin(), got.end(), std::greater<>());
        want.resize(std::min<std::size_t>(want.size(), 100));
        EXPECT_EQ(got, want) << w;  // ranked hits and side hits together, no other note
    }

    // Without the side objects (a file no new program has opened): a scan.
    exec("DROP TABLE notes_cjk");
    for (std::size_t i = 0; i < 8; ++i) expect_app_finds(words[i]);
    EXPECT_FALSE(mcp_ids("知己").empty());
}

TEST_F(CjkSearch, IndexFollowsEveryWriterAndEqualsARebuild) {
    const char* texts[] = {"今天学习了数据库", "数据库设计",       "故乡的月亮",  "SQL注入防护",
                           "plain text",       "ひらがなのテスト", "한국어 검색", "人生知己"};
    std::mt19937 rng(11);
    auto pick = [&] { return std::string(texts[rng() % std::size(texts)]); };
    for (int i = 0; i < 40; ++i) add_note(pick(), pick() + "，" + pick());

    sqlite3* raw = other_writer();
    // Changes before, during and after the fill, by both connections; the
    // log is worked off now and then.
    for (int round = 0; round < 6; ++round) {
        if (round == 2) {
            auto step = cjk::fill_step(conn(), 15);
            unlock();
            ASSERT_TRUE(step.has_value());
        }
        if (round == 3) fill();
        for (int k = 0; k < 10; ++k) {
            const std::int64_t id = 1 + rng() % 45;
            switch (rng() % 6) {
                case 0:
                    run(raw,
                        fmt::format("UPDATE notes SET title = '{}' WHERE id = {}", pick(), id));
                    break;
                case 1:
                    exec("UPDATE notes SET content = ?1 WHERE id = ?2", pick(), id);
                    break;
                case 2:
                    run(raw, fmt::format("UPDATE notes SET search_text = '{}' WHERE id = {}",
                                         pick(), id));
                    break;
                case 3:
                    run(raw, fmt::format("DELETE FROM notes WHERE id = {}", id));
                    break;
                case 4:
                    run(raw, fmt::format("INSERT INTO notes (title, content) VALUES ('{}', '{}')",
                                         pick(), pick()));
                    break;
                default:
                    run(raw, fmt::format("UPDATE notes SET id = {} WHERE id = {} AND NOT EXISTS "
                                         "(SELECT 1 FROM notes WHERE id = {})",
                                         id + 1000, id, id + 1000));
            }
        }
        if (round % 2 == 1) apply();
    }
    sqlite3_close(raw);
    apply();
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    expect_intact();
    auto maintained = index_entries();
    EXPECT_FALSE(maintained.empty());
    EXPECT_EQ(maintained, rebuilt_entries());
}

TEST_F(CjkSearch, AppliedChangesLeaveNoOldTokens) {
    add_note("机密", "这是一份秘密计划");
    fill();
    exec("UPDATE notes SET content = '已加密' WHERE title = '机密'");
    apply();
    auto entries = index_entries();
    for (const auto& e : entries) EXPECT_EQ(e.find("秘密"), std::string::npos) << e;
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
}

TEST_F(CjkSearch, FullTextHitsComeFirstThenTitlesThenNewestNotes) {
    auto prefix = add_note("故乡", "故乡的云");  // the full-text index sees it
    auto body_old = add_note("a", "我的故乡在远方");
    auto title_hit = add_note("思念故乡", "月光");
    auto body_new = add_note("b", "回到故乡");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", add_note("c", "隐藏的故乡"));
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{prefix, title_hit, body_new, body_old}));
    fill();
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{prefix, title_hit, body_new, body_old}));
    EXPECT_EQ(ids("故乡", {}, 2), (std::vector<std::int64_t>{prefix, title_hit}));

    SearchFilters title_only;
    title_only.title_only = true;
    EXPECT_EQ(ids("故乡", title_only), (std::vector<std::int64_t>{prefix, title_hit}));
    auto folder = add_folder("f");
    exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", folder, body_old);
    SearchFilters in_folder;
    in_folder.folder_ids = std::vector<std::int64_t>{folder};
    EXPECT_EQ(ids("故乡", in_folder), (std::vector<std::int64_t>{body_old}));

    // Side hits carry their excerpt with the word marked.
    auto hits = search::search_notes(db(), "故乡", 50, {});
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->back().snippet, "我的<mark>故乡</mark>在远方");
}

TEST_F(CjkSearch, ExcerptOfALongBodyIsTheOneOfTheWholeBody) {
    // Only the part around the word is made plain text; the excerpt is the
    // same as from the whole body.
    std::string body;
    for (int i = 0; i < 40; ++i) body += "春眠不觉晓，处处闻啼鸟。**夜来**风雨声，花落知多少。\n";
    body += "举头望明月，低头思故乡。\n";
    for (int i = 0; i < 40; ++i) body += "白日依山尽，黄河入海流。欲穷千里目，更上一层楼。\n";
    add_note("静夜思", body);
    fill();
    auto hits = search::search_notes(db(), "思故乡", 50, {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().snippet,
              search::make_snippet(vl_core::plain_text::to_plain_text(body, false), {"思故乡"}));
    EXPECT_NE(hits->front().snippet.find("<mark>思故乡</mark>"), std::string::npos);
}

TEST_F(CjkSearch, MixedQueriesNeedTheWholeWord) {
    auto hit = add_note("a", "如何防止MySQL注入攻击");
    add_note("b", "SQL 注入");  // apart: not the word
    add_note("c", "注入SQL");
    fill();
    EXPECT_EQ(ids("SQL注入"), (std::vector<std::int64_t>{hit}));
    EXPECT_EQ(ids("sql注入 攻击"), (std::vector<std::int64_t>{hit}));
}

TEST_F(CjkSearch, AnotherVersionOfTheIndexIsRebuilt) {
    add_note("a", "人生知己");
    fill();
    exec("UPDATE notes_cjk_state SET version = 0");
    exec("INSERT INTO notes (title, content) VALUES ('b', '知己')");
    EXPECT_FALSE(cjk::read_state(conn()).present);
    unlock();
    // Read as missing: the search scans.
    EXPECT_EQ(ids("知己").size(), 2u);

    auto again = cjk::ensure_objects(conn());
    unlock();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);  // a fill is due
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT filled_upto FROM notes_cjk_state"), 0);
    fill();
    EXPECT_EQ(ids("知己").size(), 2u);
}

TEST_F(CjkSearch, TheTaskFillsWithProgressAndWorksOffTheLog) {
    for (int i = 0; i < 450; ++i) add_note(fmt::format("笔记{}", i), "人生知己");
    test_support::LogCapture logs;
    ASSERT_TRUE(velmora::services::search_index::run_pass(db()).has_value());
    EXPECT_TRUE(logs.contains("[db] 开始建立中文搜索索引，共 450 篇笔记"));
    EXPECT_TRUE(logs.contains("[db] 中文搜索索引：已处理 200 / 450 篇笔记"));
    EXPECT_TRUE(logs.contains("[db] 中文搜索索引已建立：450 篇笔记"));
    EXPECT_EQ(value<std::int64_t>("SELECT filled_upto FROM notes_cjk_state"), INT64_MAX);

    exec("UPDATE notes SET content = '故乡' WHERE id = 3");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 1);
    ASSERT_TRUE(velmora::services::search_index::run_pass(db()).has_value());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{3}));
}

}  // namespace
