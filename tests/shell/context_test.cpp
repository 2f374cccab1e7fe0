// The compiled-in configuration as the application context presents it.
#include "shell/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

namespace velmora::shell {
namespace {

// Checks the built-in AppContext field by field against literal values, so a change of
// configuration has to be made here as well. Each AppContext test builds its own context from
// app_context(test_ui_assets()), and no test depends on another. Identity, window and endpoint
// values are compared directly. The updater key is unpacked first, with base64_decode run on the
// whole key file and again on the key line inside it. The icon is judged by its pixels and the
// security policy by its exact text.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // Malformed Base64 gives an empty string, which the prefix and length assertions in
    // UpdaterSettings turn into a failure.
    if (n < 0) return {};
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the zero
    // bytes produced by '=' must be cut: "TQ==" gives n = 3, pad = 2 and one byte of output.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

TEST(AppContext, IdentityAndPackage) {
    AppContext ctx = app_context(test_ui_assets());
    EXPECT_EQ(ctx.product_name, "Velmora");
    EXPECT_EQ(ctx.main_binary_name, "Velmora");
    EXPECT_EQ(ctx.version, "3.5.3");
    EXPECT_EQ(ctx.identifier, "com.orvane.vl");
    EXPECT_EQ(ctx.package.name, "Velmora");
    EXPECT_EQ(ctx.package.version, "3.5.3");
    EXPECT_EQ(ctx.package.description, "本地Velmora桌面应用 - 全文搜索、双向链接、知识图谱");
    EXPECT_EQ(ctx.package.library_name, "velmora");
    EXPECT_EQ(ctx.package.authors, std::vector<std::string>{"Orvane"});
    EXPECT_EQ(ctx.dev_url, "http://localhost:1421/");
    EXPECT_EQ(ctx.asset_scope,
              (std::vector<std::string>{"$APPDATA/**", "$DATA/com.orvane.vl-dev/**"}));
    // This line and the next compare addresses, not contents: the context must point at the very
    // objects these functions return, so both have to return the same object at every call.
    EXPECT_EQ(ctx.assets, &test_ui_assets());
    EXPECT_EQ(ctx.permissions, &window_permissions());
}

TEST(AppContext, MainWindowOpensHiddenCentredUndecorated) {
    AppContext ctx = app_context(test_ui_assets());
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmora");
    EXPECT_EQ(w.width, 1524);
    EXPECT_EQ(w.height, 830);
    EXPECT_EQ(w.min_width, 1080);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_FALSE(w.zoom_hotkeys_enabled);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
    EXPECT_TRUE(w.focus);
    EXPECT_TRUE(w.shadow);
}

TEST(AppContext, UpdaterSettings) {
    AppContext ctx = app_context(test_ui_assets());
    EXPECT_EQ(ctx.updater_endpoints,
              (std::vector<std::string>{
                  "https://velmora-updates.oss-cn-hangzhou.aliyuncs.com/velmora/update.json",
                  "https://gitee.com/orvane/velmora-release/raw/master/update.json",
                  "https://raw.githubusercontent.com/orvane/velmora-release/main/update.json"}));

    // The key is a whole minisign public-key file in Base64: the comment line
    // names the key id that the key line carries (little-endian) before the key.
    ASSERT_TRUE(ctx.updater_pubkey);
    // 152 characters are 38 groups of four, so n is 114; one '=' leaves 113 bytes: 39 of comment
    // prefix, 16 of key id, a newline, 56 of key line and a newline.
    ASSERT_EQ(ctx.updater_pubkey->size(), 152u);
    std::string file = base64_decode(*ctx.updater_pubkey);
    const std::string comment = "untrusted comment: minisign public key ";
    ASSERT_TRUE(file.starts_with(comment)) << file;
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string key_id_hex = file.substr(comment.size(), newline - comment.size());
    ASSERT_EQ(key_id_hex.size(), 16u);
    std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
    // Algorithm tag, key id and Ed25519 key; the length must hold before the loop below reads
    // key[2] to key[9].
    ASSERT_EQ(key.size(), 2u + 8u + 32u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id_from_key;
    for (int i = 7; i >= 0; --i) {
        char hex[3];
        // Without the cast a byte of 0x80 or more could be sign-extended where char is signed,
        // print as eight digits and be cut to "FF" by the three-byte buffer.
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[2 + i]));
        id_from_key += hex;
    }
    EXPECT_EQ(id_from_key, key_id_hex);
}

TEST(AppContext, DefaultIconIsAnOpaqueEmblemOnATransparentGround) {
    AppContext ctx = app_context(test_ui_assets());
    static_assert(sizeof(ctx.icon_rgba) == 4096);
    // Rows of 32 pixels, four bytes each, alpha last: pixel (16, 16) has its alpha at (16 * 32 +
    // 16) * 4 + 3 = 2115.
    auto alpha = [&](int x, int y) { return ctx.icon_rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(4, 28), 255);
    std::set<std::uint32_t> colours;
    for (int i = 0; i < 32 * 32; ++i) {
        std::uint32_t c = 0;
        // Packs the four bytes into one number, first byte highest, so 10 20 30 FF becomes
        // 0x102030FF and pixels differing only in alpha count as different colours.
        for (int k = 0; k < 4; ++k) c = c << 8 | ctx.icon_rgba[i * 4 + k];
        colours.insert(c);
    }
    EXPECT_GT(colours.size(), 8u);  // drawn, not a flat square
}

TEST(ContentSecurityPolicy, ConfiguredText) {
    std::string_view csp = csp_policy();
    EXPECT_EQ(csp, app_context(test_ui_assets()).csp);
    EXPECT_EQ(csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' asset: http://asset.localhost https://fonts.gstatic.com data: blob:; "
              "media-src 'self' asset: http://asset.localhost blob:; "
              "connect-src 'self' http://localhost:* https://*; font-src 'self' data:; "
              "frame-src 'self' asset: http://asset.localhost https://player.bilibili.com "
              "https://*.bilibili.com https://www.youtube.com https://www.youtube-nocookie.com "
              "https://v.qq.com https://*.qq.com https://player.youku.com https://*.youku.com "
              "https://player.vimeo.com https://*.vimeo.com https://player.twitch.tv "
              "https://*.twitch.tv https://www.dailymotion.com https://*.dailymotion.com");
}

}  // namespace
}  // namespace velmora::shell
