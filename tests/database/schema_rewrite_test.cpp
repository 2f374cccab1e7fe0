// Steps that rewrite stored rows: rows written at the version before the
// step, then migrated to the current version.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/legacy_api_url.h"
#include "database/schema_steps_internal.h"
#include "schema_fixture.h"
#include "vl_core/hash.h"

namespace {

using schema_test::DbFile;
using schema_test::is_uuid_v4;
using Strings = std::vector<std::string>;

// The checks are EXPECTs, so one bad identifier does not hide the ones after it. std::set::insert
// returns false in second for a value already present, which is how a repeat shows up. An empty
// list passes without any check, so a caller that relies on a number of rows has to test the size
// itself.
void expect_distinct_uuids(const Strings& values) {
    std::set<std::string> seen;
    for (const auto& v : values) {
        EXPECT_TRUE(is_uuid_v4(v)) << v;
        EXPECT_TRUE(seen.insert(v).second) << "repeated " << v;
    }
}

TEST(SchemaRewrite, NormalisedTitlesAndContentHashesAreFilled) {
    DbFile db(16);
    // The column exists already, as after a half-done earlier attempt.
    db.exec(R"(
        ALTER TABLE notes ADD COLUMN title_normalized TEXT;
        INSERT INTO notes (title, content) VALUES ('  Hello   WORLD ', 'alpha');
        INSERT INTO notes (title, content) VALUES ('Ünïcode\_Title', '');
        INSERT INTO notes (title, title_normalized) VALUES ('Kept', 'custom');
    )");
    test_support::LogCapture logs;
    db.migrate();

    // Two of the three notes are counted because 'Kept' already has a title_normalized, and the
    // step fills just the rows where it is missing. The hash step counts three: its column is new
    // to this file.
    EXPECT_TRUE(logs.contains("[v17] 准备回填 2 条笔记的 title_normalized"));
    EXPECT_TRUE(logs.contains("[v22] 准备回填 3 条笔记的 content_hash"));
    // '  Hello   WORLD ' loses its outer blanks, the inner run shrinks to one blank and the
    // letters become lower case, which holds for the non-ASCII Ü too. The raw string hands the
    // backslash in the second title to SQLite, which has no backslash escapes, so it is stored and
    // has to be dropped by the normalising.
    EXPECT_EQ(db.strings("SELECT title_normalized FROM notes ORDER BY id"),
              (Strings{"hello world", "ünïcode_title", "custom"}));
    // The third note was inserted without content and still has to get the hash of the empty
    // string.
    EXPECT_EQ(
        db.strings("SELECT content_hash FROM notes ORDER BY id"),
        (Strings{vl_core::sha256_hex("alpha"), vl_core::sha256_hex(""), vl_core::sha256_hex("")}));
}

TEST(SchemaRewrite, InvalidUtf8InATitleStopsTheStep) {
    DbFile db(16);
    // The bytes are 'f', 0xFF, 'o', and 0xFF never occurs in UTF-8. CAST from a blob relabels
    // bytes as text without checking them, which is how the broken title gets into the table.
    db.exec("INSERT INTO notes (title) VALUES (CAST(x'66ff6f' AS TEXT))");
    auto r = velmora::database::schema::migrate(db.conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Database);
    // The failed step may leave no trace: the version stays at 16 and the index is absent, so a
    // later run starts again at the same step.
    EXPECT_EQ(db.user_version(), 16);
    EXPECT_FALSE(db.has_object("idx_notes_title_normalized"));
}

TEST(SchemaRewrite, RowsWithoutStableIdentifiersGetRandomOnes) {
    test_support::LogCapture logs;
    DbFile db(35);
    // Rows go in at the version just before the step that fills their table: notes at 35 for step
    // 36, projects at 41 for 42, tasks at 42 for 43, categories at 43 for 44. A row added one
    // version later would miss its backfill and change the counts below.
    db.exec("INSERT INTO notes (title) VALUES ('a'); INSERT INTO notes (title) VALUES ('b');");
    db.migrate_to(41);
    db.exec("INSERT INTO projects (name) VALUES ('p')");
    db.migrate_to(42);
    db.exec("INSERT INTO tasks (title) VALUES ('t1'); INSERT INTO tasks (title) VALUES ('t2');");
    db.migrate_to(43);
    db.exec("INSERT INTO task_categories (name) VALUES ('c')");
    db.migrate();

    for (const char* line :
         {"[v36] 准备回填 2 条笔记的 stable_uuid", "[v42] 准备回填 1 个项目的 stable_uuid",
          "[v43] 准备回填 2 个任务的 stable_uuid", "[v44] 准备回填 1 个任务分类的 stable_uuid"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    Strings all;
    for (const char* table : {"notes", "projects", "tasks", "task_categories"}) {
        auto values = db.strings(std::string("SELECT stable_uuid FROM ") + table);
        all.insert(all.end(), values.begin(), values.end());
    }
    // 2 notes, 1 project, 2 tasks and 1 category. A row that the migration itself added to one of
    // these tables would break the sum.
    EXPECT_EQ(all.size(), 6u);
    expect_distinct_uuids(all);
    // Step 64 fills what is still missing and logs nothing when there is no gap, so a line from it
    // would mean that one of the four earlier steps left a row out.
    EXPECT_FALSE(logs.contains("[v64]"));
}

TEST(SchemaRewrite, IdentifiersStillMissingAtSixtyFourAreFilled) {
    DbFile db(63);
    db.exec(R"(
        INSERT INTO notes (title, stable_uuid) VALUES ('has one', 'n-1');
        INSERT INTO notes (title) VALUES ('none');
        INSERT INTO tasks (title) VALUES ('none');
        INSERT INTO tasks (title) VALUES ('none either');
    )");
    test_support::LogCapture logs;
    db.migrate();
    EXPECT_TRUE(logs.contains("[v64] 回填 1 行 notes.stable_uuid"));
    EXPECT_TRUE(logs.contains("[v64] 回填 2 行 tasks.stable_uuid"));
    // 'n-1' is not a UUID. That it survives shows that the step looks for missing values and does
    // not judge the ones present.
    EXPECT_EQ(db.text("SELECT stable_uuid FROM notes WHERE title = 'has one'"), "n-1");
    // The note holding 'n-1' is left out, as it would fail the format check. UNION ALL keeps equal
    // values, whereas UNION would merge them and hide the repeats looked for here.
    auto filled = db.strings(
        "SELECT stable_uuid FROM notes WHERE title = 'none' "
        "UNION ALL SELECT stable_uuid FROM tasks");
    expect_distinct_uuids(filled);
}

TEST(SchemaRewrite, BlanksInPortableLinksAreEncoded) {
    struct Case {
        std::string in;
        // An empty optional stands for "nothing to rewrite"; text without a blank inside a link is
        // not handed back as an equal copy.
        std::optional<std::string> out;
    };
    // In the second case the tab becomes %09 and the blank %20, while the blanks around "and"
    // survive because the closing parenthesis ends the first link. The newline ends the unclosed
    // link, so "next line" keeps its blank. Non-ASCII characters pass through unencoded.
    const Case cases[] = {
        {"![x](vl-asset://vl_assets/images/my file.png)",
         "![x](vl-asset://vl_assets/images/my%20file.png)"},
        {"[a](vl-asset://a\tb.pdf) and [b](vl-asset://c d.pdf)",
         "[a](vl-asset://a%09b.pdf) and [b](vl-asset://c%20d.pdf)"},
        {"<img src=\"vl-asset://x y.png\">", "<img src=\"vl-asset://x%20y.png\">"},
        // The link runs to the end of the line when nothing closes it.
        {"see vl-asset://a.png here\nnext line", "see vl-asset://a.png%20here\nnext line"},
        {"![x](vl-asset://vl_assets/a.png) no blank inside", std::nullopt},
        {"vl-asset://", std::nullopt},
        {"plain text with blanks", std::nullopt},
        {"中文 ![图](vl-asset://图片/我的 图.png)", "中文 ![图](vl-asset://图片/我的%20图.png)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::database::schema::detail::encode_blanks_in_asset_links(c.in), c.out)
            << c.in;
    }
}

TEST(SchemaRewrite, LinkRepairRewritesOnlyNotesWithBlanks) {
    DbFile db(48);
    db.exec(R"(
        INSERT INTO notes (title, content, attachment_scan_at, content_hash)
            VALUES ('blank', '![x](vl-asset://vl_assets/images/my file.png)',
                    '2024-01-01 00:00:00', 'old');
        INSERT INTO notes (title, content, attachment_scan_at, content_hash)
            VALUES ('fine', '![x](vl-asset://vl_assets/a.png)', '2024-01-01 00:00:00', 'old');
        INSERT INTO notes (title, content) VALUES ('empty', '');
    )");
    test_support::LogCapture logs;
    db.migrate_to(49);  // step 53 later clears every note's scan mark

    // The note with empty content is not among the two scanned, and of those two just the one with
    // a blank in its link is rewritten.
    EXPECT_TRUE(logs.contains("[v49] 扫描 2 条笔记里的 vl-asset:// URL"));
    EXPECT_TRUE(logs.contains("[v49] 修复完成：1 条笔记的附件链接 URL 空格已编码"));
    const std::string fixed = "![x](vl-asset://vl_assets/images/my%20file.png)";
    // One NULL operand turns a whole || chain into NULL, hence the coalesce calls. The rewritten
    // note loses its scan mark and gets the hash of its new text. 'old' is not a real hash, so
    // finding it on the second note proves that the row was left alone.
    EXPECT_EQ(
        db.strings("SELECT content || '|' || coalesce(attachment_scan_at, '<NULL>') || '|' "
                   "|| coalesce(content_hash, '<NULL>') FROM notes ORDER BY id"),
        (Strings{fixed + "|<NULL>|" + vl_core::sha256_hex(fixed),
                 "![x](vl-asset://vl_assets/a.png)|2024-01-01 00:00:00|old", "|<NULL>|<NULL>"}));
}

TEST(SchemaRewrite, ModelRowsMoveOntoProviderProfiles) {
    DbFile db(50);
    db.exec(R"(
        INSERT INTO ai_models (name, provider, api_url, model_id, max_context)
            VALUES ('k', 'kimi', 'https://api.moonshot.cn/v1/', 'm', 32000);
        INSERT INTO ai_models (name, provider, api_url, model_id, max_context)
            VALUES ('x', ' custom-thing ', 'https://x.example/v1/chat/completions', 'm', 64000);
        INSERT INTO ai_models (name, provider, api_url, model_id, max_context)
            VALUES ('o', 'ollama', 'http://127.0.0.1:11434', 'm', 32000);
        INSERT INTO ai_models (name, provider, api_url, model_id, max_context)
            VALUES ('d', 'doubao', 'https://ark.example/api/v3', 'm', 128000);
        INSERT INTO ai_models (name, provider, api_url, model_id, max_context)
            VALUES ('z', '', 'https://z.example/#', 'm', 0);
    )");
    test_support::LogCapture logs;
    db.migrate();
    // The file brings an Ollama model of its own besides the five inserted here. With 'o' it makes
    // two Ollama rows, and it is the sixth row in the next count.
    EXPECT_TRUE(logs.contains("数据库迁移: v60 -> v61 完成，2 个 Ollama 模型设为无限输出"));
    EXPECT_TRUE(logs.contains("数据库迁移: v61 -> v62 完成，修正 6 个模型配置"));
    // The 64000 of 'x' is kept and marked 'user', while the 128000 of 'd' gives way to 0 without a
    // source. The Ollama rows keep 32000 and get -1, the mark for unlimited output. 'z' had 0 from
    // the start, so no source is recorded for it.
    EXPECT_EQ(
        db.strings("SELECT name || '|' || provider || '|' || api_url || '|' || max_context || '|' "
                   "|| coalesce(limits_source, '<NULL>') || '|' || coalesce(max_tokens, '<NULL>') "
                   "FROM ai_models ORDER BY id"),
        (Strings{
            "Ollama Llama3|ollama|http://localhost:11434/v1|32000|user|-1",
            // 32000 was raised to the new default, which then defers to the profile.
            "k|moonshot|https://api.moonshot.cn/v1|0|<NULL>|<NULL>",
            "x|openai_compatible_custom|https://x.example/v1/chat/completions|64000|user|<NULL>",
            "o|ollama|http://127.0.0.1:11434/v1|32000|user|-1",
            "d|volcengine_ark|https://ark.example/api/v3|0|<NULL>|<NULL>",
            "z|openai_compatible_custom|https://z.example/#|0|<NULL>|<NULL>",
        }));
}

TEST(LegacyApiUrl, ProvidersMapOntoProfiles) {
    namespace legacy = velmora::database::legacy_api_url;
    // Blanks around a name are ignored, as " deepseek " shows, but letter case counts: "Kimi" is
    // not "kimi" and falls to the custom profile, just as empty and unknown names do.
    const std::pair<const char*, const char*> cases[] = {
        {"kimi", "moonshot"},
        {"doubao", "volcengine_ark"},
        {"openai", "openai_official"},
        {" deepseek ", "deepseek"},
        {"ollama", "ollama"},
        {"vllm", "vllm"},
        {"gemini", "gemini"},
        {"Kimi", "openai_compatible_custom"},
        {"", "openai_compatible_custom"},
        {"something", "openai_compatible_custom"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(legacy::profile_for_provider(in), out) << in;
}

TEST(LegacyApiUrl, UrlsBecomeBaseUrls) {
    namespace legacy = velmora::database::legacy_api_url;
    // Outer blanks and trailing slashes go, and /v1 is appended unless the URL already ends in a
    // version such as v1 or v2.5, or in chat/completions, which stays despite the function's name.
    // A "v" without a number is no version, so "/v" becomes "/v/v1". A URL ending in '#' keeps
    // even the slash before it, and a blank one becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1/", "https://api.example.com/v1"},
        {"https://api.example.com/v1", "https://api.example.com/v1"},
        {"https://api.example.com/api/v2.5//", "https://api.example.com/api/v2.5"},
        {"https://api.example.com/v1/chat/completions",
         "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1/chat/completions/",
         "https://api.example.com/v1/chat/completions"},
        {"http://localhost:11434", "http://localhost:11434/v1"},
        {"  http://localhost:8000/  ", "http://localhost:8000/v1"},
        {"https://api.example.com/openai", "https://api.example.com/openai/v1"},
        {"https://api.example.com/v", "https://api.example.com/v/v1"},
        {"https://api.example.com/x/#", "https://api.example.com/x/#"},
        {"", ""},
        {"   ", ""},
        {"v1", "v1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(legacy::strip_chat_completions(in), out) << in;
}

TEST(SchemaRewrite, DailyNotesLeaveTheirFolders) {
    DbFile db(54);
    db.exec(R"(
        INSERT INTO folders (id, name) VALUES (1, '2024-05');
        INSERT INTO notes (title, folder_id, is_daily, daily_date) VALUES ('d', 1, 1, '2024-05-01');
        INSERT INTO notes (title, folder_id) VALUES ('n', 1);
    )");
    test_support::LogCapture logs;
    db.migrate();
    EXPECT_TRUE(
        logs.contains("[v55] 1 "
                      "篇日记已移出所在文件夹（内容与日期不变）；空掉的文件夹可在笔记侧栏「清理空文"
                      "件夹」里批量删除"));
    // Both notes started in folder 1, so the different results show that the daily flag decides
    // and not the folder.
    EXPECT_EQ(db.strings("SELECT title || ':' || coalesce(folder_id, '<NULL>') FROM notes "
                         "ORDER BY id"),
              (Strings{"d:<NULL>", "n:1"}));
}

TEST(SchemaRewrite, CardsPromptsAndTemplatesGetSyncIdentities) {
    DbFile db(71);
    db.exec(R"(
        INSERT INTO prompt_templates (title, prompt) VALUES ('mine', 'p');
        INSERT INTO note_templates (name, created_at) VALUES ('周报', '2020-01-01 00:00:00');
        INSERT INTO notes (id, title) VALUES (1, 'n');
        INSERT INTO cards (note_id, front, back) VALUES (1, 'f', 'b');
        INSERT INTO card_review_logs (card_id, rating, state, due, stability, difficulty,
                                      elapsed_days, scheduled_days)
            VALUES (1, 3, 0, '2024-01-01', 1.0, 5.0, 0, 1);
    )");
    test_support::LogCapture logs;
    db.migrate();

    // One user prompt, one second "周报", one card and one review log.
    EXPECT_TRUE(logs.contains("[v72] 回填 4 行 stable_uuid"));
    // A built-in prompt gets a fixed identifier made from its code, not a random one, so it can be
    // compared exactly.
    EXPECT_EQ(db.text("SELECT stable_uuid FROM prompt_templates WHERE builtin_code = 'summarize'"),
              "builtin:summarize");
    auto weekly =
        db.strings("SELECT stable_uuid FROM note_templates WHERE name = '周报' ORDER BY id");
    // The seeded template has the lower id and comes first. The size must be right before the two
    // elements are indexed. The later row has the same name but gets a random identifier, because
    // the preset's can be given once.
    ASSERT_EQ(weekly.size(), 2u);
    EXPECT_EQ(weekly[0], "preset:周报");
    EXPECT_TRUE(is_uuid_v4(weekly[1])) << weekly[1];
    // IS NOT also counts a row where just one side is NULL; with != the comparison would be NULL
    // and the row passed over. So the step has to copy created_at and may not leave the column
    // empty.
    EXPECT_EQ(db.count("SELECT count(*) FROM note_templates WHERE updated_at IS NOT created_at"),
              0);
    expect_distinct_uuids(db.strings(
        "SELECT stable_uuid FROM cards UNION ALL SELECT stable_uuid FROM card_review_logs "
        "UNION ALL SELECT stable_uuid FROM prompt_templates WHERE builtin_code IS NULL"));
}

TEST(SchemaRewrite, APresetIdentifierAlreadyTakenIsNotGivenAgain) {
    DbFile db(71);
    // A file on which the step stopped after its first column and a sync
    // had already brought in the preset's identifier.
    db.exec(R"(
        ALTER TABLE note_templates ADD COLUMN stable_uuid TEXT;
        INSERT INTO note_templates (name, stable_uuid) VALUES ('周报 (synced)', 'preset:周报');
    )");
    db.migrate();
    EXPECT_EQ(db.count("SELECT count(*) FROM note_templates WHERE stable_uuid = 'preset:周报'"), 1);
    EXPECT_EQ(db.text("SELECT name FROM note_templates WHERE stable_uuid = 'preset:周报'"),
              "周报 (synced)");
    // The synced row holds the preset's identifier, so the seeded '周报' falls back to a random one,
    // while '会议记录', whose identifier is free, still gets its fixed form.
    EXPECT_TRUE(is_uuid_v4(*db.text("SELECT stable_uuid FROM note_templates WHERE name = '周报'")));
    EXPECT_EQ(db.text("SELECT stable_uuid FROM note_templates WHERE name = '会议记录'"),
              "preset:会议记录");
}

TEST(SchemaRewrite, FoldersGetSyncIdentities) {
    DbFile db(72);
    db.exec(R"(
        INSERT INTO folders (name, created_at) VALUES ('a', '2020-01-01 00:00:00');
        INSERT INTO folders (name, created_at) VALUES ('b', '2021-01-01 00:00:00');
    )");
    test_support::LogCapture logs;
    db.migrate();
    EXPECT_TRUE(logs.contains("[v73] 回填 2 个文件夹的 stable_uuid"));
    // The new updated_at takes over each folder's created_at; the time of the migration would fail
    // here.
    EXPECT_EQ(db.strings("SELECT updated_at FROM folders ORDER BY id"),
              (Strings{"2020-01-01 00:00:00", "2021-01-01 00:00:00"}));
    expect_distinct_uuids(db.strings("SELECT stable_uuid FROM folders"));
}

}  // namespace
