// Image downloads against real servers on loopback: Python's file server for
// the image kinds and tests/peers/http_peer.py for redirects, sizes, status
// and cut answers. The test policy admits 127.0.0.1 alone; 127.0.0.2, where
// the peer listens too, stands for every address the program refuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "peer_process.h"
#include "proxy_env.h"
#include "services/image_download.h"
#include "test_support.h"

namespace {

namespace http = velmora::services::http;
using test_support::PeerProcess;
using velmora::services::image_download::fetch_image_bytes;
using velmora::services::image_download::FetchedImage;

constexpr auto kTestPolicy = http::AddressPolicy::PublicAndLoopbackV4;

std::string bytes_of(const FetchedImage& image) {
    return std::string(image.bytes.begin(), image.bytes.end());
}

struct ImageFile {
    const char* name;
    std::string bytes;
    const char* kind;  // nullptr: not an image
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

std::vector<ImageFile> image_files() {
    return {
        {"a.png", kPng, "png"},
        {"a.jpg", std::string("\xff\xd8\xff\xe0", 4) + "JFIF", "jpg"},
        {"a.gif", "GIF89a\x01\x00\x01\x00", "gif"},
        {"a.bmp", std::string("BM\x3a\0\0\0", 6), "bmp"},
        {"a.webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "webp"},
        {"plain.svg", kSvg, "svg"},
        {"bom.svg", "\xef\xbb\xbf \r\n\t " + kSvg, "svg"},
        {"upper.svg", "<SVG width=\"1\"></SVG>", "svg"},
        {"decl.svg", "<?xml version=\"1.0\"?>\n<!-- drawn -->\n" + kSvg, "svg"},
        // The declaration alone is no drawing.
        {"decl-only.xml", "<?xml version=\"1.0\"?><note>hi</note>", nullptr},
        {"page.html", "<!DOCTYPE html><html><svg></svg></html>", nullptr},
        {"bare.html", "  <HTML><body>x</body></HTML>", nullptr},
        {"three.png", std::string("\xff\xd8\xff", 3), nullptr},
        {"empty.png", "", nullptr},
        {"text.txt", "just some words", nullptr},
    };
}

class ImageDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new test_support::TempDir();
        for (const auto& f : image_files())
            test_support::write_file(files_->path() / f.name, f.bytes);
        file_server_ = test_support::start_file_server(files_->path().string()).release();
        peer_ = PeerProcess::start({"python3", "-u", VELMORA_TEST_PEERS_DIR "/http_peer.py"},
                                   "Serving HTTP on")
                    .release();
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete file_server_;
        delete files_;
    }
    void SetUp() override {
        ASSERT_NE(file_server_, nullptr) << "python3 -m http.server did not start";
        ASSERT_NE(peer_, nullptr) << "http_peer.py did not start";
    }

    static std::string file_url(const std::string& name) {
        return test_support::file_server_url(*file_server_, name);
    }
    static std::string peer_url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer_->number_after("port", 0)) + path;
    }
    // The same peer on 127.0.0.2, which no policy admits.
    static int refused_port() { return peer_->number_after("port", 1); }

    static std::string error_of(const std::string& url,
                                std::optional<std::string> referer = std::nullopt) {
        auto got = fetch_image_bytes(url, referer, kTestPolicy);
        if (got) return "<ok " + got->extension + ">";
        return got.error();
    }

    static inline test_support::TempDir* files_ = nullptr;
    static inline PeerProcess* file_server_ = nullptr;
    static inline PeerProcess* peer_ = nullptr;
};

TEST_F(ImageDownload, KindComesFromTheBytesAndNonImagesAreRefused) {
    for (const auto& f : image_files()) {
        auto got = fetch_image_bytes(file_url(f.name), std::nullopt, kTestPolicy);
        if (f.kind) {
            ASSERT_TRUE(got.has_value()) << f.name << ": " << got.error();
            EXPECT_EQ(got->extension, f.kind) << f.name;
            EXPECT_EQ(bytes_of(*got), f.bytes) << f.name;
        } else {
            ASSERT_FALSE(got.has_value()) << f.name << " taken as " << got->extension;
            EXPECT_TRUE(got.error().starts_with("响应不是有效图片（content-type=")) << got.error();
        }
    }
    // The full text names the server's type, the size and the URL asked for.
    std::string login = peer_url("/login");
    EXPECT_EQ(error_of(login),
              "响应不是有效图片（content-type=text/html; charset=utf-8, 63 字节，"
              "可能是防盗链/登录页），url=" +
                  login);
}

TEST_F(ImageDownload, FollowsFiveRedirectsAndRefusesTheSixth) {
    auto five = fetch_image_bytes(peer_url("/chain/5"), std::nullopt, kTestPolicy);
    ASSERT_TRUE(five.has_value()) << five.error();
    EXPECT_EQ(five->extension, "png");
    EXPECT_EQ(error_of(peer_url("/chain/6")), "图片链接重定向次数过多（超过 5 次）");
}

TEST_F(ImageDownload, EveryRedirectTargetPassesTheCheck) {
    std::string refused = "http://127.0.0.2:" + std::to_string(refused_port()) + "/chain/0";
    // Served on its own it would be an image: the refusal is the check's.
    EXPECT_EQ(error_of(refused), "图片链接不安全: 不允许访问本机或内网地址: 127.0.0.2");
    EXPECT_EQ(error_of(peer_url("/redirect?to=" + refused)),
              "图片链接不安全: 不允许访问本机或内网地址: 127.0.0.2");
    EXPECT_EQ(error_of(peer_url("/redirect?to=ftp://example.com/a.png")),
              "图片链接不安全: 只支持 http 和 https 链接");
}

