// The S3 backend beyond the shared contract: how settings become the bucket
// URL and keys, the listing rules, the answers it refuses, and the faults
// of a store that cuts or stalls. moto serves as the real store; the
// scripted endpoint (tests/peers/s3_script_peer.py) gives the answers moto
// never gives, and cuts connections on their way to moto.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "missing_peer.h"
#include "s3_peers.h"
#include "services/http/client.h"
#include "services/sync_v1/backend_s3.h"
#include "test_support.h"

namespace sync_transport_test {
namespace {

namespace http = velmora::services::http;
using velmora::services::sync_v1::attachment_remote_path;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::S3Backend;
using velmora::services::sync_v1::S3Config;
using velmora::services::sync_v1::S3Timeouts;

// The same character 64 times, the length the backend demands of an attachment hash. Callers pass
// a lower-case hex digit: hash_of('a') is accepted and stored below attachments/aa/aa/, while 64
// times 'A' is refused in BadPathsAndHashesSendNothing.
std::string hash_of(char c) {
    return std::string(64, c);
}

// Gives "(success)" for a result that holds a value, because error() may only be read from a
// failed one. A comparison with an expected error text then fails with a readable message when the
// call succeeds against expectation.
std::string error_of(const auto& result) {
    return result ? std::string("(success)") : result.error().display();
}

// Works on its own copy, so the caller's list keeps the order in which the store sent it.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A prefix no other test of this program uses.
std::string unique_prefix(const std::string& name) {
    // The tests on moto share the bucket "vlb", so objects of one test would show up in the
    // listing of another without this number. Two calls with "list" give, for example,
    // "backend/list-0" and "backend/list-1". The counter is shared by all names and starts again
    // with the program.
    static std::atomic<int> next{0};
    return "backend/" + name + "-" + std::to_string(next++);
}

TEST(S3Open, BuildsTheBucketUrlFromTheEndpoint) {
    struct Case {
        const char* endpoint;
        const char* bucket;
        const char* base;  // the bucket base URL, or the start of the error text
    };
    // Trailing slashes are dropped first, then the bucket takes the place of the last path
    // segment: "/a/b/" becomes "/a/b" and then "/a/vlb/", and "/s3" becomes "/vlb/". The host is
    // lower-cased and the port kept. Two error texts tell the stages apart: an endpoint that is no
    // usable URL by itself, and one that fails once the bucket is joined to it.
    const Case cases[] = {
        {"http://127.0.0.1:9000", "vlb", "http://127.0.0.1:9000/vlb/"},
        {"http://127.0.0.1:9000///", "vlb", "http://127.0.0.1:9000/vlb/"},
        {"https://s3.example.com/s3", "vlb", "https://s3.example.com/vlb/"},
        {"https://s3.example.com/a/b/", "vlb", "https://s3.example.com/a/vlb/"},
        {"HTTPS://S3.Example.COM:8443", "vlb", "https://s3.example.com:8443/vlb/"},
        {"http://[::1]:9000", "vlb", "http://[::1]:9000/vlb/"},
        {"", "vlb", "S3 endpoint 无效: "},
        {"s3.example.com", "vlb", "S3 endpoint 无效: "},
        {"http://", "vlb", "S3 endpoint 无效: "},
        {"ftp://s3.example.com", "vlb", "S3 bucket 初始化失败: unsupported Url scheme"},
        {"http://user:pw@s3.example.com", "vlb", "S3 bucket 初始化失败: "},
        {"http://s3.example.com", "a?b", "S3 bucket 初始化失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " + " + c.bucket);
        S3Config config;
        config.endpoint = c.endpoint;
        config.bucket = c.bucket;
        auto backend = S3Backend::open(config);
        // The expected text itself says which kind of row this is: a URL cannot begin with "S3 "
        // and each error text does. For errors only the beginning is compared, so a row may leave
        // out the detail that follows.
        if (std::string_view(c.base).starts_with("S3 ")) {
            ASSERT_FALSE(backend);
            EXPECT_TRUE(backend.error().display().starts_with(c.base)) << backend.error().display();
        } else {
            ASSERT_TRUE(backend) << backend.error().display();
            EXPECT_EQ((*backend)->bucket_base_url(), c.base);
        }
    }
}

TEST(S3Open, RegionPrefixAndKeys) {
    S3Config config;
    config.endpoint = "http://127.0.0.1:9000";
    config.bucket = "vlb";
    // An empty region becomes "us-east-1". The slashes around the prefix are cut, so the key below
    // has no leading slash and just one slash before "manifest.json"; a store would take a key
    // with an extra slash for another object.
    config.region = "";
    config.prefix = "/team/vault/";
    auto backend = S3Backend::open(config);
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->region(), "us-east-1");
    EXPECT_EQ((*backend)->prefix(), "team/vault");
    EXPECT_EQ((*backend)->object_key("manifest.json"), "team/vault/manifest.json");
    EXPECT_EQ((*backend)->kind(), "s3");

    // A region that is set stays as it is, even one that is no real region name such as "auto". An
    // empty prefix must add no slash, or the key would become "/manifest.json".
    config.region = "auto";
    config.prefix = "";
    backend = S3Backend::open(config);
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->region(), "auto");
    EXPECT_EQ((*backend)->object_key("manifest.json"), "manifest.json");
    // 4 + 60 characters make the 64 of a hash. The first two pairs differ, so the test sees which
    // pair names which folder level, ab then cd; hash_of could not show that, as its pairs are
    // equal.
    const std::string h = "abcd" + std::string(60, '0');
    EXPECT_EQ((*backend)->object_key(attachment_remote_path(h)), "attachments/ab/cd/" + h);
}

TEST(S3Open, RootFilesNeedNoStoreAndEverythingElseFailsWithoutOne) {
    // A port nothing listens on.
    auto backend = open_s3("http://127.0.0.1:9", "vlb", "");
    ASSERT_TRUE(backend);
    // The answer has two layers, a result around an optional. Here the result succeeds although
    // the port refuses connections, and the optional is empty, which callers must tell apart from
    // a failure.
    auto root_files = backend->list_root_files();
    ASSERT_TRUE(root_files);
    EXPECT_FALSE(root_files->has_value());

    // Everything else needs it, and says so without the signed query.
    const std::string refused = error_of(backend->put_note("a.md", "a"));
    EXPECT_TRUE(refused.starts_with("S3 网络错误: ")) << refused;
    EXPECT_NE(refused.find("目标端口拒绝连接"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("X-Amz-"), std::string::npos) << refused;
    // Listing has its own error prefix, "S3 list ", so a failed listing can be told from a failed
    // object request.
    const std::string listing = error_of(backend->list_attachments());
    EXPECT_TRUE(listing.starts_with("S3 list 网络错误: ")) << listing;
}

// Tests against moto, which all work in the bucket "vlb" and keep apart by the prefix they pass to
// backend().
class S3OnMoto : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        const auto* moto = moto_server(why);
        // A skip in SetUp also keeps the test body from running, so no test goes on with an empty
        // endpoint_.
        if (moto == nullptr) GTEST_SKIP() << why;
        endpoint_ = endpoint_of(*moto);
    }
    std::unique_ptr<S3Backend> backend(const std::string& prefix) {
        auto b = open_s3(endpoint_, "vlb", prefix);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns one.
        EXPECT_TRUE(b);
        return b;
    }
    std::string endpoint_;
};

