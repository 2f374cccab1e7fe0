// Steps that convert note content and seal secrets with the helpers of other
// modules: HTML to Markdown, asset links to portable links, API keys and
// sync-backend credentials. Rows are written at the version before the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "database/schema_asset_links.h"
#include "database/sync_v1.h"
#include "schema_fixture.h"
#include "vl_core/hash.h"

namespace {

using schema_test::DbFile;
using Strings = std::vector<std::string>;
namespace detail = velmora::database::schema::detail;
namespace crypto = velmora::crypto;

// Level, target and the whole message must all match, so a changed count or character in an
// expected line fails the test. Lines from another target are not seen here, even with the same
// text; the warnings of the lossy reader are therefore counted by a separate loop further down.
bool has_line(const test_support::LogCapture& logs, vl_core::log::Level level,
              const std::string& message) {
    for (const auto& line : logs.lines()) {
        if (line.level == level && line.target == "velmora_lib::database::schema" &&
            line.message == message) {
            return true;
        }
    }
    return false;
}

// A failed decryption comes back as its error text in angle brackets. The comparison in the
// calling test then fails with a readable reason, and no value is taken from a result that holds
// an error.
std::string opened(const std::string& sealed) {
    auto plain = crypto::decrypt_secret_if_encrypted(sealed);
    return plain ? *plain : "<" + plain.error().display() + ">";
}

// ---------------------------------------------------------------------------
// Step 13: HTML to Markdown

TEST(SchemaRewriteV14, ConvertsEveryNoteWithContentAndKeepsTheHtml) {
    // Starting at 12 and stopping at 14 runs the step before the conversion over the same rows as
    // well.
    DbFile db(12);
    // Each row is an edge of the row filter: real markup, a comment that converts to nothing,
    // blanks only, an empty string, and a note in the trash.
    db.exec(R"(
        INSERT INTO notes (title, content) VALUES ('html', '<h1>T</h1><p>a <strong>b</strong></p>');
        INSERT INTO notes (title, content) VALUES ('blank', '  <!-- -->  ');
        INSERT INTO notes (title, content) VALUES ('spaces', '   ');
        INSERT INTO notes (title, content) VALUES ('empty', '');
        INSERT INTO notes (title, content, is_deleted) VALUES ('trash', '<ul><li>x</li></ul>', 1);
    )");
    test_support::LogCapture logs;
    db.migrate_to(14);

    // Five rows exist but four are announced. Only the empty string is skipped; blanks and a lone
    // HTML comment count as content, and a deleted note is converted like the others.
    EXPECT_TRUE(has_line(logs, vl_core::log::Level::Info, "[v14] 准备转换 4 条笔记"));
    EXPECT_TRUE(has_line(logs, vl_core::log::Level::Info, "[v14] 转换完成"));
    EXPECT_EQ(db.strings("SELECT content FROM notes ORDER BY id"),
              (Strings{"# T\n\na **b**", "", "", "", "- x"}));
    // The source HTML must survive byte for byte, including the blanks around the comment. The
    // coalesce makes a NULL visible, so the fourth entry shows that the empty note ends with an
    // empty string and not with NULL.
    EXPECT_EQ(db.strings("SELECT coalesce(content_html, '<NULL>') FROM notes ORDER BY id"),
              (Strings{"<h1>T</h1><p>a <strong>b</strong></p>", "  <!-- -->  ", "   ", "",
                       "<ul><li>x</li></ul>"}));
}

// The byte ff cannot occur in UTF-8, and the cast labels the blob as text without checking it.
// This step refuses such a note, while the step to 54, tested below, reads it with replacement
// characters.
TEST(SchemaRewriteV14, InvalidUtf8StopsTheStep) {
    DbFile db(13);
    db.exec(
        "INSERT INTO notes (title, content) VALUES ('bad', CAST(x'3c703e61ff3c2f703e' AS TEXT))");
    // Calls the migration directly because the test needs the returned error.
    auto r = velmora::database::schema::migrate(db.conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Database);
    // The version must stay at 13 together with the content, so that the step counts as not done
    // and a later run meets the note in its old form. The bytes are compared inside SQL, which
    // avoids reading the invalid text into a string.
    EXPECT_EQ(db.user_version(), 13);
    EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE content = CAST(x'3c703e61ff3c2f703e' AS "
                       "TEXT)"),
              1);
}

