// The WebDAV client and backend against the scripted fault server: each way
// a MOVE of the manifest can fail, busy servers during a batch, cut and
// stalled answers, and the exact requests sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fault_peer.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "test_support.h"
#include "vl_core/log.h"

namespace sync_transport_test {

using test_support::FaultPeer;
namespace {

using nlohmann::json;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::kBatchServerBusy;
using velmora::services::sync_v1::runtime;
using velmora::services::sync_v1::SyncManifestV1;
using velmora::services::sync_v1::WebDavBackend;
namespace http = velmora::services::http;
namespace webdav = velmora::services::webdav;
namespace manifest = velmora::services::sync_v1::manifest;

// Tail of the Warn line the backend writes when it gives up on a MOVE. Its absence shows that no
// fallback was announced, and it also picks those lines out of a longer log.
constexpr const char* kMoveWarn = "降级为直接 PUT manifest.json";
// These three texts are matched against the log up to the full-width colon that follows them, so
// they must agree with the backend's wording to the letter. A 409 gives this one, 405 and 501 give
// kReasonNoMove, and a 500 or no answer at all gives kReasonOther.
constexpr const char* kReasonExists =
    "目标已存在且服务器不支持 MOVE 覆盖（坚果云式 409 DuplicateName）";
constexpr const char* kReasonNoMove = "服务器不支持 MOVE 方法";
constexpr const char* kReasonOther = "MOVE 换名失败（服务器 500 等未分类原因）";

// Version and time are fixed, so two manifests differ in the device alone and a stored file can be
// compared byte for byte with the one expected.
SyncManifestV1 manifest_of(const std::string& device) {
    SyncManifestV1 m;
    m.app_version = "1.0.0";
    m.device = device;
    m.generated_at = "2026-03-01 08:30:00";
    return m;
}

// The exact bytes a write should leave in manifest.json. Tests compare whole files and body
// lengths with it, so write_manifest has to upload the Pretty form.
std::string pretty(const std::string& device) {
    return manifest::serialize_manifest(manifest_of(device), manifest::ManifestForm::Pretty);
}

// "PUT /manifest.json.tmp.*" for a request of the log: the random part of a
// temporary name is replaced by "*".
std::string request_line(const json& entry) {
    std::string target = entry["target"];
    // at + 5 keeps the five characters of ".tmp." and drops what follows:
    // "/manifest.json.tmp.3f9c" becomes "/manifest.json.tmp.*". A target without that marker is
    // returned unchanged.
    if (auto at = target.find(".tmp."); at != std::string::npos)
        target = target.substr(0, at + 5) + "*";
    return std::string(entry["method"]) + " " + target;
}

// The account is the root of the scripted server, so remote paths appear in its log just as the
// backend builds them, with a leading slash.
class WebDavFaults : public test_support::FaultPeerTest {
  protected:
    // A test may pass an HTTP client with settings of its own. CutAndStalledAnswers declares that
    // client before the backend using it, so it is destroyed after the backend.
    webdav::WebDavClient client(const http::HttpClient* http = nullptr) const {
        return webdav::WebDavClient(peer_->url(""), "u", "p", http);
    }
    WebDavBackend backend() const { return WebDavBackend(client()); }