// Writes through a backend with a prefix and reads through one without, giving the full key.
// Reading through the same backend would prove little, since a wrong prefix would be wrong in the
// same way on both sides.
TEST_F(S3OnMoto, PrefixedKeysLandBelowThePrefix) {
    const std::string base = unique_prefix("keys");
    auto prefixed = backend("/" + base + "/team/vault/");
    auto root = backend("");
    ASSERT_TRUE(prefixed->write_manifest({}));
    ASSERT_TRUE(prefixed->put_attachment(hash_of('a'), "bytes"));

    auto manifest = root->get_note(base + "/team/vault/manifest.json");
    ASSERT_TRUE(manifest) << error_of(manifest);
    ASSERT_TRUE(manifest->has_value());
    EXPECT_TRUE((*manifest)->starts_with("{\n  \"")) << **manifest;  // two-space indent
    auto attachment = root->get_note(base + "/team/vault/attachments/aa/aa/" + hash_of('a'));
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->value_or(""), "bytes");
}

TEST_F(S3OnMoto, BatchGoesOnAfterAFailedPair) {
    auto b = backend(unique_prefix("batch"));
    // An empty batch gives an empty list, not an error.
    EXPECT_TRUE(b->put_notes_batch({}, 4).empty());

    // The middle path is refused by the path check. The items around it show that a failure
    // neither stops the batch nor shifts the results, which stay at the index of their item.
    const std::vector<BatchItem> items = {
        {"a.md", "first"}, {"../outside.md", "refused"}, {"c/d.md", "third"}};
    // The second argument may be larger than the number of items, here 8 for 3.
    auto results = b->put_notes_batch(items, 8);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().display(), "笔记路径「../outside.md」不可用：路径含非法段");
    EXPECT_TRUE(results[2]);
    auto third = b->get_note("c/d.md");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->value_or(""), "third");
}

