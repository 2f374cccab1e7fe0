// The opener's scope checks against the scopes the permission set hands a
// call from the main window.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "shell/context.h"
#include "shell/plugin_opener.h"

using velmora::shell::path_in_scope;
using velmora::shell::url_in_scope;

namespace {

// Checks which URLs and paths the opener accepts under the scopes that the permission set grants
// the window "main". This helper looks the scopes up by command key; the tests pass them to the
// two matchers directly, or to the plugin's commands to see the refusal text. A failed lookup is
// reported and gives an empty list, which matches nothing.
std::vector<nlohmann::json> scopes(const char* key) {
    auto allowed = velmora::shell::window_permissions().check(key, "main");
    EXPECT_TRUE(allowed) << allowed.error();
    return allowed ? *allowed : std::vector<nlohmann::json>{};
}

}  // namespace

TEST(OpenerScope, UrlsFromTheMainWindow) {
    auto allow = scopes("plugin:opener|open_url");
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {"https://example.com/", true},
             {"https://example.com/docs/a/b?x=1#y", true},
             {"http://localhost:8080/a", true},
             {"mailto:someone@example.com", true},
             {"tel:+861234567", true},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"vl-app://localhost/index.html", false},
             {"ftp://example.com/file", false},
             {"", false},
         }) {
        EXPECT_EQ(url_in_scope(c.url, allow), c.allowed) << c.url;
    }
}

TEST(OpenerScope, AnyPathForOpenPath) {
    auto allow = scopes("plugin:opener|open_path");
    EXPECT_TRUE(path_in_scope("/home/user/notes/a.md", allow));
    EXPECT_TRUE(path_in_scope("/", allow));
    // Without a scope nothing is allowed.
    EXPECT_FALSE(path_in_scope("/home/user/a.md", {}));
    EXPECT_FALSE(url_in_scope("https://example.com/", {}));
}

TEST(OpenerCommands, RefusesAUrlOutsideTheScope) {
    test_support::FakeApp app;
    velmora::shell::OpenerPlugin plugin;
    auto allow = scopes("plugin:opener|open_url");
    // Both are URLs the table above marks as refused. Here the command itself must stop them, with
    // the exact text url_refusal() builds.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)"}) {
        auto r = test_support::call(app, plugin, "open_url", {{"url", url}}, allow);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), velmora::shell::url_refusal(url));
    }
    // The empty list at the end is the scope, so the path is refused whatever it is.
    auto path = test_support::call(app, plugin, "open_path", {{"path", "/tmp"}}, {});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), velmora::shell::path_refusal("/tmp"));
    // Only the failure is checked, not its text, for a path that does not exist.
    auto missing =
        test_support::call(app, plugin, "reveal_item_in_dir", {{"path", "/no/such/file/anywhere"}});
    ASSERT_FALSE(missing);
}