// Shows that the steps fit together. The conversion turns the image tag into a Markdown image, and
// a later link step needs to recognise the asset URL in that form. The checked task item, the wiki
// link and the %20 in the file name must also come through every later step.
TEST(SchemaRewriteV14, EditorHtmlEndsAsPortableMarkdownAfterAllSteps) {
    DbFile db(12);
    db.exec(R"(
        INSERT INTO notes (title, content) VALUES ('n', '<p>Photo:</p><p><img src="http://asset.localhost/%2Fhome%2Fu%2Fdata%2Fvl_assets%2Fimages%2Fmy%20file.png" alt="p"></p><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>see [[Other note]]</p></li></ul>');
    )");
    db.migrate();
    const std::string expected =
        "Photo:\n\n![p](vl-asset://vl_assets/images/my%20file.png)\n\n- [x] see [[Other note]]";
    EXPECT_EQ(db.text("SELECT content FROM notes"), expected);
    // The row was inserted without a hash, so this one was computed by a step, and it must cover
    // the final text and not an intermediate form.
    EXPECT_EQ(db.text("SELECT content_hash FROM notes"), vl_core::sha256_hex(expected));
}

// ---------------------------------------------------------------------------
// Step 28: asset-protocol URLs to portable links

TEST(SchemaRewriteV29, AssetProtocolUrls) {
    // A URL can end in three ways: rewritten and counted in replaced, decoded but without a known
    // folder and listed in unresolved, or left alone and reported in neither.
    struct Case {
        std::string in;
        std::string out;
        std::size_t replaced;
        Strings unresolved;
    };
    const Case cases[] = {
        {"![a](http://asset.localhost/%2Fhome%2Fu%2Fdata%2Fvl_assets%2Fimages%2Fa.png)",
         "![a](vl-asset://vl_assets/images/a.png)",
         1,
         {}},
        {"<img src=\"asset://localhost/C%3A%5CUsers%5Cu%5Cpdfs%5C1.pdf\">",
         "<img src=\"vl-asset://pdfs/1.pdf\">",
         1,
         {}},
        // Unencoded paths, the run ends at quotes, blanks, brackets and backticks.
        {"x http://asset.localhost//d/vl_assets/a.png y", "x vl-asset://vl_assets/a.png y", 1, {}},
        {"'asset://localhost//d/sources/s.pdf'`http://asset.localhost//d/pdfs/p.pdf`<",
         "'vl-asset://sources/s.pdf'`vl-asset://pdfs/p.pdf`<",
         2,
         {}},
        {"http://asset.localhost/%2Fd%2Fvl_assets%2F%E5%9B%BE.png>",
         "vl-asset://vl_assets/图.png>",
         1,
         {}},
        // A closing parenthesis belongs to the run (it comes back after a
        // relative path); the warning shows the decoded run.
        {"![x](http://asset.localhost/%2Ftmp%2Fphoto.png)",
         "![x](http://asset.localhost/%2Ftmp%2Fphoto.png)",
         0,
         {"/tmp/photo.png)"}},
        // Undecodable paths stay without being counted either way.
        {"http://asset.localhost/%FF%2Fvl_assets", "http://asset.localhost/%FF%2Fvl_assets", 0, {}},
        {"http://asset.localhost/ and https://asset.localhost/%2Fvl_assets%2Fa",
         "http://asset.localhost/ and https://asset.localhost/%2Fvl_assets%2Fa",
         0,
         {}},
        {"no links", "no links", 0, {}},
    };
    for (const auto& c : cases) {
        auto r = detail::rewrite_asset_protocol_urls(c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.replaced, c.replaced) << c.in;
        EXPECT_EQ(r.unresolved, c.unresolved) << c.in;
    }
}