TEST_F(S3OnMoto, ListingTakesTheLastPieceOfEachKey) {
    auto b = backend(unique_prefix("list"));
    // A prefix with no objects lists as a success with no names, so callers need no special case
    // for a new store.
    auto empty = b->list_attachments();
    ASSERT_TRUE(empty) << error_of(empty);
    EXPECT_TRUE(empty->empty());

    // Five objects go in and three names come out. _gc_marks.json lies below attachments/ but is
    // left out by name. Of the other keys only the part after the last slash counts:
    // "attachments/_/_/ab" gives "ab", whatever the folders are called, and "attachments/ab/cd/a
    // b" keeps its blank.
    ASSERT_TRUE(b->put_note("attachments/_gc_marks.json", "{}"));
    ASSERT_TRUE(b->put_note("attachments/_/_/ab", "short form"));
    ASSERT_TRUE(b->put_note("attachments/ab/cd/a b", "blank in the key"));
    ASSERT_TRUE(b->put_attachment(hash_of('e'), "e"));
    ASSERT_TRUE(b->put_note("elsewhere/ffff", "not an attachment"));
    auto names = b->list_attachments();
    ASSERT_TRUE(names) << error_of(names);
    // Sorted, because this test is about which names come back and not their order. "a b" comes
    // before "ab", as a blank sorts before a letter.
    EXPECT_EQ(sorted(*names), (std::vector<std::string>{"a b", "ab", hash_of('e')}));
}

// The scripted endpoint, its record of requests, and backends on it.
class S3OnScript : public ::testing::Test {
  protected:
    // One peer process serves all tests of this fixture, so its record still holds the requests of
    // earlier tests. The DELETE empties it; without that, the exact counts and fixed indexes in
    // the tests would be wrong.
    void SetUp() override {
        std::string why;
        const auto* peer = script_server(why);
        if (peer == nullptr) VL_PEER_MISSING(why);
        endpoint_ = endpoint_of(*peer);
        http::HttpRequest forget;
        forget.method = "DELETE";
        forget.url = endpoint_ + "/__requests";
        ASSERT_TRUE(http::shared_http_client().block(forget));
    }

    // The bucket name picks what the peer plays: "pages" lists over several pages, "refuse"
    // answers with error codes, "stall" does not answer in time, and "vlb" is passed on to moto.
    std::unique_ptr<S3Backend> backend(const std::string& bucket, const std::string& prefix = "p",
                                       const S3Timeouts& timeouts = {}) {
        auto b = open_s3(endpoint_, bucket, prefix, timeouts);
        EXPECT_TRUE(b);
        return b;
    }