    // The whole log since the last reset, in the server's order. A test interested in one step
    // either resets first or remembers the size and cuts off the lines before it.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& entry : peer_->log()) lines.push_back(request_line(entry));
        return lines;
    }
    // A new set of rules replaces the one before, which lets a loop script another status for the
    // same request in each round.
    void script(json rules) const { peer_->script(std::move(rules)); }

};

// What write_manifest does for each answer to its MOVE.
TEST_F(WebDavFaults, EachMoveFailureEndsAsItShould) {
    // A case fixes the result, the logged reason, the requests and the file left behind. The error
    // is compared as a prefix, so the 507 case can stop at the colon before the quoted body. The
    // default for stored is "new"; a case where the old manifest survives has to say so.
    struct Case {
        const char* name;
        json move;          // the answer to the MOVE
        json fallback_put;  // the answer to a PUT of manifest.json (null: the store's)
        bool succeeds;
        const char* reason;  // of the Warn line, null when there is none
        std::vector<std::string> sent;
        const char* error = "";
        const char* stored = "new";  // what manifest.json holds after
    };
    // The plain PUT goes to the real name, and the temporary file is deleted after it. The same
    // four requests are expected when that PUT fails: the clean-up does not depend on its success.
    const std::vector<std::string> with_fallback = {
        "PUT /manifest.json.tmp.*", "MOVE /manifest.json.tmp.*", "PUT /manifest.json",
        "DELETE /manifest.json.tmp.*"};
    // After a 401 or 403 there is no plain PUT to the real name, but the temporary file is still
    // cleaned up.
    const std::vector<std::string> refused = {
        "PUT /manifest.json.tmp.*", "MOVE /manifest.json.tmp.*", "DELETE /manifest.json.tmp.*"};
    // In "moved with 201" the server answers with the scripted status without moving anything. The
    // write counts as done because the backend trusts the answer, yet the file still reads "old".
    // "fallback fails" scripts both the MOVE and the plain PUT, and the error reported is that of
    // the PUT.
    const Case cases[] = {
        {"moved",
         {{"store", true}},
         nullptr,
         true,
         nullptr,
         {"PUT /manifest.json.tmp.*", "MOVE /manifest.json.tmp.*"}},
        {"moved with 201",
         {{"status", 201}},
         nullptr,
         true,
         nullptr,
         {"PUT /manifest.json.tmp.*", "MOVE /manifest.json.tmp.*"},
         "",
         "old"},
        {"conflict",
         {{"status", 409}, {"body", "<error>DuplicateName</error>\nsecond line"}},
         nullptr,
         true,
         kReasonExists,
         with_fallback},
        {"no MOVE", {{"status", 405}}, nullptr, true, kReasonNoMove, with_fallback},
        {"not implemented", {{"status", 501}}, nullptr, true, kReasonNoMove, with_fallback},
        {"server error",
         {{"status", 500}, {"body", "disk full"}},
         nullptr,
         true,
         kReasonOther,
         with_fallback},
        {"no answer", {{"stall", 0}}, nullptr, true, kReasonOther, with_fallback},
        {"forbidden",
         {{"status", 403}},
         nullptr,
         false,
         nullptr,
         refused,
         webdav::kAuthFailed,
         "old"},
        {"unauthorized",
         {{"status", 401}},
         nullptr,
         false,
         nullptr,
         refused,
         webdav::kAuthFailed,
         "old"},
        {"fallback fails",
         {{"status", 409}},
         {{"status", 507}},
         false,
         kReasonExists,
         with_fallback,
         "上传失败 (507 Insufficient Storage): ",
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The local variable hides the member function of the same name, so the call needs
        // "this->".
        auto backend = this->backend();
        // One answer is enough however often the request comes: the last answer of a rule is
        // repeated unless the rule has a "then". A MOVE that curl sends twice therefore fails both
        // times.
        json rules = json::array({{{"method", "MOVE"},
                                   {"path", "/manifest.json.tmp.*"},
                                   {"answers", json::array({c.move})}}});
        if (!c.fallback_put.is_null())
            rules.push_back({{"method", "PUT"},
                             {"path", "/manifest.json"},
                             {"answers", json::array({c.fallback_put})}});
        // The clean-up of the temporary file may fail: it never changes the answer.
        rules.push_back({{"method", "DELETE"},
                         {"path", "/manifest.json.tmp.*"},
                         {"answers", json::array({{{"status", 500}}})}});
        // The reset drops the rules of the previous case; otherwise the write of "old" would meet
        // them. The new rules come after that write, so they touch the second one alone.
        peer_->reset();
        ASSERT_TRUE(backend.write_manifest(manifest_of("old")).has_value());
        script(rules);
        auto before = requests().size();

        // Created after the first write, so the lines it holds belong to the write under test.
        test_support::LogCapture log;
        auto written = backend.write_manifest(manifest_of("new"));
        EXPECT_EQ(written.has_value(), c.succeeds) << (written ? "" : written.error().display());
        if (!written) {
            EXPECT_TRUE(written.error().display().starts_with(c.error))
                << written.error().display();
        }

        auto sent = requests();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        // curl sends a request once more when a reused connection closes
        // without an answer: the server may see that MOVE twice.
        sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
        EXPECT_EQ(sent, c.sent);
        // Checked for failed writes too: a refused MOVE or a failed fallback must leave the
        // earlier manifest intact.
        EXPECT_EQ(peer_->file("/manifest.json"), pretty(c.stored));
        if (c.reason) {
            EXPECT_TRUE(log.contains(fmt::format("[sync_v1] WebDAV MOVE 换名失败（{}：", c.reason)))
                << fmt::format("{}", fmt::join(log.messages(), "\n"));
        } else {
            EXPECT_FALSE(log.contains(kMoveWarn));
        }
    }
}

// The Warn line quotes the first line of the failure, and the class never
// comes from the random temporary name: over many writes some names hold
// "401", "403" or "409", and every one must still fall back alike.
TEST_F(WebDavFaults, TheTemporaryNameNeverDecidesTheClass) {
    script(
        json::array({{{"method", "MOVE"},
                      {"path", "/manifest.json.tmp.*"},
                      {"answers", json::array({{{"status", 500}, {"body", "first\nsecond"}}})}}}));
    auto backend = this->backend();
    test_support::LogCapture log;
    constexpr int kWrites = 150;
    for (int i = 0; i < kWrites; ++i) {
        // Each write carries its own device, "d0" to "d149", so the final comparison shows that
        // the last fallback PUT reached the store and not an earlier one.
        auto written = backend.write_manifest(manifest_of(fmt::format("d{}", i)));
        ASSERT_TRUE(written.has_value()) << i << ": " << written.error().display();
    }
    // The count must equal the number of writes: a single write put in another class, or logged
    // twice, breaks it.
    EXPECT_EQ(log.count(fmt::format("[sync_v1] WebDAV MOVE 换名失败（{}：MOVE ", kReasonOther)),
              static_cast<std::size_t>(kWrites));
    for (const auto& line : log.messages()) {
        if (line.find(kMoveWarn) != std::string::npos) {
            // The scripted body is "first\nsecond". The line has to close right after "first", so
            // the second line of the body never reaches the log.
            EXPECT_TRUE(line.ends_with("): first），降级为直接 PUT manifest.json")) << line;
        }
    }
    EXPECT_EQ(peer_->file("/manifest.json"), pretty(fmt::format("d{}", kWrites - 1)));
}

TEST_F(WebDavFaults, AFailedFirstPutIsTheAnswerAndNothingElseIsSent) {
    // The pattern matches the temporary name only. A PUT to manifest.json itself would succeed and
    // show up in the request list below.
    script(json::array({{{"method", "PUT"},
                         {"path", "/manifest.json.tmp.*"},
                         {"answers", json::array({{{"status", 507}, {"body", "full\nof it"}}})}}}));
    auto written = backend().write_manifest(manifest_of("new"));
    ASSERT_FALSE(written.has_value());
    // The returned error keeps the whole body with its line break, unlike the Warn line of a
    // failed MOVE, which quotes the first line.
    EXPECT_EQ(written.error().display(), "上传失败 (507 Insufficient Storage): full\nof it");
    EXPECT_EQ(requests(), std::vector<std::string>{"PUT /manifest.json.tmp.*"});
}

// The MOVE itself: the full Destination URL, Overwrite T, no body; every
// request carries the account's Authorization; uploads are octet-streams.
TEST_F(WebDavFaults, RequestsCarryWhatServersNeed) {
    ASSERT_TRUE(backend().write_manifest(manifest_of("x")).has_value());
    auto log = peer_->log();
    // Two requests exactly: log[0] is the PUT to the temporary name, log[1] the MOVE. The manifest
    // lies in the account's root, so no folder is created first.
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) EXPECT_EQ(entry["headers"]["Authorization"], "Basic dTpw");
    EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/octet-stream");
    EXPECT_EQ(log[0]["body_bytes"], pretty("x").size());
    // The request target of the MOVE is the temporary name; the real name appears in this header
    // alone, as an absolute URL.
    EXPECT_EQ(log[1]["headers"]["Destination"], peer_->url("/manifest.json"));
    // "T" lets the MOVE replace the manifest of an earlier write.
    EXPECT_EQ(log[1]["headers"]["Overwrite"], "T");
    EXPECT_EQ(log[1]["body_bytes"], 0);
    EXPECT_FALSE(log[1]["headers"].contains("Content-Type"));
}

TEST_F(WebDavFaults, BatchFolderPhase) {
    auto backend = this->backend();
    // An empty batch gives an empty result and sends nothing, which keeps it apart from an aborted
    // batch, whose result holds one error.
    EXPECT_TRUE(backend.put_notes_batch({}, 4).empty());
    EXPECT_TRUE(requests().empty());

    // One MKCOL per folder and level, each a collection URL, then the PUTs.
    std::vector<BatchItem> two = {{"notes/a.md", "a"}, {"notes/b.md", "b"}};
    auto results = backend.put_notes_batch(two, 4);
    ASSERT_EQ(results.size(), 2u);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "MKCOL /notes/");
    // The MKCOL has to come first, since the folder must exist before files go into it. The two
    // PUTs run side by side and may arrive in either order, so they alone are sorted.
    std::sort(sent.begin() + 1, sent.end());
    EXPECT_EQ(sent[1], "PUT /notes/a.md");
    EXPECT_EQ(sent[2], "PUT /notes/b.md");

