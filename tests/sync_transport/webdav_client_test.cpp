// The WebDAV client's own rules that need no server: the account URL and
// credentials it keeps, request URLs, and the refusal to send credentials
// in the clear to a host outside the local network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/client.h"

namespace {

using velmora::services::sync_v1::runtime;
using velmora::services::sync_v1::WebDavBackend;
using velmora::services::webdav::kPlainHttpCredentials;
using velmora::services::webdav::WebDavClient;

TEST(WebDavClient, AccountUrlCredentialsAndRequestUrls) {
    WebDavClient client("https://dav.example.com/dav///", "u", "p");
    EXPECT_EQ(client.base_url(), "https://dav.example.com/dav");
    EXPECT_EQ(client.authorization(), "Basic dTpw");
    EXPECT_EQ(client.join_url("notes/a b.md"), "https://dav.example.com/dav/notes/a%20b.md");
    EXPECT_EQ(client.join_url("/x"), "https://dav.example.com/dav//x");
    EXPECT_EQ(WebDavClient("https://h/d", "", "").authorization(), "Basic Og==");
    // split at the first ":" by the server: a colon in the password stays
    EXPECT_EQ(WebDavClient("https://h/d", "用户", "密码:1").authorization(),
              "Basic 55So5oi3OuWvhueggTox");
}

TEST(WebDavClient, CredentialsGoInTheClearOnlyOnTheLocalNetwork) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://dav.example.com/dav", true},
        {"HTTPS://dav.example.com/dav", true},
        {"http://127.0.0.1:8080/dav", true},
        {"http://192.168.1.10/dav", true},
        {"http://[::1]:8080/dav", true},
        {"http://[fd00::1]/dav", true},
        {"http://nas/dav", true},
        {"http://nas.local./dav", true},
        {"http://box.home.arpa/dav", true},
        {"http://sync.example.test/dav", false},
        {"HTTP://sync.example.test/dav", false},
        {"http://203.0.113.7/dav", false},
        {"http://172.32.0.1/dav", false},
        {"http://who@203.0.113.7:80/dav", false},
    };
    for (const auto& c : cases) {
        auto checked = WebDavClient(c.url, "u", "p").check_transport();
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error().display(), kPlainHttpCredentials);
        }
    }
    // Without credentials there is nothing to give away.
    EXPECT_TRUE(WebDavClient("http://sync.example.test/dav", "", "").check_transport().has_value());
}

TEST(WebDavClient, EveryOperationRefusesBeforeAnyRequest) {
    // The name has no address: any request would fail with a look-up error
    // rather than the refusal.
    WebDavBackend backend(WebDavClient("http://sync.example.test/dav", "u", "p"));
    for (auto result :
         {backend.test_connection(), backend.put_note("a.md", "x"), backend.delete_note("a.md"),
          backend.put_attachment(std::string(64, 'a'), "x")}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), kPlainHttpCredentials);
    }
    auto read = backend.read_manifest();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), kPlainHttpCredentials);
    auto root = backend.list_root_files();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().display(), kPlainHttpCredentials);
    auto batch = backend.put_notes_batch(
        std::vector<velmora::services::sync_v1::BatchItem>{{"n/a.md", "a"}, {"b.md", "b"}}, 2);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].error().display(),
              fmt::format("远端目录创建失败，本次推送已中止：{}", kPlainHttpCredentials));
}

}  // namespace
