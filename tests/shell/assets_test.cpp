// The asset tables as built from tests/fixtures/test-dist and dist/, and what
// the app scheme answers for a request path.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/context.h"
#include "shell/packed_assets.h"
#include "test_support.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes can be compared with the packed ones on every platform. A
// file that cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the form a Content-Security-Policy expects, quotes included: 'sha256-<base64>'. The 32
// digest bytes become 44 base64 characters. `EVP_EncodeBlock` adds a NUL that its return value
// leaves out, so the string is built from `n`.
std::string sha256_source(std::string_view content) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// `size` is the room in the buffer on entry and the length of the stream on return. The final
// `resize` is needed, because the unused zero bytes behind the stream would make it look like one
// with trailing data.
std::string compress(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Debug lines are dropped unless the level lets them through.
class DebugLog {
  public:
    // Remembers the level and puts it back on destruction, so a failing ASSERT that leaves the
    // scope early does not change the level for later tests.
    DebugLog() : saved_(vl_core::log::level()) {
        vl_core::log::set_level(vl_core::log::Level::Debug);
    }
    ~DebugLog() { vl_core::log::set_level(saved_); }
    test_support::LogCapture capture;

  private:
    vl_core::log::Level saved_;
};

TEST(AssetTable, RecordsAreCompleteBrotliStreamsOfTheBuiltFiles) {
    std::vector<std::string> on_disk;
    for (auto& e : fs::recursive_directory_iterator(VELMORA_TEST_DIST_DIR))
        if (e.is_regular_file())
            on_disk.push_back("/" + fs::relative(e.path(), VELMORA_TEST_DIST_DIR).generic_string());
    // Directory iteration has no fixed order, so the list is sorted here. The table's own list is
    // deliberately not sorted.
    std::sort(on_disk.begin(), on_disk.end());

    std::vector<std::string> in_table;
    for (const AssetRecord& r : test_ui_assets().entries()) {
        in_table.emplace_back(r.path);
        auto decoded = brotli_decompress(r.data);
        ASSERT_TRUE(decoded) << r.path;
        // Asset paths begin with a slash, so they can be appended to the directory as they are.
        EXPECT_EQ(*decoded, read_file(std::string(VELMORA_TEST_DIST_DIR) + std::string(r.path)))
            << r.path;
        EXPECT_EQ(test_ui_assets().lookup(r.path), decoded);
    }
    EXPECT_EQ(in_table, on_disk);  // every file, in sorted order
}

// A decoder can report success once the first stream ends and leave the rest unread, so leftover
// input has to be refused separately. One missing byte at the end is enough to fail, and an empty
// input is not a stream either.
TEST(AssetTable, DecompressionRefusesAnythingButOneWholeStream) {
    std::string stream = compress(std::string(5000, 'x') + "tail");
    EXPECT_EQ(brotli_decompress(stream), std::string(5000, 'x') + "tail");
    EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() - 1)));  // cut short
    EXPECT_FALSE(brotli_decompress(stream + "junk"));                      // trailing bytes
    EXPECT_FALSE(brotli_decompress(stream + stream));                      // two streams
    EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff not brotli"));
    EXPECT_FALSE(brotli_decompress(""));
}

TEST(AssetTable, CorruptRecordIsNotFoundAndFallsBack) {
    std::string good = compress("<p>start</p>");
    std::string blob = "garbage!" + good;
    // "garbage!" is exactly 8 bytes, so the first record covers only it and the good stream starts
    // at offset 8. The last record claims one byte more than the blob holds, which must be caught
    // before anything is read.
    const PackedAsset records[] = {
        {"/app.js", 0, 8}, {"/index.html", 8, good.size()}, {"/past-end.css", 8, good.size() + 1}};
    PackedAssetTable table(blob, records, {}, {});
    EXPECT_FALSE(table.lookup("/app.js"));
    EXPECT_FALSE(table.lookup("/past-end.css"));
    EXPECT_EQ(table.lookup("/index.html"), "<p>start</p>");

    AppContext ctx = app_context(table);
    // The path is listed but cannot be unpacked. It is treated like a missing file, so the request
    // ends at the start page and not in an error.
    auto response = serve_asset(ctx, "/app.js");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->path, "/index.html");
}

TEST(AssetTable, LookupIsExact) {
    const AssetTable& t = test_ui_assets();
    EXPECT_TRUE(t.lookup("/index.html"));
    for (const char* near :
         {"/INDEX.html", "/index.HTML", "index.html", "/index.html/", "//index.html", "/index.htm"})
        EXPECT_FALSE(t.lookup(near)) << near;
    // "/index.html" has 11 characters, so a length of 12 takes in the NUL. A lookup that treated
    // the view as a C string would stop there and wrongly match.
    EXPECT_FALSE(t.lookup(std::string_view("/index.html\0", 12)));
}