TEST_F(ImageDownload, NamesAreJudgedByTheAddressTheyResolveTo) {
    int port = peer_->number_after("port", 0);
    int bad_port = refused_port();
    http::PeerRules rules{kTestPolicy,
                          {"images.test:" + std::to_string(port) + ":127.0.0.1",
                           "evil.test:" + std::to_string(bad_port) + ":127.0.0.2"}};
    auto good = fetch_image_bytes("http://images.test:" + std::to_string(port) + "/chain/0",
                                  std::nullopt, rules);
    ASSERT_TRUE(good.has_value()) << good.error();

    std::string evil = "http://evil.test:" + std::to_string(bad_port) + "/chain/0";
    auto direct = fetch_image_bytes(evil, std::nullopt, rules);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), "图片链接不安全: evil.test 指向本机或内网地址 127.0.0.2");
    auto redirected = fetch_image_bytes(
        "http://images.test:" + std::to_string(port) + "/redirect?to=" + evil, std::nullopt, rules);
    ASSERT_FALSE(redirected.has_value());
    EXPECT_EQ(redirected.error(), direct.error());

    // A number that the resolver reads as 127.0.0.2 is no way around it.
    EXPECT_TRUE(error_of("http://2130706434:" + std::to_string(bad_port) + "/chain/0")
                    .starts_with("图片链接不安全: "));
}

TEST_F(ImageDownload, TheProgramsPolicyRefusesLoopback) {
    auto got = fetch_image_bytes(peer_url("/chain/0"), std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "图片链接不安全: 不允许访问本机或内网地址: 127.0.0.1");
    auto named = fetch_image_bytes(
        "http://localhost:" + std::to_string(peer_->number_after("port")) + "/chain/0",
        std::nullopt);
    ASSERT_FALSE(named.has_value());
    EXPECT_TRUE(named.error().starts_with("图片链接不安全: localhost 指向本机或内网地址"))
        << named.error();
}

TEST_F(ImageDownload, GoesThroughTheProxyTheEnvironmentNames) {
    // The peer answers a proxy's absolute request line as well. Without the
    // proxy the pinned name would lead to 127.0.0.2, which is refused.
    test_support::ProxyEnv env;
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(peer_->number_after("port")));
    env.set("no_proxy", "");
    http::PeerRules rules{http::AddressPolicy::PublicOnly, {"images.example:80:127.0.0.2"}};
    // The proxy is the user's choice: on loopback it is admitted even by the
    // program's policy.
    auto got = fetch_image_bytes("http://images.example/chain/2", std::nullopt, rules);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->extension, "png");
    // A literal address is judged before any proxy sees it.
    EXPECT_EQ(fetch_image_bytes("http://10.1.2.3/chain/0", std::nullopt, rules).error(),
              "图片链接不安全: 不允许访问本机或内网地址: 10.1.2.3");
}

TEST_F(ImageDownload, SendsTheBrowserHeadersAndTheReferer) {
    std::string url = peer_url("/guarded?ref=https://pics.example/page");
    auto got = fetch_image_bytes(url, std::string("https://pics.example/page"), kTestPolicy);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(error_of(url, std::string("https://elsewhere.example/")),
              "下载失败 HTTP 403 (referer=https://elsewhere.example/)");
    // No referer given and none in the table: the header is left out.
    EXPECT_EQ(error_of(url), "下载失败 HTTP 403 (referer=)");
    // A referer cannot smuggle in headers of its own.
    EXPECT_EQ(error_of(url, std::string("https://pics.example/page\r\nX-Extra: 1")),
              "请求失败: 请求头 Referer 无效");
}

TEST_F(ImageDownload, StatusAndTransportFailures) {
    EXPECT_EQ(error_of(peer_url("/status/404")), "下载失败 HTTP 404 (referer=)");
    EXPECT_EQ(error_of(peer_url("/status/500")), "下载失败 HTTP 500 (referer=)");
    // A redirect status without a Location is an answer like any other.
    EXPECT_EQ(error_of(peer_url("/status/302")), "下载失败 HTTP 302 (referer=)");
    EXPECT_TRUE(error_of(peer_url("/cut")).starts_with("读取响应失败: "))
        << error_of(peer_url("/cut"));

    // A port nobody listens on: bound, then given up.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    EXPECT_TRUE(error_of("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.png")
                    .starts_with("请求失败: "));
}

TEST_F(ImageDownload, BodyCapAt20MiB) {
    constexpr std::size_t cap = 20 * 1024 * 1024;
    auto exact =
        fetch_image_bytes(peer_url("/sized/" + std::to_string(cap)), std::nullopt, kTestPolicy);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->bytes.size(), cap);
    auto streamed_exact = fetch_image_bytes(peer_url("/sized/" + std::to_string(cap) + "?stream"),
                                            std::nullopt, kTestPolicy);
    ASSERT_TRUE(streamed_exact.has_value()) << streamed_exact.error();

    // A declared size over the cap stops before the body.
    EXPECT_EQ(error_of(peer_url("/sized/" + std::to_string(cap + 1))),
              "图片过大: 20971521 字节，上限 20 MB");
    // Without a declared size the transfer stops where the cap is passed:
    // an endless body ends the same way.
    for (const std::string& path :
         {"/sized/" + std::to_string(cap + 1) + "?stream", std::string("/endless")}) {
        std::string text = error_of(peer_url(path));
        ASSERT_TRUE(text.starts_with("图片过大: ")) << path << ": " << text;
        auto size = std::stoull(text.substr(std::string("图片过大: ").size()));
        EXPECT_GT(size, cap) << path;
        EXPECT_LT(size, cap + 1024 * 1024) << path;
        EXPECT_TRUE(text.ends_with(" 字节，上限 20 MB")) << text;
    }
}

}  // namespace