    // The record as a JSON array in order of arrival, with method, path, query and headers for
    // each request. Reading it adds no entry of its own: RefusedRequestsNameKeyAndStatus reads it
    // twice and counts 4, then 5. If it cannot be read, the test is marked as failed and the array
    // is empty, so check the size before indexing.
    nlohmann::json requests() {
        http::HttpRequest get;
        get.url = endpoint_ + "/__requests";
        auto answer = http::shared_http_client().block(get);
        EXPECT_TRUE(answer);
        return answer ? nlohmann::json::parse(answer->body) : nlohmann::json::array();
    }

    std::string endpoint_;
};

TEST_F(S3OnScript, ListingFollowsTokensOverThreePages) {
    auto names = backend("pages", "")->list_attachments();
    ASSERT_TRUE(names) << error_of(names);
    // Compared unsorted: the names must come in the order of the pages and, within a page, in the
    // order sent.
    EXPECT_EQ(*names, (std::vector<std::string>{"one", "two", "three", "four", "five"}));

    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    // The first request carries no token. The others carry the token of the page before,
    // percent-encoded: "page+2/==" goes out as page%2B2%2F%3D%3D and "page 3" as page%203. A bare
    // plus could be read as a blank and would ask for a page that does not exist.
    const char* tokens[] = {nullptr, "page%2B2%2F%3D%3D", "page%203"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(seen[i].dump());
        EXPECT_EQ(seen[i]["method"], "GET");
        EXPECT_EQ(seen[i]["path"], "/pages/");
        std::string query = seen[i]["query"];
        // Order matters in this string: listing parameters first, then the token if there is one,
        // then the signing parameters. It stops after the access key because the date that follows
        // in the credential changes from run to run.
        std::string expected_start = "list-type=2&encoding-type=url&prefix=attachments%2F";
        if (tokens[i] != nullptr) expected_start += std::string("&continuation-token=") + tokens[i];
        expected_start += "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDTEST%2F";
        EXPECT_TRUE(query.starts_with(expected_start)) << query;
        EXPECT_NE(query.find("&X-Amz-Expires=300&X-Amz-SignedHeaders=host&X-Amz-Signature="),
                  std::string::npos);
        EXPECT_EQ(query.find("max-keys"), std::string::npos);
        // With a delimiter, S3 would fold the keys below ab/cd/ into common prefixes, and the
        // attachments there would be missing from the listing.
        EXPECT_EQ(query.find("delimiter"), std::string::npos);
        // The signature travels in the query, so a header with a second one must not be sent.
        EXPECT_FALSE(seen[i]["headers"].contains("authorization"));
    }
}