// Covers the database side of the rewrite: which rows are scanned, what is logged and when a hash
// is renewed. The row 'mixed' is deleted and holds one good URL beside one that cannot be decoded.
TEST(SchemaRewriteV29, RewritesNotesAndTheirHashes) {
    DbFile db(28);
    db.exec(R"(
        INSERT INTO notes (title, content, content_hash) VALUES ('one',
            '![a](http://asset.localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fcom.orvane.vl%2Fvl_assets%2Fimages%2Fa.png)',
            'old');
        INSERT INTO notes (title, content, content_hash) VALUES ('none',
            '<img src="asset://localhost/%2Ftmp%2Fphoto.png">', 'old');
        INSERT INTO notes (title, content, content_hash, is_deleted) VALUES ('mixed',
            'http://asset.localhost//x/pdfs/p.pdf http://asset.localhost/%FF', 'old', 1);
        INSERT INTO notes (title, content) VALUES ('empty', '');
    )");
    // The warning names the note by its id, so the id is read here to build the exact message.
    const auto none_id = db.text("SELECT id FROM notes WHERE title = 'none'");
    test_support::LogCapture logs;
    db.migrate_to(29);

    // The empty note is not scanned; the deleted one is.
    EXPECT_TRUE(has_line(logs, vl_core::log::Level::Info, "[v29] 扫描 3 条笔记里的 asset URL"));
    EXPECT_TRUE(has_line(
        logs, vl_core::log::Level::Warn,
        "[v29] 笔记 " + *none_id + " 中 asset 路径无法解析为相对路径，保留原样: /tmp/photo.png"));
    // Notes 'one' and 'mixed' give one replacement each, which makes two notes and two URLs. The
    // single unresolved URL is the photo in 'none'. The %FF URL in 'mixed' appears in neither
    // number, in line with the table test above.
    EXPECT_TRUE(
        has_line(logs, vl_core::log::Level::Info,
                 "[v29] 迁移完成：触达 2 条笔记，替换 2 个 asset URL，1 个无法解析（已保留）"));
    const std::string one = "![a](vl-asset://vl_assets/images/a.png)";
    const std::string mixed = "vl-asset://pdfs/p.pdf http://asset.localhost/%FF";
    // A hash is renewed only with its text. Both rewritten notes get the hash of the new content,
    // 'none' keeps 'old' because its content did not change, and the empty note keeps its NULL.
    EXPECT_EQ(db.strings("SELECT content || '|' || coalesce(content_hash, '<NULL>') FROM notes "
                         "ORDER BY id"),
              (Strings{one + "|" + vl_core::sha256_hex(one),
                       "<img src=\"asset://localhost/%2Ftmp%2Fphoto.png\">|old",
                       mixed + "|" + vl_core::sha256_hex(mixed), "|<NULL>"}));
}

// ---------------------------------------------------------------------------
// Step 53: every asset link to a portable relative link

