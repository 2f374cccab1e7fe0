// The WebDAV pieces that need no server: the href scan of multistatus
// answers, the path encoding of request URLs, and the busy
// and MOVE-failure tests on error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/sync_v1/backend_webdav.h"
#include "services/webdav/wire.h"

namespace {

using velmora::services::sync_v1::is_busy_error;
using velmora::services::sync_v1::move_failure_reason;
using velmora::services::webdav::encode_path;
using velmora::services::webdav::first_line;
using velmora::services::webdav::HrefMode;
using velmora::services::webdav::ListedFile;
using velmora::services::webdav::scan_files;
using velmora::services::webdav::scan_hrefs;
using Names = std::vector<std::string>;

// One response element the way mod_dav writes it: the href, then the
// properties with their own end tags, which must not read as values.
std::string response(const std::string& href, bool collection) {
    return "<D:response xmlns:lp1=\"DAV:\">\n<D:href>" + href +
           "</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype>" +
           (collection ? "<D:collection/>" : "") +
           "</lp1:resourcetype>\n<lp1:getcontentlength>12</lp1:getcontentlength>\n"
           "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
}

std::string multistatus(const std::vector<std::pair<std::string, bool>>& entries) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    for (const auto& [href, collection] : entries) body += response(href, collection);
    return body + "</D:multistatus>\n";
}

TEST(WebDavHrefScan, FileNamesOfAListing) {
    std::string body = multistatus({{"/dav/", true},
                                    {"/dav/b%20note.md", false},
                                    {"/dav/sub/", true},
                                    {"/dav/a.md", false},
                                    {"/dav/%FF%FE.bin", false},
                                    {"/dav/a.md", false},
                                    {"/dav/%E7%AC%94%E8%AE%B0.md", false}});
    EXPECT_EQ(scan_hrefs(body, HrefMode::FileName),
              (Names{"%FF%FE.bin", "a.md", "b note.md", "笔记.md"}));
    EXPECT_EQ(scan_hrefs(body, HrefMode::Href),
              (Names{"/dav/", "/dav/%FF%FE.bin", "/dav/a.md", "/dav/b note.md", "/dav/sub/",
                     "/dav/笔记.md"}));
}

TEST(WebDavHrefScan, TagFormsAndValueEdges) {
    struct Case {
        const char* body;
        Names names;
    };
    const Case cases[] = {
        // any prefix or none, any case of the element name
        {"<d:href>/x/a</d:href><D:HREF>/x/b</D:HREF><href>/x/c</href><ns0:Href>/x/d</ns0:Href>",
         {"a", "b", "c", "d"}},
        // white space around the value is trimmed; an empty value is skipped
        {"<D:href>\n  /x/a \t</D:href><D:href>  </D:href><D:href></D:href>", {"a"}},
        // character references stay as they are
        {"<D:href>/x/a&amp;b</D:href>", {"a&amp;b"}},
        // raw bytes that are not UTF-8 make the value empty
        {"<D:href>/x/\xff\xfe</D:href><D:href>/x/ok</D:href>", {"ok"}},
        // a value without an end ends the scan
        {"<D:href>/x/a</D:href><D:href>/x/b", {"a"}},
        // an element that only ends in "href" is no href
        {"<D:nohref>/x/a</D:nohref><x:selfhref>/x/b</x:selfhref><:href>/x/c</:href>", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_hrefs(c.body, HrefMode::FileName), c.names) << c.body;
    }
}

// The files of a deep listing with their lengths: collections (by their
// trailing "/" or their resourcetype) left out, lengths read where given.
TEST(WebDavFileScan, FilesAndLengthsOfAListing) {
    std::string body = multistatus({{"/dav/attachments/", true},
                                    {"/dav/attachments/ab/", true},
                                    {"/dav/attachments/ab/cd/a%20b", false}});
    // rclone's form: no prefix, a length of 0, a collection without "/".
    body +=
        "<response><href>/dav/attachments/x</href><propstat><prop><resourcetype>"
        "<collection></collection></resourcetype></prop></propstat></response>"
        "<response><href>/dav/attachments/empty</href><propstat><prop>"
        "<getcontentlength>0</getcontentlength></prop></propstat></response>"
        // no length, then one in a second propstat after an empty one
        "<d:response><d:href>/dav/none</d:href></d:response>"
        "<d:response><!-- <d:href>/dav/hidden</d:href> --><d:href> /dav/two </d:href>"
        "<d:propstat><d:prop><d:getcontentlength/></d:prop></d:propstat>"
        "<d:propstat><d:prop><d:getcontentlength> 42 </d:getcontentlength></d:prop>"
        "</d:propstat></d:response>"
        // a length that is no number counts as none
        "<D:response><D:href>/dav/odd</D:href><D:getcontentlength>-1</D:getcontentlength>"
        "</D:response>";
    const auto files = scan_files(body);
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> got;
    for (const auto& f : files) got.emplace_back(f.href, f.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
                       {"/dav/attachments/ab/cd/a b", 12},
                       {"/dav/attachments/empty", 0},
                       {"/dav/none", std::nullopt},
                       {"/dav/two", 42},
                       {"/dav/odd", std::nullopt}}));
    // Broken or hostile bodies end the scan or drop the response, nothing more.
    for (const char* broken :
         {"", "<D:response><D:href>/cut", "<", "<D:response", "<!-- never closed",
          "<D:response><D:href>/a</D:href><D:getcontentlength>99999999999999999999"
          "</D:getcontentlength>",
          "</D:response></D:response><D:href>/outside</D:href>"}) {
        for (const auto& f : scan_files(broken)) EXPECT_NE(f.href, "/outside") << broken;
    }
    EXPECT_TRUE(scan_files("<D:response><D:href>/cut").empty());
    const auto too_long = scan_files(
        "<D:response><D:href>/a</D:href><D:getcontentlength>99999999999999999999"
        "</D:getcontentlength></D:response>");
    ASSERT_EQ(too_long.size(), 1u);
    EXPECT_FALSE(too_long[0].size);
}

