// The S3 request signer against botocore: the same presigned URL, byte for
// byte, at a frozen time, for each method, for keys with blanks, non-ASCII
// letters, reserved characters and prefixes, for listing queries, and for
// several regions and endpoints. botocore runs beside the test
// (tests/peers/botocore_presign.py), so the expected URLs are made afresh on
// every run.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "services/s3/presign.h"
#include "util/child_process.h"

namespace s3 = velmora::services::s3;
using velmora::util::ChildProcess;

namespace {

// Fills a request whose time is fixed, as the signature depends on it; the default shows up as
// 20240305T070809Z in a URL. The result only points to the credentials and to the query
// parameters, so both must live until presign_url has returned.
s3::PresignInput input(const char* method, const std::string& url, const char* region,
                       const s3::Credentials& credentials, std::int64_t unix_time = 1709622489,
                       std::span<const s3::QueryParam> query = {}) {
    s3::PresignInput in;
    in.method = method;
    in.url = url;
    in.query = query;
    in.region = region;
    in.credentials = &credentials;
    in.now = std::chrono::system_clock::from_time_t(unix_time);
    return in;
}

// Two answers for one case. `signer` is the finished URL signed by botocore; `client` is what its
// client builds by itself from endpoint, bucket and key, so it also checks the URL the test put
// together.
struct Botocore {
    std::string signer;
    std::string client;  // empty when the case names no object
};

// botocore's answers for a list of cases, one JSON line each.
std::vector<Botocore> ask_botocore(const std::vector<nlohmann::json>& cases) {
    // The option -u turns off Python's output buffering. Without it, an answer could stay in the
    // child's buffer while the test waits for it, until the deadline passes.
    auto child = ChildProcess::start(
        "/usr/bin/env", {"python3", "-u", VELMORA_TEST_PEERS_DIR "/botocore_presign.py"}, ".",
        ChildProcess::ErrorOutput::WithOutput);
    if (!child) {
        ADD_FAILURE() << "python3 did not start: " << child.error();
        return {};
    }
    // One deadline for the start and all cases together, not 60 seconds for each.
    auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(60);
    std::string line;
    // The child says "ready" once it can answer. Anything else in the first line is shown in the
    // failure, and the empty list returned here makes the caller stop.
    if (child->read_line(line, 1 << 16, deadline) != ChildProcess::IoStatus::Ok ||
        line != "ready") {
        ADD_FAILURE()
            << "botocore is needed for this test (scripts/install-deps.sh checks for it): " << line;
        return {};
    }
    std::vector<Botocore> answers;
    for (const auto& c : cases) {
        // dump() without an indent writes no line breaks and escapes those inside strings, so each
        // case is exactly one line. Requests and answers alternate, which keeps answer i with case
        // i.
        EXPECT_EQ(child->write_all(c.dump() + "\n", deadline), ChildProcess::IoStatus::Ok);
        if (child->read_line(line, 1 << 16, deadline) != ChildProcess::IoStatus::Ok) {
            ADD_FAILURE() << "no answer from botocore for " << c.dump() << ": " << line;
            return {};
        }
        // With `false` a broken line gives a discarded value instead of an exception. That value
        // is not an object, so the next check catches it and the raw line is reported.
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (!answer.is_object() || !answer.contains("signer")) {
            ADD_FAILURE() << "botocore answered: " << line;
            return {};
        }
        // A client answer that is no string, as for a listing, becomes the empty string.
        answers.push_back(
            {answer["signer"].get<std::string>(),
             answer["client"].is_string() ? answer["client"].get<std::string>() : ""});
    }
    // Closing the input tells the child that no more cases follow; only then does it make sense to
    // wait for its end.
    child->close_input();
    child->finish(std::chrono::seconds(5));
    return answers;
}

struct Case {
    const char* method;
    const char* endpoint;  // without the bucket
    const char* bucket;
    const char* key;  // the object key; nullptr for a listing of the bucket
    std::vector<s3::QueryParam> query;
    const char* region;
    const char* access_key;
    const char* secret_key;
    std::int64_t unix_time;
};

TEST(S3Presign, UrlsEqualBotocoresAtAFrozenTime) {
    // The rows cover what signers tend to disagree on: default ports written out (80, 443), an
    // upper-case host, reserved characters, and "a//b/./c/../d", whose empty and dotted segments
    // must not be tidied away since S3 keys are plain strings. The times touch the edge of a day:
    // 946684799 is one second before midnight UTC, 1709251200 is midnight.
    const std::vector<Case> cases = {
        {"PUT",
         "http://127.0.0.1:9000",
         "vlb",
         "manifest.json",
         {},
         "us-east-1",
         "AKIDEXAMPLE",
         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         1709622489},
        {"GET",
         "http://127.0.0.1:9000",
         "vlb",
         "team/vault/notes/周报 2024.md",
         {},
         "auto",
         "AKID",
         "secret+with/slash=",
         1709622489},
        {"HEAD",
         "https://s3.example.com",
         "my-bucket",
         "team/attachments/ab/cd/abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
         {},
         "eu-central-1",
         "AKIAXYZ",
         "s",
         946684799},
        {"DELETE",
         "https://s3.example.com:8443",
         "b.dots",
         "a b/c+d&e=f?g#h%i~j_k.l-m",
         {},
         "cn-north-1",
         "K",
         "S",
         1709251200},
        {"PUT",
         "http://minio.lan:80",
         "vlb",
         "__vl_sync_probe__.txt",
         {},
         "us-east-1",
         "minio",
         "minio123",
         4102444800},
        {"GET",
         "https://S3.Example.COM:443",
         "vlb",
         "ünïcödé/日本語/😀.md",
         {},
         "ap-southeast-2",
         "AKID",
         "secret",
         1709622489},
        {"PUT",
         "http://127.0.0.1:9000",
         "vlb",
         "a//b/./c/../d",
         {},
         "us-east-1",
         "AKID",
         "x",
         1709622489},
        {"GET",
         "http://127.0.0.1:9000",
         "vlb",
         nullptr,
         {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", "attachments/"}},
         "us-east-1",
         "AKID",
         "x",
         1709622489},
        {"GET",
         "https://s3.example.com",
         "vlb",
         nullptr,
         {{"list-type", "2"},
          {"encoding-type", "url"},
          {"prefix", "团队/vault/attachments/"},
          {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=+x"}},
         "auto",
         "AKID",
         "x",
         1709622489},
        {"GET",
         "http://127.0.0.1:9000",
         "vlb",
         nullptr,
         {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", ""}},
         "us-west-2",
         "AKID",
         "x",
         1709622489},
    };

    std::vector<nlohmann::json> requests;
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        std::string url = std::string(c.endpoint) + "/" + c.bucket + "/";
        // The key is encoded here, once, and the signer gets a finished URL. A listing has no key
        // and signs the bucket URL with its closing slash.
        if (c.key != nullptr) url += s3::encode_key_path(c.key);
        s3::Credentials credentials{c.access_key, c.secret_key};
        auto signed_url =
            s3::presign_url(input(c.method, url, c.region, credentials, c.unix_time, c.query));
        ASSERT_TRUE(signed_url) << signed_url.error();
        ours.push_back(*signed_url);

        // An array of name and value pairs, because a JSON object would sort the names and lose
        // the order in which they were given.
        nlohmann::json params = nlohmann::json::array();
        for (const auto& p : c.query) params.push_back({p.name, p.value});
        nlohmann::json request = {{"method", c.method},         {"url", url},
                                  {"params", params},           {"region", c.region},
                                  {"access_key", c.access_key}, {"secret_key", c.secret_key},
                                  {"time", c.unix_time}};
        // Only object cases carry these three fields; they are what botocore's client needs to
        // build the URL on its own.
        if (c.key != nullptr) {
            request["endpoint"] = c.endpoint;
            request["bucket"] = c.bucket;
            request["key"] = c.key;
        }
        requests.push_back(request);
    }

    auto expected = ask_botocore(requests);
    // Stops the test when ask_botocore gave up with an empty list; the loop below would otherwise
    // read past its end.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(requests[i].dump());
        EXPECT_EQ(ours[i], expected[i].signer);
        if (cases[i].key != nullptr) {
            // The client's own URL for the object (its key encoding, path
            // style, host and port handling) is the same URL.
            EXPECT_EQ(ours[i], expected[i].client);
        }
    }
}

TEST(S3Presign, CarriesTheFixedParametersAndNoOthers) {
    s3::Credentials credentials{"AKID", "secret"};
    // The %20 of the path must come out as %20. Encoding the path again would turn it into %2520
    // and name another object.
    auto url =
        s3::presign_url(input("GET", "http://127.0.0.1:9000/vlb/a%20b", "auto", credentials));
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(
        "http://127.0.0.1:9000/vlb/a%20b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
        "AKID%2F20240305%2Fauto%2Fs3%2Faws4_request&X-Amz-Date=20240305T070809Z&X-Amz-Expires=300&"
        "X-Amz-SignedHeaders=host&X-Amz-Signature="))
        << *url;
    // The signature is the last parameter and has no equals sign in it, so the text after the last
    // '=' is the whole of it: 64 hex digits for the 32 bytes of SHA-256.
    EXPECT_EQ(url->size() - url->rfind('=') - 1, 64u);
}

TEST(S3Presign, RefusesUrlsItCannotSign) {
    s3::Credentials credentials{"AKID", "secret"};
    // In turn: no http scheme, another scheme, no host, a user and password, a query, a fragment.
    // Query parameters have to come in through PresignInput, where they are encoded and signed
    // with the rest.
    for (const char* url :
         {"127.0.0.1:9000/vlb/a", "ftp://host/vlb/a", "http:///vlb/a", "http://user:pw@host/vlb/a",
          "http://host/vlb/a?x=1", "http://host/vlb/a#f"}) {
        auto signed_url = s3::presign_url(input("GET", url, "auto", credentials));
        EXPECT_FALSE(signed_url) << url;
    }
}

TEST(S3Presign, KeyPathEncodingKeepsOnlyUnreservedAndSlash) {
    EXPECT_EQ(s3::encode_key_path("a b/c~d_e.f-g"), "a%20b/c~d_e.f-g");
    // Seventeen characters, each turned into three. The percent sign is among them, so a key that
    // contains "%20" is kept as those three characters and not read as a blank.
    EXPECT_EQ(s3::encode_key_path("+&=?#%:@!*'()[],;"),
              "%2B%26%3D%3F%23%25%3A%40%21%2A%27%28%29%5B%5D%2C%3B");
    // Encoding goes byte by byte over the UTF-8 form: two characters of three bytes each give six
    // escapes.
    EXPECT_EQ(s3::encode_key_path("笔记"), "%E7%AC%94%E8%AE%B0");
    // With `false` the slash is encoded too, the form seen in queries such as
    // prefix=attachments%2F; in a path it has to stay.
    EXPECT_EQ(s3::uri_encode("a/b", false), "a%2Fb");
}

}  // namespace