TEST(SchemaRewriteV54, LinkNormalisation) {
    // Here rewritten counts changed links only. A case with 0 therefore expects its input back
    // unchanged.
    struct Case {
        std::string in;
        std::string out;
        std::size_t rewritten;
    };
    // Unlike the step to 29, this one also takes file URLs, bare absolute paths and paths that
    // already start at a known folder. Blanks inside the quotes of an attribute are dropped with
    // the old path, while a Markdown title after the target stays. A known folder name alone is
    // not enough: the example.com link contains vl_assets and is kept because it is a web address.
    // An absolute path without a known folder is kept too.
    const Case cases[] = {
        {"<img src=\"file:///home/u/data/vl_assets/images/a.png\">",
         "<img src=\"vl-asset://vl_assets/images/a.png\">", 1},
        {"<a href='http://asset.localhost/%2Fd%2Fattachments%2Ff.zip'>f</a>",
         "<a href='vl-asset://attachments/f.zip'>f</a>", 1},
        {"<img src = \" /abs/pdfs/x.pdf \" >", "<img src = \"vl-asset://pdfs/x.pdf\" >", 1},
        {"![pic](/Users/u/data/vl_assets/a.png \"Title\")",
         "![pic](vl-asset://vl_assets/a.png \"Title\")", 1},
        {"[doc](C:\\data\\sources\\s.docx)", "[doc](vl-asset://sources/s.docx)", 1},
        {"![r](vl_assets/images/r.png)", "![r](vl-asset://vl_assets/images/r.png)", 1},
        // Portable links with an absolute path are made relative ...
        {"![d](vl-asset:///home/u/vl_assets/d.png)", "![d](vl-asset://vl_assets/d.png)", 1},
        {"![d](vl-asset://C%3A%2Fdata%2Fvl_assets%2Fd.png)", "![d](vl-asset://vl_assets/d.png)", 1},
        // ... relative ones stay, and so do links to elsewhere.
        {"![k](vl-asset://vl_assets/images/k.png)", "![k](vl-asset://vl_assets/images/k.png)", 0},
        {"<a href=\"https://example.com/vl_assets/x.png\">w</a> <a href=\"#top\">t</a>",
         "<a href=\"https://example.com/vl_assets/x.png\">w</a> <a href=\"#top\">t</a>", 0},
        {"<img src=\"data:image/png;base64,AAAA\"> [m](mailto:a@b.c)",
         "<img src=\"data:image/png;base64,AAAA\"> [m](mailto:a@b.c)", 0},
        {"![n](/home/u/pictures/n.png) ![e]() src=\"\"",
         "![n](/home/u/pictures/n.png) ![e]() src=\"\"", 0},
        {"![bad](/x/vl_assets/%FF.png)", "![bad](/x/vl_assets/%FF.png)", 0},
        // A decoded blank would end a Markdown target: it is encoded again.
        {"![s](file:///x/vl_assets/my%20pic.png)", "![s](vl-asset://vl_assets/my%20pic.png)", 1},
        // The attribute pass and the Markdown pass both see their matches.
        {"<img src=\"/d/vl_assets/1.png\"> ![2](/d/vl_assets/2.png) <img src='/d/pdfs/3.pdf'>",
         "<img src=\"vl-asset://vl_assets/1.png\"> ![2](vl-asset://vl_assets/2.png) <img "
         "src='vl-asset://pdfs/3.pdf'>",
         3},
    };
    for (const auto& c : cases) {
        auto r = detail::normalise_asset_links(c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.rewritten, c.rewritten) << c.in;
    }
}

