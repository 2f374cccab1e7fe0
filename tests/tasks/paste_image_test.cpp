// load_paste_image through the dispatcher: local image files with their
// checks in order and the 50 MiB boundary, and image addresses served by a
// real HTTP server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "crypto/crypto.h"
#include "peer_process.h"
#include "state_fixture.h"

namespace {

using test_support::PeerProcess;

// Expected values come from the program's own encoder, so these tests check which bytes are
// delivered and not the encoding itself. The span only views the caller's bytes.
std::string base64_of(std::string_view bytes) {
    return velmora::crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A file of `size` bytes without writing them: a hole after a PNG signature.
void sparse_file(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The helper returns void because the ASSERT macros need that. A failure here ends only the
    // helper, and the calling test runs on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\x89PNG", 4), 4);
    // Extending the file with ftruncate makes the rest read as zero bytes, which the test at the
    // size limit relies on.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

class PasteImage : public test_support::StateCommandTest {
  protected:
    nlohmann::json source(const std::string& s) { return {{"source", s}}; }
};

TEST_F(PasteImage, EachLocalImageKindWithItsNameAndMime) {
    struct Case {
        const char* name;
        const char* mime;
    };
    const Case cases[] = {
        {"photo.PNG", "image/png"}, {"a.jpg", "image/jpeg"},   {"b.JPEG", "image/jpeg"},
        {"c.gif", "image/gif"},     {"d.webp", "image/webp"},  {"e.Bmp", "image/bmp"},
        {"f.avif", "image/avif"},   {"g.ico", "image/x-icon"}, {"截图 1.png", "image/png"},
    };
    for (const auto& c : cases) {
        // The NUL and the 0xFF byte show that content is treated as binary. The explicit length 2
        // is needed, since a string built from the bare literal would stop at the NUL.
        std::string content = std::string("bytes of ") + c.name + std::string("\0\xff", 2);
        std::string path = dir_.file(c.name);
        test_support::write_file(path, content);
        auto out = ok("load_paste_image", source(path));
        // Comparing the dumped text and not the parsed values also fixes the order of the keys:
        // file_name, mime, base64. The upper-case extensions show that case does not matter, while
        // the name is returned as it was written.
        EXPECT_EQ(out.dump(),
                  nlohmann::ordered_json(
                      {{"file_name", c.name}, {"mime", c.mime}, {"base64", base64_of(content)}})
                      .dump())
            << c.name;
    }
    test_support::write_file(dir_.file("empty.png"), "");
    EXPECT_EQ(ok("load_paste_image", source(dir_.file("empty.png")))["base64"], "");

    // A name that is not UTF-8 is handed over under a stand-in.
    std::string odd = dir_.file("\xff\xfe.png");
    test_support::write_file(odd, "x");
    EXPECT_EQ(ok("load_paste_image", source(odd))["file_name"], "image.png");
}

TEST_F(PasteImage, LocalChecksInTheirOrder) {
    test_support::write_file(dir_.file("drawing.svg"), "<svg/>");
    // A directory with an image extension passes both the extension check and the existence check,
    // so it reaches the last one, for unreadable or oversized files.
    std::filesystem::create_directories(dir_.path() / "folder.png");
    std::string missing = dir_.file("missing.png");
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {dir_.file("drawing.svg"), "不是图片文件: " + dir_.file("drawing.svg")},
        // The extension is judged before the file is looked up.
        {dir_.file("missing.txt"), "不是图片文件: " + dir_.file("missing.txt")},
        {dir_.file("noextension"), "不是图片文件: " + dir_.file("noextension")},
        {dir_.file(".png"), "不是图片文件: " + dir_.file(".png")},
        {missing, "未找到: 图片不存在: " + missing},
        {dir_.file("folder.png"), "图片不可读或超过 50MB: " + dir_.file("folder.png")},
        // Only the exact lower-case prefixes make an address.
        {"HTTP://127.0.0.1/a.png", "未找到: 图片不存在: HTTP://127.0.0.1/a.png"},
    };
    // The order is extension, existence, then readability and size. A file called just ".png"
    // counts as having no extension.
    for (const auto& c : cases) EXPECT_EQ(error("load_paste_image", source(c.source)), c.error);
}

TEST_F(PasteImage, FiftyMebibytesAreTheLimit) {
    // 50 * 1024 * 1024 bytes.
    constexpr off_t limit = 52428800;
    std::string at_limit = dir_.file("at-limit.png");
    sparse_file(at_limit, limit);
    auto out = ok("load_paste_image", source(at_limit));
    std::string b64 = out["base64"];
    // Base64 writes 4 characters for every 3 bytes begun: (52428800 + 2) / 3 is 17476267 in whole
    // numbers, times 4 gives 69905068.
    EXPECT_EQ(b64.size(), (limit + 2) / 3 * 4);
    // Six bytes are two full groups of three, so their encoding has no padding and is a true
    // prefix of the longer text. The signature's four bytes alone would end in "==" and never
    // match. The two zeros come from the hole.
    EXPECT_TRUE(b64.starts_with(base64_of(std::string("\x89PNG\0\0", 6))));

    std::string over = dir_.file("over.png");
    // One byte more than the limit is refused.
    sparse_file(over, limit + 1);
    EXPECT_EQ(error("load_paste_image", source(over)), "图片不可读或超过 50MB: " + over);
}

TEST_F(PasteImage, ImageAddressesThroughTheDownload) {
    test_support::TempDir served;
    // The length is given because the header contains NUL bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // A byte order mark and a line break stand before the svg tag, so the image has to be
    // recognised behind them.
    const std::string svg = "\xef\xbb\xbf\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    test_support::write_file(served.path() / "shot", png);  // no extension: the bytes tell
    test_support::write_file(served.path() / "drawing.svg", svg);
    // These 18 bytes of HTML are served as image/png because of the file's extension. The size
    // appears in the error text checked at the end.
    test_support::write_file(served.path() / "page.png", "<html>login</html>");
    auto server = test_support::start_file_server(served.path().string());
    ASSERT_NE(server, nullptr);
    std::string base = test_support::file_server_url(*server, "");

    // The program's policy refuses the local server; the test switch admits it.
    EXPECT_EQ(error("load_paste_image", source(base + "shot")),
              "图片链接不安全: 不允许访问本机或内网地址: 127.0.0.1");
    // Must come after the refusal above, which depends on the switch still being off.
    state_->fetch_admits_loopback = true;

    auto out = ok("load_paste_image", source(base + "shot"));
    // The name is made up at download time and differs between runs, so only its form is checked:
    // a number of at least 13 digits without a leading zero, and an extension that follows the
    // bytes, since the address has none.
    EXPECT_TRUE(std::regex_match(out["file_name"].get<std::string>(),
                                 std::regex(R"(pasted-[1-9][0-9]{12,}\.png)")))
        << out["file_name"];
    EXPECT_EQ(out["mime"], "image/png");
    EXPECT_EQ(out["base64"], base64_of(png));

    auto drawing = ok("load_paste_image", source(base + "drawing.svg"));
    EXPECT_TRUE(drawing["file_name"].get<std::string>().ends_with(".svg"));
    EXPECT_EQ(drawing["mime"], "image/svg+xml");
    EXPECT_EQ(drawing["base64"], base64_of(svg));

    // The download's failure texts reach the page unchanged.
    EXPECT_EQ(error("load_paste_image", source(base + "nothing-here.png")),
              "下载失败 HTTP 404 (referer=)");
    // The declared content type is not enough; the bytes themselves must be an image.
    EXPECT_EQ(error("load_paste_image", source(base + "page.png")),
              "响应不是有效图片（content-type=image/png, 18 字节，可能是防盗链/登录页），url=" +
                  base + "page.png");
}

}  // namespace