    peer_->reset();
    results = backend.put_notes_batch(std::vector<BatchItem>{{"a.md", "a"}, {"b.md", "b"}}, 1);
    ASSERT_EQ(results.size(), 2u);
    // Files in the root need no MKCOL, and with a concurrency of 1 the PUTs keep the order of the
    // items, so nothing is sorted here.
    EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /a.md", "PUT /b.md"}));

    // mkcols is the number of tries before the batch gives up: a busy answer earns a second pass,
    // any other failure scripted here ends it after one.
    struct Case {
        const char* name;
        json answers;
        std::size_t mkcols;
        std::string error;
    };
    const Case cases[] = {
        {"busy twice", json::array({{{"status", 503}}}), 2, kBatchServerBusy},
        {"forbidden", json::array({{{"status", 403}}}), 1,
         std::string("远端目录创建失败，本次推送已中止：") + webdav::kAuthFailed},
        {"refused with a page", json::array({{{"status", 500}, {"body", "line one\nline two"}}}), 1,
         "远端目录创建失败，本次推送已中止：MKCOL x 失败 (500 Internal Server Error): line one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->reset();
        script(json::array({{{"method", "MKCOL"}, {"path", "*"}, {"answers", c.answers}}}));
        std::vector<BatchItem> items = {{"x/1.md", "1"}, {"x/2.md", "2"}, {"x/3.md", "3"}};
        auto aborted = backend.put_notes_batch(items, 4);
        // Three items but one result: a batch stopped in its folder phase returns a single error.
        // A caller must compare sizes before matching results to items.
        ASSERT_EQ(aborted.size(), 1u);
        ASSERT_FALSE(aborted[0].has_value());
        EXPECT_EQ(aborted[0].error().display(), c.error);
        // Comparing the whole list also proves that no PUT was sent after the folder failed. Three
        // files in x/ cost one MKCOL per pass, so "busy twice" expects two equal lines.
        EXPECT_EQ(requests(), std::vector<std::string>(c.mkcols, "MKCOL /x/"));
    }

    // A busy first pass and a good second one: the batch runs.
    peer_->reset();
    script(json::array({{{"method", "MKCOL"},
                         {"path", "*"},
                         {"answers", json::array({{{"status", 502}}})},
                         {"then", "store"}}}));
    // The single 502 is used up by the first pass and "then" lets the second reach the store, so
    // 502 counts as busy just like 503.
    results = backend.put_notes_batch(std::vector<BatchItem>{{"y/1.md", "1"}}, 4);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
    EXPECT_EQ(peer_->file("/y/1.md"), "1");
}

TEST_F(WebDavFaults, BatchUploadRetriesOnlyBusyAnswers) {
    auto backend = this->backend();
    script(json::array({
        {{"method", "PUT"},
         {"path", "/retry.md"},
         {"answers", json::array({{{"status", 503}}, {{"status", 503}}})},
         {"then", "store"}},
        {{"method", "PUT"},
         {"path", "/busy.md"},
         {"answers", json::array({{{"status", 503}, {"body", "try later"}}})}},
        {{"method", "PUT"}, {"path", "/auth.md"}, {"answers", json::array({{{"status", 401}}})}},
        {{"method", "PUT"}, {"path", "/gone.md"}, {"answers", json::array({{{"status", 409}}})}},
    }));
    // retry.md gets 503 twice and is stored on the third try. busy.md gets 503 each time and ends
    // with the error of its last try. The 401 and the 409 are final at once.
    std::vector<BatchItem> items = {
        {"retry.md", "r"}, {"busy.md", "b"}, {"auth.md", "a"}, {"gone.md", "g"}, {"fine.md", "f"}};
    auto results = backend.put_notes_batch(items, 2);
    ASSERT_EQ(results.size(), items.size());
    // Results follow the order of the items, although two uploads run at a time and a retried one
    // finishes later.
    EXPECT_TRUE(results[0].has_value()) << results[0].error().display();
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().display(), "上传失败 (503 Service Unavailable): try later");
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error().display(), webdav::kAuthFailed);
    ASSERT_FALSE(results[3].has_value());
    // A 409 means different things by method: for a PUT the folder is missing, for the MOVE of a
    // manifest the target already exists.
    EXPECT_EQ(results[3].error().display(), webdav::kUploadFolderMissing);
    EXPECT_TRUE(results[4].has_value());
    EXPECT_EQ(peer_->file("/retry.md"), "r");
    EXPECT_EQ(peer_->file("/fine.md"), "f");

    auto sent = requests();
    auto count = [&](const std::string& line) {
        return std::count(sent.begin(), sent.end(), line);
    };
    // Three PUTs are the limit for one file: the first try and two retries.
    EXPECT_EQ(count("PUT /retry.md"), 3);
    EXPECT_EQ(count("PUT /busy.md"), 3);
    EXPECT_EQ(count("PUT /auth.md"), 1);
    EXPECT_EQ(count("PUT /gone.md"), 1);
    EXPECT_EQ(count("PUT /fine.md"), 1);
}