// The rows separate three effects that are easy to confuse: rewriting links, renewing hashes and
// clearing scan marks. The last one applies to notes the other two leave alone.
TEST(SchemaRewriteV54, RewritesNotesHashesAndClearsScanMarks) {
    DbFile db(53);
    db.exec(R"(
        INSERT INTO notes (title, content, content_hash, attachment_scan_at) VALUES ('img',
            '<p><img src="file:///home/u/.local/share/com.orvane.vl/vl_assets/images/a.png"></p>',
            'old', '2024-01-01');
        INSERT INTO notes (title, content, content_hash, attachment_scan_at) VALUES ('kept',
            '<a href="https://example.com/">w</a> <a href="#top">t</a> ![](vl-asset://vl_assets/b.png)',
            'old', '2024-01-01');
        INSERT INTO notes (title, content, content_hash) VALUES ('titled',
            '![pic](/Users/u/data/vl_assets/a.png "Title") and ![two](/u/pdfs/b.pdf)', 'old');
        INSERT INTO notes (title, content, content_hash, is_hidden) VALUES ('broken',
            CAST(x'61ff20215b5d282f782f766c5f6173736574732f632e706e6729' AS TEXT), 'old', 1);
        INSERT INTO notes (title, content, content_hash) VALUES ('broken, no link',
            CAST(x'62ff' AS TEXT), 'old');
        INSERT INTO notes (title, content, attachment_scan_at) VALUES ('empty', '', '2024-01-01');
    )");
    test_support::LogCapture logs;
    db.migrate_to(54);

    // Six rows less the empty one. The hidden note and both notes with broken bytes are scanned.
    EXPECT_TRUE(has_line(logs, vl_core::log::Level::Info, "[v54] 扫描 5 条笔记的素材路径"));
    // Touched are 'img', 'titled' and 'broken', with 1 + 2 + 1 = 4 links. The 6 counts every row
    // in the table, also the three whose scan mark was NULL from the start, so it is not the
    // number of marks that were set.
    EXPECT_TRUE(has_line(logs, vl_core::log::Level::Info,
                         "[v54] 归一化完成：触达 3 条笔记，改写 4 个素材 URL；已清空 6 "
                         "条笔记的附件扫描标记（下次 push 全库重扫）"));
    // The lossy reader warned about both broken notes.
    std::size_t warnings = 0;
    // These warnings come from the module that reads the text, under its own target. Two are
    // expected although only one of the broken notes is written back, because the warning belongs
    // to reading and not to rewriting.
    for (const auto& line : logs.lines()) {
        if (line.target == "velmora_lib::database::text_health" &&
            line.level == vl_core::log::Level::Warn) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 2u);

    const std::string img = "<p><img src=\"vl-asset://vl_assets/images/a.png\"></p>";
    const std::string titled =
        "![pic](vl-asset://vl_assets/a.png \"Title\") and ![two](vl-asset://pdfs/b.pdf)";
    // The bytes ef bf bd are U+FFFD, the replacement character, standing where ff was. Once a link
    // in the note changes, the repaired text is what gets stored, and the new hash covers it.
    const std::string broken = "a\xef\xbf\xbd ![](vl-asset://vl_assets/c.png)";
    // The note without a link is left out of this list because it still holds invalid UTF-8; it is
    // checked in SQL below. 'kept' has only web, anchor and portable links, so its old hash stays.
    EXPECT_EQ(db.strings("SELECT content || '|' || coalesce(content_hash, '<NULL>') FROM notes "
                         "WHERE title != 'broken, no link' ORDER BY id"),
              (Strings{img + "|" + vl_core::sha256_hex(img),
                       "<a href=\"https://example.com/\">w</a> <a href=\"#top\">t</a> "
                       "![](vl-asset://vl_assets/b.png)|old",
                       titled + "|" + vl_core::sha256_hex(titled),
                       broken + "|" + vl_core::sha256_hex(broken), "|<NULL>"}));
    // Without a rewritten link the broken bytes stay as they were.
    EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE content = CAST(x'62ff' AS TEXT) "
                       "AND content_hash = 'old'"),
              1);
    // Marks must be gone from the untouched and the empty note too, since every note is to be
    // scanned again.
    EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE attachment_scan_at IS NOT NULL"), 0);
}

// ---------------------------------------------------------------------------
// Step 58: stored API keys sealed

