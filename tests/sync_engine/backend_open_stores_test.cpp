// Opening a backend row by its kind in the run frame: what each kind's
// configuration opens (a pull of a WebDAV folder and of an S3 bucket reaches
// the store), and the failures of opening and of the first request, each
// recorded as the run's outcome.
#include <gtest/gtest.h>

#include "database/sync_v1.h"
#include "pull_fixture.h"
#include "services/sync_v1/backend_open.h"
#include "services/sync_v1/backend_s3.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/run.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
namespace sv = services::sync_v1;
namespace db_sync = database::sync_v1;

class OpenBackendStores : public StorePullTest {};

// The row is sealed in the database; the frame unseals it and opens the
// store, and a note written there arrives.
TEST_P(OpenBackendStores, TheFrameOpensTheRowsStore) {
    StoreWriter w;
    w.add_note(entry("n1", "Remote", 1), "body");
    ASSERT_TRUE(w.write(store()).has_value());
    auto opened = sv::open_backend_by_id(device.env(), 1);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->kind(), db_sync::kind_text(root.kind));

    auto outcome = sv::run_pull(device.env(), 1, false, sv::pull::pull);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 1u);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                        test_support::uid("n1")),
              "body");
}

// A wrong secret is no failure of opening (no request is made then); the
// first request of the pull fails with the store's text, which becomes the
// row's outcome.
// (moto does not check signatures, a folder has no secret: WebDAV only.)
class WrongSecret : public StorePullTest {};

TEST_P(WrongSecret, FailsTheFirstRequestWithTheStoresText) {
    auto wrong = root;
    wrong.config["password"] = "wrong";
    use_store(device, wrong);
    auto outcome = sv::run_pull(device.env(), 1, false, sv::pull::pull);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), services::webdav::kAuthFailed);
    EXPECT_EQ(device.value<std::string>("SELECT last_error FROM sync_backends WHERE id = 1"),
              "pull 失败: " + outcome.error());
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenBackendStores,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone,
                                                     test_support::StoreKind::Moto}),
                         test_support::store_param_name);
INSTANTIATE_TEST_SUITE_P(Stores, WrongSecret,
                         test_support::store_params({test_support::StoreKind::Rclone}),
                         test_support::store_param_name);

// What opening refuses, before any request and before the routine runs.
TEST(OpenBackend, RefusalsOfOpeningAreTheRunsOutcome) {
    Device device;
    struct Case {
        db_sync::BackendKind kind;
        nlohmann::json config;
        std::string error;
    };
    const nlohmann::json s3 = {{"endpoint", "http://127.0.0.1:9"},
                               {"bucket", "b"},
                               {"accessKey", "a"},
                               {"secretKey", "s"}};
    auto with = [](nlohmann::json config, const char* key, const char* value) {
        config[key] = value;
        return config;
    };
    const std::vector<Case> cases = {
        {db_sync::BackendKind::S3, with(s3, "endpoint", "ftp://127.0.0.1/"),
         "S3 bucket 初始化失败: "},
        {db_sync::BackendKind::S3, with(s3, "endpoint", "not a url"), "S3 endpoint 无效: "},
        {db_sync::BackendKind::Lan,
         {{"hosts", nlohmann::json::array({" ", "", 7})},
          {"port", 47321},
          {"fp", "ab"},
          {"token", "t"}},
         "配对信息里没有电脑地址，请在电脑端重新生成二维码后再扫"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        use_store(device, {c.kind, c.config});
        auto outcome = sv::run_pull(device.env(), 1, false,
                                    [](const sv::PullContext&) -> Result<SyncPullResult> {
                                        ADD_FAILURE() << "routine called";
                                        return SyncPullResult{};
                                    });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
        EXPECT_EQ(device.value<std::string>("SELECT last_error FROM sync_backends WHERE id = 1"),
                  "pull 失败: " + outcome.error());
    }
}

// The settings of each kind reach its transport: the S3 bucket URL, region
// and prefix rules, the WebDAV folder URL.
TEST(OpenBackend, EachKindGetsItsSettings) {
    db_sync::S3Config s3{.endpoint = "http://127.0.0.1:9000/",
                         .region = "",
                         .bucket = "b",
                         .access_key = "a",
                         .secret_key = "s",
                         .prefix = "/one/two/"};
    auto opened = sv::backend::open_backend(s3);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const auto* bucket = dynamic_cast<const sv::S3Backend*>(opened->get());
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->bucket_base_url(), "http://127.0.0.1:9000/b/");
    EXPECT_EQ(bucket->region(), "us-east-1");
    EXPECT_EQ(bucket->prefix(), "one/two");

    s3.endpoint = "http://127.0.0.1:9000/path";
    s3.region = "auto";
    opened = sv::backend::open_backend(s3);
    ASSERT_TRUE(opened.has_value());
    bucket = dynamic_cast<const sv::S3Backend*>(opened->get());
    EXPECT_EQ(bucket->bucket_base_url(), "http://127.0.0.1:9000/b/");
    EXPECT_EQ(bucket->region(), "auto");

    auto dav = sv::backend::open_backend(
        db_sync::WebdavConfig{.url = "http://127.0.0.1:9/dav/", .username = "u", .password = "p"});
    ASSERT_TRUE(dav.has_value());
    const auto* folder = dynamic_cast<const sv::WebDavBackend*>(dav->get());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->client().base_url(), "http://127.0.0.1:9/dav");
}

}  // namespace