// The times of a listing: getlastmodified in the HTTP date form, anything
// else none.
TEST(WebDavFileScan, TimesOfLastChange) {
    using velmora::services::webdav::parse_http_date;
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    for (const Case& c :
         {Case{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
          Case{" Thu, 01 Jan 1970 00:00:00 GMT ", 0},
          Case{"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
          Case{"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
          Case{"Sun Nov  6 08:49:37 1994", std::nullopt},
          Case{"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
          Case{"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
          Case{"Sun, 36 Nov 1994 08:49:37 GMT", std::nullopt},
          Case{"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
    }
    const auto files = scan_files(
        "<D:response><D:href>/a</D:href><D:propstat><D:prop>"
        "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>"
        "<D:getcontentlength>3</D:getcontentlength></D:prop></D:propstat></D:response>"
        "<D:response><D:href>/b</D:href><D:getlastmodified>yesterday</D:getlastmodified>"
        "</D:response>");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].modified, 784111777);
    EXPECT_EQ(files[0].size, 3u);
    EXPECT_EQ(files[1].modified, std::nullopt);
}

TEST(WebDavWire, PathEncoding) {
    EXPECT_EQ(encode_path("notes/a-b_c.d~e.md"), "notes/a-b_c.d~e.md");
    EXPECT_EQ(encode_path("/a b/笔记.md"), "/a%20b/%E7%AC%94%E8%AE%B0.md");
    // what a server would decode into another path, a query or a fragment
    EXPECT_EQ(encode_path("%2e%2e/x?y#z"), "%252e%252e/x%3Fy%23z");
    EXPECT_EQ(encode_path(std::string("a\0b\n", 4)), "a%00b%0A");
}

TEST(WebDavWire, FirstLine) {
    EXPECT_EQ(first_line("one\r\ntwo"), "one");
    EXPECT_EQ(first_line("one\ntwo"), "one");
    EXPECT_EQ(first_line("only"), "only");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("\nsecond"), "");
}

TEST(WebDavErrorTexts, BusyServer) {
    for (const char* busy : {"上传失败 (503 Service Unavailable): ", "HTTP 502", "504",
                             "Service Temporarily Unavailable", "nginx: Bad Gateway",
                             "Gateway Time-out", "Gateway Timeout"})
        EXPECT_TRUE(is_busy_error(busy)) << busy;
    for (const char* calm : {"上传失败 (500 Internal Server Error): ", "service unavailable",
                             "bad gateway", "认证失败，请检查用户名/密码", "50 3", ""})
        EXPECT_FALSE(is_busy_error(calm)) << calm;
}

TEST(WebDavErrorTexts, MoveFailureReasons) {
    const std::string exists = "目标已存在且服务器不支持 MOVE 覆盖（坚果云式 409 DuplicateName）";
    const std::string no_move = "服务器不支持 MOVE 方法";
    const std::string other = "MOVE 换名失败（服务器 500 等未分类原因）";
    struct Case {
        const char* text;
        const std::string& reason;
    };
    const Case cases[] = {
        {"MOVE a -> manifest.json 失败 (409 Conflict): ", exists},
        {"<error>DuplicateName</error>", exists},
        {"the resource existed", exists},
        // the first row wins when a text holds words of two rows
        {"409 Bad Request", exists},
        {"MOVE a -> manifest.json 失败 (405 Method Not Allowed): ", no_move},
        {"501 Not Implemented", no_move},
        {"502 Bad Gateway", no_move},
        {"400 Bad Request", no_move},
        {"MOVE a -> manifest.json 失败 (500 Internal Server Error): disk full", other},
        {"MOVE 失败: Couldn't connect to server", other},
    };
    for (const auto& c : cases) EXPECT_EQ(move_failure_reason(c.text), c.reason) << c.text;
}

}  // namespace