TEST(AssetTable, PageHashes) {
    const AssetTable& t = test_ui_assets();
    std::string script_hash =
        sha256_source(read_file(std::string(VELMORA_TEST_DIST_DIR) + "/assets/test.js"));

    auto index = t.page_hashes("/index.html");
    ASSERT_EQ(index.size(), 1u);  // the one script file; the page has nothing inline
    EXPECT_EQ(index[0].kind, AssetHash::Kind::Script);
    EXPECT_EQ(index[0].source, script_hash);
    // 8 characters for the opening quote and "sha256-", 44 for the base64 digest and 1 for the
    // closing quote.
    EXPECT_EQ(index[0].source.size(), 53u);

    // A page with inline code gets its own hashes after those of all pages.
    auto inline_page = t.page_hashes("/inline.html");
    ASSERT_EQ(inline_page.size(), 3u);
    EXPECT_EQ(inline_page[0].source, script_hash);
    EXPECT_EQ(inline_page[1].kind, AssetHash::Kind::Style);
    EXPECT_EQ(inline_page[1].source, sha256_source("p { color: red; }"));
    EXPECT_EQ(inline_page[2].kind, AssetHash::Kind::Script);
    EXPECT_EQ(inline_page[2].source, sha256_source("document.body.dataset.inline = \"ran\";"));

    // An unknown page still gets the hashes that apply to all pages, here that of the one script
    // file.
    EXPECT_EQ(t.page_hashes("/no-such-page.html").size(), 1u);
}

// `found` is the path actually served. `logs` must match in number and order, so an empty list
// means the file was found without any fallback.
struct FallbackCase {
    std::string request;
    std::string found;
    std::vector<std::string> logs;
};

// The order is the path itself, then with ".html", then with "/index.html", and finally the start
// page. A line is logged for each step tried, not only for the one that succeeds: "/guide" logs
// "/guide.html", which does not exist, before it reaches "/guide/index.html". An empty path, "/"
// and a missing leading slash are settled beforehand and log nothing.
TEST(ServeAsset, FallbacksInOrderWithTheirLogLines) {
    const std::vector<FallbackCase> cases = {
        {"", "/index.html", {}},
        {"/", "/index.html", {}},
        {"/index.html", "/index.html", {}},
        {"index.html", "/index.html", {}},
        {"/assets/test.js", "/assets/test.js", {}},
        {"/notes", "/notes.html", {"Asset `/notes` not found; fallback to /notes.html"}},
        {"/guide",
         "/guide/index.html",
         {"Asset `/guide` not found; fallback to /guide.html",
          "Asset `/guide` not found; fallback to /guide/index.html"}},
        {"/assets/app-0badc0de.js",
         "/index.html",
         {"Asset `/assets/app-0badc0de.js` not found; fallback to /assets/app-0badc0de.js.html",
          "Asset `/assets/app-0badc0de.js` not found; fallback to "
          "/assets/app-0badc0de.js/index.html",
          "Asset `/assets/app-0badc0de.js` not found; fallback to index.html"}},
        // Compared exactly: another letter case reaches the start page only
        // through the last fallback.
        {"/INDEX.HTML",
         "/index.html",
         {"Asset `/INDEX.HTML` not found; fallback to /INDEX.HTML.html",
          "Asset `/INDEX.HTML` not found; fallback to /INDEX.HTML/index.html",
          "Asset `/INDEX.HTML` not found; fallback to index.html"}},
    };
    AppContext ctx = app_context(test_ui_assets());
    for (const auto& c : cases) {
        // Created anew for each case, so that lines of one request are not counted for the next.
        DebugLog log;
        auto response = serve_asset(ctx, c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->path, c.found) << c.request;
        EXPECT_EQ(response->body, *test_ui_assets().lookup(c.found)) << c.request;
        std::vector<std::string> logged;
        for (const auto& line : log.capture.lines()) {
            EXPECT_EQ(line.target, "velmora_lib::shell::assets");
            EXPECT_EQ(line.level, vl_core::log::Level::Debug);
            logged.push_back(line.message);
        }
        EXPECT_EQ(logged, c.logs) << c.request;
    }
}

