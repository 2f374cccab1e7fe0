// Which window may call which shell or plugin command, and the opener's scopes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/context.h"
#include "shell/permission_data.h"

namespace velmora::shell {
namespace {

// Checks the permission tables from both ends: what window_permissions().check() answers for a
// command key and a window label, and what permission_data() holds behind it. A successful check
// carries the list of scope entries for that command, a refused one carries an error text;
// allowed() keeps just the yes or no. The opener tests pass the returned list on to scope_allows
// with a field name and a value. The last two tests take the pattern matcher and the file parser
// on their own, with handwritten input.
bool allowed(std::string_view key, std::string_view label) {
    return window_permissions().check(key, label).has_value();
}

struct Case {
    const char* key;
    const char* label;
    bool allowed;
};

TEST(WindowPermissions, GrantsByWindow) {
    // The expected values follow from the window groups asserted in GroupSizes. "main" is in group
    // 1 alone, "emergency-42" in groups 1 and 2, "push-popup-7" in group 3 alone. So unminimize,
    // refused to main but allowed to the other two, must be granted to groups 2 and 3 and not to
    // group 1.
    const Case cases[] = {
        {"plugin:store|set", "main", true},
        {"plugin:store|set", "quick-add", true},
        {"plugin:store|set", "popout-note-12", true},
        {"plugin:store|set", "popout-mindmap-3", true},
        {"plugin:store|set", "push-popup-1", false},
        {"plugin:window|set_size", "push-popup-1", true},
        {"plugin:window|center", "push-popup-1", true},
        {"plugin:window|set_size", "main", false},
        {"plugin:window|center", "main", false},
        {"plugin:window|center", "emergency-9", false},
        // An urgent-task window holds groups 1 and 2.
        {"plugin:window|unminimize", "emergency-42", true},
        {"plugin:dialog|message", "emergency-42", true},
        {"plugin:window|unminimize", "main", false},
        {"plugin:window|unminimize", "push-popup-7", true},
        {"plugin:dialog|message", "push-popup-7", false},
        {"plugin:window|start_dragging", "main", true},
        {"plugin:window|start_dragging", "push-popup-7", true},
        {"plugin:window|maximize", "push-popup-7", false},
        {"plugin:app|version", "main", true},
        {"plugin:app|version", "push-popup-1", true},
        {"plugin:app|version", "emergency-1", true},
        {"plugin:event|listen", "push-popup-1", true},
        // Labels match whole: "*" is any run, the empty one included.
        {"plugin:store|set", "popout-note-", true},
        {"plugin:store|set", "main-2", false},
        {"plugin:store|set", "xmain", false},
        {"plugin:window|set_size", "my-push-popup-1", false},
        // Not granted to any window.
        {"plugin:clipboard-manager|read_image", "main", false},
        {"plugin:clipboard-manager|write_html", "main", false},
        {"plugin:clipboard-manager|clear", "main", false},
        {"plugin:app|app_hide", "main", false},
        {"plugin:app|app_show", "main", false},
        {"plugin:app|set_app_theme", "main", false},
        {"plugin:window|create", "main", false},
        {"plugin:window|set_position", "main", false},
        {"plugin:webview|create_webview_window", "main", false},
        {"plugin:nonexistent|x", "main", false},
        {"plugin:store", "main", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allowed(c.key, c.label), c.allowed) << c.key << " on " << c.label;
}

TEST(WindowPermissions, RefusalText) {
    auto refused = window_permissions().check("plugin:store|set", "push-popup-1");
    // ASSERT rather than EXPECT, because the next line reads error(), which has a meaning only
    // after a refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "plugin:store|set not allowed on window push-popup-1");
    // A command that no window holds is refused in the same words as one granted to other windows.
    auto unknown = window_permissions().check("plugin:global-shortcut|register", "main");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "plugin:global-shortcut|register not allowed on window main");
}

TEST(WindowPermissions, GlobalShortcutsAreNativeOnly) {
    for (const char* command :
         {"register", "register_all", "unregister", "unregister_all", "is_registered"})
        for (const char* label : {"main", "quick-add", "emergency-1", "push-popup-1"})
            EXPECT_FALSE(allowed(std::string("plugin:global-shortcut|") + command, label))
                << command << " on " << label;
    // The loop above tries 20 pairs of command and label; this one covers the remaining labels
    // too, since a key without a grant cannot be allowed through a group.
    for (const std::string& key : window_permissions().granted_keys())
        EXPECT_FALSE(key.starts_with("plugin:global-shortcut|")) << key;
}

TEST(WindowPermissions, SplashHoldsNothingButAppCommandsAreOpen) {
    // Being refused every granted key means that the splash label matches no window pattern that
    // carries a grant.
    for (const std::string& key : window_permissions().granted_keys())
        EXPECT_FALSE(allowed(key, "migration-splash")) << key;
    // A key without the "plugin:" prefix passes for these labels, even one that belongs to no
    // group, and brings no scopes. An unknown plugin key is refused instead, as
    // "plugin:nonexistent|x" shows in GrantsByWindow.
    for (const char* label : {"migration-splash", "push-popup-1", "main", "anything"}) {
        auto r = window_permissions().check("create_note", label);
        ASSERT_TRUE(r) << label;
        EXPECT_TRUE(r->empty());
    }
}

TEST(WindowPermissions, GroupSizes) {
    const PermissionData& data = permission_data();
    std::map<int, std::set<std::string>> by_group;
    // Collects keys in a set per group, so a key with several grants to the same group, say with
    // different scopes, counts once.
    for (const auto& [key, grants] : data.grants)
        for (const PermissionGrant& g : grants) by_group[g.group].insert(key);
    EXPECT_EQ(by_group[1].size(), 152u);
    EXPECT_EQ(by_group[2].size(), 115u);
    EXPECT_EQ(by_group[3].size(), 118u);
    // The groups overlap: 152 + 115 + 118 is 385, but there are 155 distinct keys. The three
    // outside group 1 agree with set_size, center and unminimize, which GrantsByWindow expects
    // main to be refused. Adding or removing a grant means updating these counts.
    EXPECT_EQ(window_permissions().granted_keys().size(), 155u);
    EXPECT_EQ(data.groups.at(1), (std::vector<std::string>{"main", "quick-add", "popout-note-*",
                                                           "popout-mindmap-*", "emergency-*"}));
    EXPECT_EQ(data.groups.at(2), std::vector<std::string>{"emergency-*"});
    EXPECT_EQ(data.groups.at(3), std::vector<std::string>{"push-popup-*"});
}

TEST(OpenerScopes, OpenUrl) {
    auto main = window_permissions().check("plugin:opener|open_url", "main");
    ASSERT_TRUE(main);
    const std::pair<const char*, bool> urls[] = {
        {"https://example.com/a/b?c=d#e", true},
        {"http://127.0.0.1:8080/", true},
        {"https://", true},
        {"mailto:someone@example.com", true},
        {"tel:+86-10-1234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vl-asset://localhost/x", false},
        {"ftp://example.com/", false},
        {"xhttps://example.com", false},
        {"", false},
    };
    for (auto [url, ok] : urls) EXPECT_EQ(scope_allows(*main, "url", url), ok) << url;
    // No grant for a push pop-up, and a file URL is refused from every window.
    EXPECT_FALSE(allowed("plugin:opener|open_url", "push-popup-1"));
    // The labels reach the command through different patterns of group 1, and "emergency-2" is in
    // group 2 as well; belonging to a second group must not let file URLs through.
    for (const char* label : {"main", "quick-add", "emergency-2", "popout-note-1"}) {
        auto r = window_permissions().check("plugin:opener|open_url", label);
        ASSERT_TRUE(r) << label;
        EXPECT_FALSE(scope_allows(*r, "url", "file:///home/u/notes.db")) << label;
        EXPECT_TRUE(scope_allows(*r, "url", "https://example.com/")) << label;
    }
}

TEST(OpenerScopes, OpenPathAndReveal) {
    auto open_path = window_permissions().check("plugin:opener|open_path", "main");
    ASSERT_TRUE(open_path);
    EXPECT_TRUE(scope_allows(*open_path, "path", "/home/u/Documents/a b/报告.pdf"));
    // The field name has to match whole: a "path" entry does not answer for "path-ish".
    EXPECT_FALSE(scope_allows(*open_path, "path-ish", "/x"));
    EXPECT_FALSE(allowed("plugin:opener|open_path", "push-popup-1"));

    auto reveal = window_permissions().check("plugin:opener|reveal_item_in_dir", "main");
    ASSERT_TRUE(reveal);
    EXPECT_FALSE(scope_allows(*reveal, "path", "/home/u/x"));  // no command scope of its own
    // The check succeeds and returns four entries, yet none of them admits the path above, so a
    // granted command does not by itself allow every argument.
    EXPECT_EQ(reveal->size(), 4u);                             // the plugin's global scope

    auto store = window_permissions().check("plugin:store|set", "main");
    ASSERT_TRUE(store);
    // An empty list here goes with a granted command; refusal is told by the missing value, not by
    // an empty list.
    EXPECT_TRUE(store->empty());
}

TEST(ScopePatterns, Matching) {
    struct P {
        const char* pattern;
        const char* value;
        bool is_path;
        bool match;
    };
    const P cases[] = {
        {"$APPDATA/**", "$APPDATA/images/a/b.png", true, true},
        {"$APPDATA/**", "$APPDATA/", true, true},
        {"$APPDATA/**", "$APPDATAX/a", true, false},
        {"/data/*", "/data/a.png", true, true},
        {"/data/*", "/data/a/b.png", true, false},
        {"/data/*.png", "/data/a.png", true, true},
        {"/data/*.png", "/data/a.jpg", true, false},
        {"/data/**/x", "/data/a/b/x", true, true},
        {"**", "/anything/at/all", true, true},
        {"**", "", true, true},
        {"/a", "/a/", true, false},
        {"https://*", "https://a.example/b/c", false, true},
        {"https://*", "http://a.example/", false, false},
        {"http://**", "http://x/y", false, true},
        {"mailto:*", "mailto:", false, true},
        {"a*b*c", "aXbYbZc", false, true},
        {"a*b*c", "aXbYbZ", false, false},
        {"***", "a/b", true, true},
    };
    for (const P& c : cases)
        EXPECT_EQ(scope_pattern_matches(c.pattern, c.value, c.is_path), c.match)
            << c.pattern << " vs " << c.value;
    // Many stars against a long value stay fast (no backtracking blow-up).
    std::string long_value(20000, 'a');
    // The value holds no "b", so the last literal can never match; a matcher that went back to
    // retry every earlier star would try a huge number of splits before giving up.
    EXPECT_FALSE(scope_pattern_matches("*a*a*a*a*a*a*a*a*a*a*b", long_value, false));
}

TEST(PermissionFile, RejectsWhatTheCheckerCouldNotHonour) {
    // Each row pairs a permission text with a piece of the message expected for it. Among the
    // refused texts are a context other than "local", a grant naming a group or command scope that
    // is not defined, and a scope with a deny entry.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"groups":{"1":["main"]},"context":"remote","commandScopes":{},"globalScopes":{},"grants":[]})",
         "local"},
        {R"({"groups":{"1":["main"]},"context":"local","commandScopes":{},"globalScopes":{},
            "grants":[{"plugin":"store","groups":[2],"commands":["set"]}]})",
         "unknown group 2"},
        {R"({"groups":{"1":["main"]},"context":"local","commandScopes":{},"globalScopes":{},
            "grants":[{"plugin":"opener","groups":[1],"commands":["open_url"],"scope":3}]})",
         "unknown command scope 3"},
        {R"({"groups":{"1":["main"]},"context":"local","commandScopes":{},
            "globalScopes":{"opener":{"allow":[],"deny":[{"url":"file:*"}]}},"grants":[]})",
         "denied"},
        {R"({"groups":{"1":[""]},"context":"local","commandScopes":{},"globalScopes":{},"grants":[]})",
         "empty window pattern"},
        {R"({"groups":{"one":["main"]},"context":"local","commandScopes":{},"globalScopes":{},"grants":[]})",
         ""},
        {"not json", ""},
    };
    for (auto [text, needle] : bad) {
        auto parsed = parse_permissions(text);
        // Stops at the first text that is wrongly accepted, since error() below can be read only
        // after a failed parse.
        ASSERT_FALSE(parsed) << text;
        // Searches anywhere in the message, so the wording around the expected piece may change
        // freely.
        EXPECT_NE(parsed.error().find(needle), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace velmora::shell