TEST_F(S3OnScript, ListingRulesAndRefusedPages) {
    auto names = backend("keys", "")->list_attachments();
    ASSERT_TRUE(names) << error_of(names);
    // "a b" shows a decoded key. "bad%FF" stays as sent, since the byte FF cannot occur in UTF-8
    // and decoding it would give a broken string.
    EXPECT_EQ(*names, (std::vector<std::string>{"ab", "abcd", "a b", "bad%FF"}));

    struct Case {
        const char* bucket;
        const char* error;
    };
    // The first three are pages that arrive but are refused; the last two are HTTP errors,
    // reported by status alone. "loop" matters most: following a token that was already used would
    // ask for the same pages without end.
    const Case cases[] = {
        {"nons", "S3 list 解析失败: unexpected root element ListBucketResult"},
        {"foreign",
         "S3 list 解析失败: unexpected root element ListBucketResult in namespace "
         "http://doc.s3.amazonaws.com/2006-03-01/"},
        {"loop", "S3 list 解析失败: NextContinuationToken repeats an earlier token"},
        {"refuse", "S3 list 失败 (500 Internal Server Error)"},
        {"nosuchbucket", "S3 list 失败 (404 Not Found)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        auto listed = backend(c.bucket)->list_attachments();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), c.error);
    }
}

TEST_F(S3OnScript, RefusedRequestsNameKeyAndStatus) {
    auto b = backend("refuse", "team");
    // 200 characters of the 5000-character body; the first 2000 are "拒".
    const std::string quoted = [] {
        // The character takes three bytes in UTF-8, so it has to be appended as a string, and the
        // 200 quoted characters are 600 bytes. A cut counted in bytes would give another length
        // and could split a character.
        std::string s;
        for (int i = 0; i < 200; ++i) s += "拒";
        return s;
    }();
    // The four methods report differently: PUT adds the start of the answer's body, GET and DELETE
    // give key and status, and HEAD gives only the number.
    EXPECT_EQ(error_of(b->put_note("x.md", "text")),
              "S3 PUT 失败 team/x.md (403 Forbidden): " + quoted);
    EXPECT_EQ(error_of(b->get_note("x.md")), "S3 GET 失败 team/x.md (500 Internal Server Error)");
    EXPECT_EQ(error_of(b->delete_note("x.md")), "S3 DELETE 失败 team/x.md (403 Forbidden)");
    EXPECT_EQ(error_of(b->has_attachment(hash_of('1'))), "S3 HEAD 失败 (403)");

    // Four calls, four requests: none of the refusals was tried again, not even the 500 that GET
    // received.
    ASSERT_TRUE(requests().size() == 4u);
    EXPECT_EQ(error_of(b->test_connection()),
              "S3 写入测试失败: S3 PUT 失败 team/__vl_sync_probe__.txt (403 Forbidden): " + quoted);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 5u);  // the probe's PUT, and no DELETE after it
    EXPECT_EQ(seen[4]["method"], "PUT");
    EXPECT_EQ(seen[4]["path"], "/refuse/team/__vl_sync_probe__.txt");
    EXPECT_EQ(seen[4]["headers"]["content-type"], "text/plain");

    // A refusal whose body is cut off quotes nothing.
    EXPECT_EQ(error_of(backend("cutanswer", "team")->put_note("x.md", "text")),
              "S3 PUT 失败 team/x.md (403 Forbidden): ");
}

TEST_F(S3OnScript, BadPathsAndHashesSendNothing) {
    auto b = backend("refuse");
    const std::string bad_hash = "附件 hash 格式不对";
    EXPECT_EQ(error_of(b->get_note("../manifest.json")),
              "笔记路径「../manifest.json」不可用：路径含非法段");
    EXPECT_EQ(error_of(b->put_note("/etc/x", "t")), "笔记路径「/etc/x」不可用：不允许绝对路径");
    EXPECT_EQ(error_of(b->delete_note("a//b")), "笔记路径「a//b」不可用：路径含非法段");
    EXPECT_EQ(error_of(b->put_note("", "t")), "笔记路径「」不可用：路径为空或过长");
    // Three ways to be no hash: 63 characters, upper-case letters, and a path. The last has 6 + 58
    // = 64 characters, so a check of the length alone would let it through and the key would climb
    // out of its folder.
    EXPECT_EQ(error_of(b->put_attachment(std::string(63, 'a'), "x")), bad_hash);
    EXPECT_EQ(error_of(b->get_attachment(std::string(64, 'A'))), bad_hash);
    EXPECT_EQ(error_of(b->has_attachment("../../" + std::string(58, 'a'))), bad_hash);
    // The empty record is the real point: each refusal above came before a request was sent. The
    // bucket "refuse" answers with errors of its own, so the texts also show that the answers did
    // not come from the store.
    EXPECT_TRUE(requests().empty());
}