TEST(ServeAsset, PolicyHeaderOnHtmlOnly) {
    AppContext ctx = app_context(test_ui_assets());
    std::string script_hash = test_ui_assets().page_hashes("/index.html").at(0).source;

    auto page = serve_asset(ctx, "/", "abc123");
    ASSERT_TRUE(page && page->csp);
    EXPECT_EQ(page->content_type, "text/html");
    // The search text includes the separators on both sides, so it fixes the whole directive:
    // nothing may come before, between or after 'self', the hash and the nonce.
    EXPECT_NE(page->csp->find("; script-src 'self' " + script_hash + " 'nonce-abc123'; "),
              std::string::npos)
        << *page->csp;
    // No hash or nonce may be added here, because browsers ignore 'unsafe-inline' in a directive
    // that has one, and inline styles would stop working.
    EXPECT_NE(page->csp->find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
    EXPECT_EQ(*page->csp,
              page_policy(csp_policy(), {{AssetHash::Kind::Script, script_hash}}, "abc123"));

    // The fallback for a missing script is a page too, with its policy.
    auto missing = serve_asset(ctx, "/assets/missing.js");
    ASSERT_TRUE(missing && missing->csp);
    EXPECT_EQ(missing->content_type, "text/html");

    // A nonce is passed here as well, so it is the content type that decides about the policy and
    // not the nonce.
    for (const char* path : {"/assets/test.js", "/assets/test.css", "/fonts/probe.woff2"}) {
        auto r = serve_asset(ctx, path, "abc123");
        ASSERT_TRUE(r) << path;
        EXPECT_FALSE(r->csp) << path;
    }
}

TEST(ServeAsset, BinaryFileByteForByte) {
    AppContext ctx = app_context(test_ui_assets());
    auto font = serve_asset(ctx, "/fonts/probe.woff2");
    ASSERT_TRUE(font);
    EXPECT_EQ(font->content_type, "font/woff2");
    std::string expected = read_file(std::string(VELMORA_TEST_DIST_DIR) + "/fonts/probe.woff2");
    // `read_file` gives an empty string for a file it cannot open. This check keeps the comparison
    // below from being one of two empty strings.
    ASSERT_GT(expected.size(), 256u);
    EXPECT_EQ(font->body, expected);
}

TEST(ServeAsset, FailsOnlyWithoutIndexHtml) {
    PackedAssetTable empty({}, {}, {}, {});
    AppContext ctx = app_context(empty);
    EXPECT_FALSE(serve_asset(ctx, "/"));
    EXPECT_FALSE(serve_asset(ctx, "/anything.js"));
    // A context without any table must behave like one with an empty table.
    ctx.assets = nullptr;
    EXPECT_FALSE(serve_asset(ctx, "/"));
}

// Only the last extension counts, so "/a.js.map" is JSON, and letter case does not matter. A dot
// in a directory name is no extension: "/dir.d/file" gets the type for unknown files, as does a
// name without a dot.
TEST(ServeAsset, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/a.mjs", "text/javascript"},
        {"/a.css", "text/css"},
        {"/a.json", "application/json"},
        {"/a.woff2", "font/woff2"},
        {"/a.woff", "font/woff"},
        {"/a.ttf", "font/ttf"},
        {"/a.otf", "font/otf"},
        {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.webp", "image/webp"},
        {"/a.svg", "image/svg+xml"},
        {"/a.ico", "image/x-icon"},
        {"/a.wasm", "application/wasm"},
        {"/a.txt", "text/plain"},
        {"/a.js.map", "application/json"},
        {"/A.PNG", "image/png"},
        {"/a.bin", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// The placeholder UI in dist/: the start page every window and fallback needs,
// with nothing inline, and the script it names present with its hash.
TEST(PlaceholderUi, StartPageAndScriptHashes) {
    const AssetTable& t = ui_assets();
    auto index = t.lookup("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(index->find("<title>Velmora 笔记</title>"), std::string::npos);
    EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(index->find("user-scalable=no"), std::string::npos);
    EXPECT_EQ(index->find("<style"), std::string::npos);

    const std::string tag = "<script type=\"module\" src=\"";
    auto at = index->find(tag);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(index->find("<script", at + 1), std::string::npos);  // the only script
    // Takes what stands between the quote that ends `tag` and the next quote, which is the value
    // of `src`.
    std::string script_path =
        index->substr(at + tag.size(), index->find('"', at + tag.size()) - (at + tag.size()));
    // The digits in the sample name only set the length: eight characters between "app-" and
    // ".js".
    ASSERT_EQ(script_path.size(), std::string("/assets/app-12345678.js").size()) << script_path;
    EXPECT_TRUE(script_path.starts_with("/assets/app-") && script_path.ends_with(".js"));
    // "/assets/app-" is 12 characters long, so the search starts at the hash. In a path of 23
    // characters the first one that is not a lower-case hex digit must be the dot at index 20,
    // three from the end.
    EXPECT_EQ(script_path.find_first_not_of("0123456789abcdef", 12), script_path.size() - 3);
    auto script = t.lookup(script_path);
    ASSERT_TRUE(script) << script_path;
    EXPECT_NE(index->find("href=\"/assets/app.css\""), std::string::npos);
    EXPECT_TRUE(t.lookup("/assets/app.css"));

    std::vector<std::string> expected;
    for (auto& e : fs::recursive_directory_iterator(VELMORA_DIST_DIR))
        if (e.is_regular_file() && e.path().extension() == ".js")
            expected.push_back(sha256_source(read_file(e.path())));
    std::vector<std::string> hashes;
    for (auto& h : t.page_hashes("/index.html")) {
        EXPECT_EQ(h.kind, AssetHash::Kind::Script);
        hashes.push_back(h.source);
    }
    // Neither the directory walk nor this test fixes an order, so both lists are sorted and
    // compared as sets that keep duplicates.
    std::sort(expected.begin(), expected.end());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected);  // one per script file, none of the page's own
}

}  // namespace
}  // namespace velmora::shell