TEST(SchemaRewriteV59, SealsModelKeysAndTheSpeechKey) {
    DbFile db(58);
    // Sealed before the migration and compared literally afterwards, which shows that a sealed key
    // is not sealed a second time. The value is spliced into an SQL literal, so it must not
    // contain a single quote.
    const std::string already = *crypto::encrypt_if_plain("sk-sealed");
    db.exec(R"(
        INSERT INTO ai_models (name, provider, api_url, model_id, api_key)
            VALUES ('blanks', 'openai', 'u', 'm', '  sk-abc  ');
        INSERT INTO ai_models (name, provider, api_url, model_id, api_key)
            VALUES ('sealed', 'openai', 'u', 'm', ')" +
            already + R"(');
        INSERT INTO ai_models (name, provider, api_url, model_id, api_key)
            VALUES ('blank', 'openai', 'u', 'm', '   ');
        INSERT INTO ai_models (name, provider, api_url, model_id, api_key)
            VALUES ('tab', 'openai', 'u', 'm', char(9));
        INSERT INTO ai_models (name, provider, api_url, model_id) VALUES ('none', 'openai', 'u', 'm');
        INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.api_key', ' asr-key ');
    )");
    test_support::LogCapture logs;
    db.migrate_to(59);

    // The two are the key of 'blanks' and the speech key. Sealed, blank and NULL keys do not
    // count.
    EXPECT_TRUE(
        has_line(logs, vl_core::log::Level::Info, "数据库迁移: v58 -> v59 完成，已加密 2 条 Key"));
    auto blanks = *db.text("SELECT api_key FROM ai_models WHERE name = 'blanks'");
    EXPECT_TRUE(blanks.starts_with("enc:v1:")) << blanks;
    // Surrounding blanks are removed before sealing: '  sk-abc  ' opens as 'sk-abc'.
    EXPECT_EQ(opened(blanks), "sk-abc");
    EXPECT_EQ(db.text("SELECT api_key FROM ai_models WHERE name = 'sealed'"), already);
    // A key of nothing but whitespace counts as no key. It is neither sealed nor trimmed to an
    // empty string, a tab is treated like spaces, and NULL stays NULL.
    EXPECT_EQ(db.text("SELECT api_key FROM ai_models WHERE name = 'blank'"), "   ");
    EXPECT_EQ(db.text("SELECT api_key FROM ai_models WHERE name = 'tab'"), "\t");
    EXPECT_EQ(db.text("SELECT api_key FROM ai_models WHERE name = 'none'"), std::nullopt);
    auto asr = *db.text("SELECT value FROM app_config WHERE key = 'asr.api_key'");
    EXPECT_TRUE(asr.starts_with("enc:v1:")) << asr;
    EXPECT_EQ(opened(asr), "asr-key");
    // No key reached the log.
    for (const auto& m : logs.messages()) {
        EXPECT_EQ(m.find("sk-abc"), std::string::npos) << m;
        EXPECT_EQ(m.find("asr-key"), std::string::npos) << m;
    }
}

// This step reports its count even when it is 0, in contrast to the step to 68, which then stays
// silent.
TEST(SchemaRewriteV59, ASealedSpeechKeyIsLeftAndNotCounted) {
    DbFile db(58);
    const std::string already = *crypto::encrypt_if_plain("asr");
    db.exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.api_key', '" + already +
            "')");
    test_support::LogCapture logs;
    db.migrate_to(59);
    EXPECT_TRUE(
        has_line(logs, vl_core::log::Level::Info, "数据库迁移: v58 -> v59 完成，已加密 0 条 Key"));
    EXPECT_EQ(db.text("SELECT value FROM app_config WHERE key = 'asr.api_key'"), already);
}

// ---------------------------------------------------------------------------
// Step 67: sync-backend credentials sealed

TEST(SchemaRewriteV68, ConfigSecretsOfEachKind) {
    namespace sync_v1 = velmora::database::sync_v1;
    // Unchanged: not JSON, not an object, kinds without a secret field and
    // secrets that are not text (the marker still goes).
    const std::pair<std::string, std::string> kept[] = {
        {"webdav", "not json"},
        {"webdav", "[1, 2]"},
        {"s3", "\"text\""},
        {"webdav", "{\"url\":\"u\",\"password\":\"\"}"},
        {"webdav", "{\"password\":7}"},
        {"lan", "{\"password\":\"p\"}"},
        {"ftp", "{\"password\":\"p\",\"token\":\"t\"}"},
    };
    // The result must equal the input character for character, so an unchanged config is not
    // parsed and written out again: '[1, 2]' would lose its blank that way. The secret field also
    // depends on the kind, which is why a password under 'lan' is left as it is.
    for (const auto& [kind, config] : kept) {
        auto r = sync_v1::encrypt_config_secrets(kind, config);
        ASSERT_TRUE(r.has_value()) << config;
        EXPECT_EQ(*r, config) << kind << " " << config;
    }
    // Removing the marker is a change, so this config is written out again. The blanks disappear,
    // but b stays in front of a.
    auto other = sync_v1::encrypt_config_secrets(
        "ftp", "{ \"b\": 1, \"_secretUnreadable\": true, \"a\": 2 }");
    EXPECT_EQ(*other, "{\"b\":1,\"a\":2}");

    // The order field lists the keys expected afterwards, without the marker. It guards against a
    // rewrite that sorts or moves the user's fields.
    struct Sealed {
        const char* kind;
        const char* config;
        const char* field;
        const char* secret;
        Strings order;
    };
    const Sealed sealed[] = {
        {"webdav",
         R"({"url":"https://dav","password":"pw","_secretUnreadable":true,"user":"u"})",
         "password",
         "pw",
         {"url", "password", "user"}},
        {"s3",
         R"({"secretKey":"sk","bucket":"b","accessKey":"ak"})",
         "secretKey",
         "sk",
         {"secretKey", "bucket", "accessKey"}},
        {"lan", R"({"peer":"p","token":"tok"})", "token", "tok", {"peer", "token"}},
    };
    for (const auto& c : sealed) {
        auto r = sync_v1::encrypt_config_secrets(c.kind, c.config);
        ASSERT_TRUE(r.has_value()) << c.config;
        // The ordered variant is needed here, since plain nlohmann::json sorts its keys and would
        // hide a changed order.
        auto json = nlohmann::ordered_json::parse(*r);
        Strings keys;
        for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, c.order) << *r;
        const std::string value = json[c.field];
        EXPECT_TRUE(value.starts_with("enc:v1:")) << value;
        EXPECT_EQ(opened(value), c.secret);
        // Sealing again changes nothing.
        EXPECT_EQ(*sync_v1::encrypt_config_secrets(c.kind, *r), *r);
    }
}