// The batch never has more PUTs going than its concurrency (0 counts as 1).
TEST_F(WebDavFaults, BatchConcurrencyIsABound) {
    auto backend = this->backend();
    for (unsigned concurrency : {0u, 1u, 4u, 8u}) {
        SCOPED_TRACE(concurrency);
        peer_->reset();
        script(json::array({{{"method", "PUT"},
                             {"path", "*"},
                             {"answers", json::array({{{"store", true}, {"delay", 0.05}}})}}}));
        std::vector<BatchItem> items;
        // Sixteen files are twice the largest concurrency, and the delay keeps each PUT open for a
        // while, so a batch exceeding its bound would show in the server's count.
        for (int i = 0; i < 16; ++i)
            items.push_back({fmt::format("n{}.md", i), fmt::format("{}", i)});
        auto results = backend.put_notes_batch(items, concurrency);
        ASSERT_EQ(results.size(), items.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_TRUE(results[i].has_value()) << results[i].error().display();
            EXPECT_EQ(peer_->file(fmt::format("/n{}.md", i)), fmt::format("{}", i));
        }
        // For 0 the bound is max(0, 1) = 1, for 8 it is 8. How many PUTs really overlap depends on
        // timing, so the lower check asks for no more than one.
        EXPECT_LE(peer_->max_in_flight("PUT"), static_cast<int>(std::max(concurrency, 1u)));
        EXPECT_GE(peer_->max_in_flight("PUT"), 1);
    }
}