TEST_F(S3OnScript, StalledStoreFailsOnTheReadTimeOut) {
    S3Timeouts quick;
    // One second keeps the test short; the other time-outs keep their defaults.
    quick.read = std::chrono::seconds(1);
    auto failed = backend("stall", "p", quick)->put_note("x.md", "text");
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_TRUE(text.starts_with("S3 网络错误: ")) << text;
    EXPECT_NE(text.find("连接或读取超时"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Amz-"), std::string::npos) << text;
}

TEST_F(S3OnScript, CutConnectionsFailAndLeaveThePreviousObject) {
    std::string why;
    const auto* moto = moto_server(why);
    if (moto == nullptr) GTEST_SKIP() << why;
    const std::string prefix = unique_prefix("cut");
    // Two ways to the same bucket and prefix. What is done through `cutting` is prepared and
    // checked through `direct`, so the cuts cannot disturb the check itself. The object names
    // decide what is cut: cut-upload.md, cut-download.md, and relayed.md not at all.
    auto direct = open_s3(endpoint_of(*moto), "vlb", prefix);
    auto cutting = backend("vlb", prefix);

    // Through the cutting endpoint an ordinary request reaches moto.
    ASSERT_TRUE(cutting->put_note("relayed.md", "via the relay"));
    EXPECT_EQ(direct->get_note("relayed.md")->value_or(""), "via the relay");

    // The old text has to be there first, or a half-written object could not be told from one that
    // was kept.
    ASSERT_TRUE(direct->put_note("cut-upload.md", "previous"));
    auto upload = cutting->put_note("cut-upload.md", std::string(4 << 20, 'n'));
    ASSERT_FALSE(upload);
    EXPECT_TRUE(upload.error().display().starts_with("S3 网络错误: ")) << upload.error().display();
    EXPECT_EQ(upload.error().display().find("X-Amz-"), std::string::npos);
    EXPECT_EQ(direct->get_note("cut-upload.md")->value_or(""), "previous");

    // 1 MiB is stored whole, then cut on its way back. The error must differ from the upload's, as
    // here an answer had begun to arrive, and get_note must fail instead of returning the part it
    // received as the note.
    ASSERT_TRUE(direct->put_note("cut-download.md", std::string(1 << 20, 'd')));
    auto download = cutting->get_note("cut-download.md");
    ASSERT_FALSE(download);
    EXPECT_TRUE(download.error().display().starts_with("S3 读取响应失败: "))
        << download.error().display();
    EXPECT_EQ(download.error().display().find("X-Amz-"), std::string::npos);
}

TEST_F(S3OnScript, ConnectionTestLogsItsPrefix) {
    std::string why;
    const auto* moto = moto_server(why);
    if (moto == nullptr) GTEST_SKIP() << why;
    // Has to exist before test_connection runs, or the line it logs would be missed.
    test_support::LogCapture log;
    const std::string prefix = unique_prefix("probe");
    // Goes through the scripted endpoint and not straight to moto, since only the former keeps a
    // record of the requests; moto still does the storing.
    auto b = backend("vlb", prefix);
    auto tested = b->test_connection();
    ASSERT_TRUE(tested) << error_of(tested);
    EXPECT_TRUE(log.contains("[s3] connection test OK (prefix=" + prefix + ")"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "PUT");
    EXPECT_EQ(seen[1]["method"], "DELETE");
    EXPECT_EQ(seen[1]["path"], "/vlb/" + prefix + "/__vl_sync_probe__.txt");
    // The probe is gone again.
    auto probe = open_s3(endpoint_of(*moto), "vlb", prefix)->get_note("__vl_sync_probe__.txt");
    ASSERT_TRUE(probe);
    // A missing object is a success with no value, not an error.
    EXPECT_FALSE(probe->has_value());
}

TEST(S3OnS3rver, AListingInAnotherNamespaceIsRefused) {
    std::string why;
    const auto* s3rver = s3rver_server(why);
    if (s3rver == nullptr) GTEST_SKIP() << why;
    auto b = open_s3(endpoint_of(*s3rver), "vlb", "p", {}, "S3RVER", "S3RVER");
    ASSERT_TRUE(b);
    // Its object requests work with our URLs; only its listing differs.
    ASSERT_TRUE(b->put_attachment(hash_of('b'), "bytes"))
        << error_of(b->put_attachment(hash_of('b'), "bytes"));
    EXPECT_EQ(b->get_attachment(hash_of('b'))->value_or(""), "bytes");
    // The same store has just taken and returned an object, so this failure comes from the
    // namespace of the listing alone. It is the case "foreign" of the scripted endpoint, met in a
    // real server.
    auto listed = b->list_attachments();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(),
              "S3 list 解析失败: unexpected root element ListBucketResult in namespace "
              "http://doc.s3.amazonaws.com/2006-03-01/");
}

}  // namespace
}  // namespace sync_transport_test