// The migration is narrower than the helper: encrypt_config_secrets seals a 'lan' token when
// asked, but the step passes over 'lan' rows.
TEST(SchemaRewriteV68, SealsWebdavAndS3BackendsOnly) {
    DbFile db(67);
    const std::string sealed_cfg =
        "{\"url\":\"u\",\"password\":\"" + *crypto::encrypt_if_plain("pw0") + "\"}";
    db.exec(R"(
        INSERT INTO sync_backends (kind, name, config_json) VALUES ('webdav', 'w',
            '{"url":"https://dav","password":"pw","_secretUnreadable":true}');
        INSERT INTO sync_backends (kind, name, config_json) VALUES ('s3', 's',
            '{"bucket":"b","secretKey":"sk"}');
        INSERT INTO sync_backends (kind, name, config_json) VALUES ('webdav', 'done', ')" +
            sealed_cfg + R"(');
        INSERT INTO sync_backends (kind, name, config_json) VALUES ('webdav', 'odd', 'not json');
        INSERT INTO sync_backends (kind, name, config_json) VALUES ('lan', 'l', '{"token":"t"}');
    )");
    test_support::LogCapture logs;
    db.migrate_to(68);

    // Only 'w' and 's' change. 'done' is already sealed, 'odd' is not JSON and must not stop the
    // step, and 'l' is of a kind the step does not handle.
    EXPECT_TRUE(
        has_line(logs, vl_core::log::Level::Info, "[migrate v68] 已加密 2 个同步后端的凭据"));
    auto webdav = nlohmann::ordered_json::parse(
        *db.text("SELECT config_json FROM sync_backends WHERE name = 'w'"));
    EXPECT_FALSE(webdav.contains("_secretUnreadable"));
    EXPECT_EQ(webdav["url"], "https://dav");
    EXPECT_EQ(opened(webdav["password"]), "pw");
    auto s3 = nlohmann::ordered_json::parse(
        *db.text("SELECT config_json FROM sync_backends WHERE name = 's'"));
    // The original key order holds in the stored row as well, with bucket still first.
    EXPECT_EQ(s3.begin().key(), "bucket");
    EXPECT_EQ(opened(s3["secretKey"]), "sk");
    EXPECT_EQ(db.text("SELECT config_json FROM sync_backends WHERE name = 'done'"), sealed_cfg);
    EXPECT_EQ(db.text("SELECT config_json FROM sync_backends WHERE name = 'odd'"), "not json");
    EXPECT_EQ(db.text("SELECT config_json FROM sync_backends WHERE name = 'l'"),
              "{\"token\":\"t\"}");
    // At version 68 the table must also have both error columns.
    for (const char* column : {"last_error", "last_error_at"}) {
        auto cols = db.columns("sync_backends");
        EXPECT_NE(std::find(cols.begin(), cols.end(), column), cols.end()) << column;
    }
}

// No backend is inserted, so there is nothing to count and the summary line must be absent
// altogether.
TEST(SchemaRewriteV68, NothingToSealLogsNothing) {
    DbFile db(67);
    test_support::LogCapture logs;
    db.migrate_to(68);
    EXPECT_FALSE(logs.contains("[migrate v68]"));
}

}  // namespace