TEST_F(WebDavFaults, CutAndStalledAnswers) {
    // A body that breaks off: the read fails, no part is handed back.
    script(json::array({{{"method", "GET"},
                         {"path", "*"},
                         {"answers", json::array({{{"cut", 12}, {"length", 1000}}})}}}));
    auto backend = this->backend();
    // The answer announces 1000 bytes and breaks off after 12. The error speaks of reading the
    // response, not of the download, because the status had already arrived.
    auto manifest = backend.read_manifest();
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().display().starts_with("读取响应失败: "))
        << manifest.error().display();
    auto attachment = backend.get_attachment(std::string(64, 'a'));
    ASSERT_FALSE(attachment.has_value());
    EXPECT_TRUE(attachment.error().display().starts_with("读取响应失败: "));

    // A silent server fails within the read time-out (shortened here).
    http::ClientSettings settings;
    // The connect time-out stays that of the ordinary client; the read time-out of 1 second is far
    // below the stall of 20, so the client gives up before the server answers.
    settings.connect_timeout = std::chrono::seconds(15);
    settings.read_timeout = std::chrono::seconds(1);
    const http::HttpClient impatient(http::install_proxy_rule(settings));
    WebDavBackend slow(client(&impatient));
    const std::string timeout_hint = "连接或读取超时，请确认服务器在线、网络通畅";
    peer_->reset();
    script(json::array(
        {{{"method", "GET"},
          {"path", "/manifest.json"},
          {"answers", json::array({{{"stall", 20}}})}},
         {{"method", "GET"}, {"path", "/n.md"}, {"answers", json::array({{{"stall_body", 20}}})}},
         {{"method", "PUT"}, {"path", "*"}, {"answers", json::array({{{"stall", 20}}})}}}));
    auto stalled = slow.read_manifest();
    ASSERT_FALSE(stalled.has_value());
    // "stall" holds back the whole answer, so the request itself fails; "stall_body" below holds
    // back the body after the status, so reading it fails. Both end in the same time-out hint.
    EXPECT_TRUE(stalled.error().display().starts_with("下载失败: ")) << stalled.error().display();
    EXPECT_TRUE(stalled.error().display().ends_with(timeout_hint)) << stalled.error().display();
    auto half = slow.get_note("n.md");
    ASSERT_FALSE(half.has_value());
    EXPECT_TRUE(half.error().display().starts_with("读取响应失败: ")) << half.error().display();
    EXPECT_TRUE(half.error().display().ends_with(timeout_hint)) << half.error().display();
    auto put = slow.put_note("p.md", "x");
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(put.error().display().starts_with("上传失败: ")) << put.error().display();

    // The client every account uses keeps its time-outs.
    const auto& used = webdav::webdav_http_client().settings();
    // Durations compare across units: 15000 ms equals the 15 seconds set above. With no total
    // time-out, a large transfer may take as long as it needs while data keeps coming.
    EXPECT_EQ(used.connect_timeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(used.read_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(used.total_timeout.has_value());
    EXPECT_EQ(used.proxy, http::ProxyRule::Program);
}

TEST_F(WebDavFaults, SingleRequestAnswers) {
    auto client = this->client();
    // The client's calls return work that has yet to run; this hands it to the runtime and waits,
    // so the requests of this test go out one after another.
    auto run = [](auto work) { return runtime().block_on(std::move(work)); };
    struct Case {
        int status;
        std::string text;  // "" for success
    };
    // An empty text stands for success. 400 and 409 give the same advice about a missing folder,
    // with the number as the one difference.
    const Case tests[] = {
        {207, ""},
        {401, webdav::kAuthFailed},
        {403, webdav::kAuthFailed},
        {400,
         "云端文件夹不存在或路径无效（400）。请先登录 WebDAV "
         "服务端（如坚果云网页版），手动创建配置中填写的目录后重试"},
        {409,
         "云端文件夹不存在或路径无效（409）。请先登录 WebDAV "
         "服务端（如坚果云网页版），手动创建配置中填写的目录后重试"},
        {500, "连接失败，服务器返回 500 Internal Server Error"},
    };
    for (const auto& c : tests) {
        SCOPED_TRACE(c.status);
        script(json::array({{{"method", "PROPFIND"},
                             {"path", "*"},
                             {"answers", json::array({{{"status", c.status}}})}}}));
        auto tested = run(client.test_connection());
        EXPECT_EQ(tested.has_value(), c.text.empty());
        if (!tested) {
            EXPECT_EQ(tested.error().display(), c.text);
        }
    }

    struct Listing {
        int status;
        std::string text;
    };
    // A 404 counts as an empty listing: a store without the folder holds no attachments. A 403 to
    // a deep listing is told apart from a 401, because the server may refuse the depth and not the
    // account; the plain connection test treats both as failed authentication.
    const Listing listings[] = {{404, ""},
                                {401, webdav::kAuthFailed},
                                {403, webdav::kDepthRefused},
                                {500, "PROPFIND attachments 返回 500 Internal Server Error"}};
    for (const auto& c : listings) {
        SCOPED_TRACE(c.status);
        script(json::array({{{"method", "PROPFIND"},
                             {"path", "*"},
                             {"header", {{"Depth", "infinity"}}},
                             {"answers", json::array({{{"status", c.status}}})}}}));
        // The rule matches on the Depth header, so the scripted status comes back only if the
        // client really asks for "infinity".
        auto listed = run(client.list_hrefs("attachments", "infinity"));
        EXPECT_EQ(listed.has_value(), c.text.empty());
        if (listed) {
            EXPECT_TRUE(listed->empty());
        } else {
            EXPECT_EQ(listed.error().display(), c.text);
        }
    }

    peer_->reset();
    script(json::array({{{"method", "DELETE"},
                         {"path", "/bad.md"},
                         {"answers", json::array({{{"status", 500}}})}}}));
    // Deleting a file that is not there succeeds, so a delete can be repeated without harm.
    EXPECT_TRUE(run(client.remove("missing.md")).has_value());
    auto refused = run(client.remove("bad.md"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "删除失败 (500 Internal Server Error)");

    // A server without HEAD is asked with GET.
    peer_->reset();
    // Stored before the HEAD rule is set, so the GET probe finds one file present and the other
    // missing.
    ASSERT_TRUE(run(client.put_raw("there.bin", "x")).has_value());
    script(json::array(
        {{{"method", "HEAD"}, {"path", "*"}, {"answers", json::array({{{"status", 405}}})}}}));
    vl_core::log::Level before = vl_core::log::level();
    // The fallback from HEAD to GET is checked through its log line, so the level is lowered to
    // Debug while the probes run.
    vl_core::log::set_level(vl_core::log::Level::Debug);
    test_support::LogCapture log;
    auto there = run(client.exists("there.bin"));
    auto missing = run(client.exists("missing.bin"));
    // Restored before the assertions: a failed ASSERT leaves the test at once and would carry the
    // Debug level into the tests that follow.
    vl_core::log::set_level(before);
    ASSERT_TRUE(there.has_value() && missing.has_value());
    EXPECT_TRUE(*there);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(log.contains("[webdav] HEAD 不被支持（405），降级 GET 探测 there.bin"));
    auto sent = requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /there.bin"), 1);

    // Nobody listening: the transport texts carry the described error.
    webdav::WebDavClient closed("http://127.0.0.1:1/dav", "u", "p");
    // A loopback address may receive credentials over plain HTTP, so the request is really tried
    // and fails at the connection, not at the transport check.
    auto nobody = run(closed.test_connection());
    ASSERT_FALSE(nobody.has_value());
    EXPECT_TRUE(nobody.error().display().starts_with("网络错误: ")) << nobody.error().display();
    EXPECT_TRUE(
        nobody.error().display().ends_with("目标端口拒绝连接，请确认服务已开启、端口号正确"))
        << nobody.error().display();
}

}  // namespace
}  // namespace sync_transport_test
