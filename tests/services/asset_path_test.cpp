// Asset paths: link forms, the data-directory-relative part of a path, safe
// joins and the asset folders.
#include "services/asset_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "services/attachment.h"
#include "services/image.h"
#include "test_support.h"

namespace {

namespace asset_path = velmora::services::asset_path;
namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

// Decoding is lenient about escapes but strict about the result. A "%" not followed by two hex
// digits stays as written, so "100%" and "%zz%4" come back unchanged, and "+" is not turned into a
// space. The decoded bytes must form valid UTF-8: "%E5%9B" holds two bytes of a three-byte
// character, so the answer is nullopt, not a damaged string.
TEST(AssetPath, PercentDecoding) {
    const std::pair<const char*, Opt> cases[] = {
        {"a%20b", "a b"},         {"%2Fhome%2fu", "/home/u"},
        {"100%", "100%"},         {"%zz%4", "%zz%4"},
        {"a+b", "a+b"},           {"%E5%9B%BE.png", "图.png"},
        {"%E5%9B", std::nullopt},  // cut-off UTF-8 sequence
        {"%FF", std::nullopt},    {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(asset_path::percent_decode(in), out) << in;
}

// An expected nullopt means the link names no local file that may be used: an anchor, inline data,
// a foreign scheme, an empty link, a climb out of the data directory or undecodable bytes.
TEST(AssetPath, ResolvesLinksInNoteContent) {
    const fs::path data = "/data";
    const std::pair<const char*, Opt> cases[] = {
        {"#heading", std::nullopt},
        {"data:image/png;base64,AAAA", std::nullopt},
        {"blob:http://x/1", std::nullopt},
        {"mailto:a@b.c", std::nullopt},
        {"tel:123", std::nullopt},
        {"https://example.com/a.png", std::nullopt},
        {"ftp://host/vl_assets/a.png", std::nullopt},
        {"", std::nullopt},
        {"vl-asset://vl_assets/images/my%20file.png", "/data/vl_assets/images/my file.png"},
        {"  vl-asset://pdfs/a.pdf  ", "/data/pdfs/a.pdf"},
        // A portable link never leaves the data directory.
        {"vl-asset://vl_assets/../../etc/passwd", std::nullopt},
        {"vl-asset://%2E%2E/secret", std::nullopt},
        // Another device's data directory is mapped into ours.
        {"http://asset.localhost/%2Fhome%2Fu%2Fvl_assets%2Fa.png", "/data/vl_assets/a.png"},
        {"https://asset.localhost/%2Ftmp%2Fx.png", "/tmp/x.png"},
        {"asset://localhost/%2Ftmp%2Fx.png", "/tmp/x.png"},
        {"asset://%2Ftmp%2Fy.png", "/tmp/y.png"},
        {"file:///home/u/a%20b.png", "/home/u/a b.png"},
        {"http://asset.localhost/%FF", std::nullopt},
        {"/abs/vl_assets/a.png", "/data/vl_assets/a.png"},
        {"/abs/pictures/a.png", "/abs/pictures/a.png"},
        {"vl_assets/images/a%20b.png", "/data/vl_assets/images/a b.png"},
        {"images/a+b.png", "/data/images/a+b.png"},
    };
    for (const auto& [in, out] : cases) {
        auto got = asset_path::resolve_content_asset_path(in, data);
        // The result holds a path while the table holds strings, so it is converted before
        // comparing; a missing result stays nullopt.
        EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, out) << in;
    }
    // Without a data directory relative links stay relative.
    EXPECT_EQ(asset_path::resolve_content_asset_path("vl_assets/a.png", "")->string(),
              "vl_assets/a.png");
    EXPECT_EQ(asset_path::resolve_content_asset_path("vl-asset://vl_assets/a.png", "")->string(),
              "vl_assets/a.png");
}

// The marker must be a whole path component, matched with its case: "my-vl_assets" and "VL_ASSETS"
// do not count, while the "dev-" forms do. Backslashes are accepted as separators and come out as
// "/", so Windows paths give the same relative form.
TEST(AssetPath, RelativePartFromTheMarkerOrTheBase) {
    const std::pair<const char*, Opt> cases[] = {
        {"/home/u/.local/share/com.orvane.vl/vl_assets/images/a.png", "vl_assets/images/a.png"},
        {"/x/dev-vl_assets/a.png", "dev-vl_assets/a.png"},
        {"/x/pdfs/12.pdf", "pdfs/12.pdf"},
        {"/x/dev-sources/s.docx", "dev-sources/s.docx"},
        {"/x/attachments/f.zip", "attachments/f.zip"},
        {"C:\\Users\\u\\AppData\\vl_assets\\images\\b.png", "vl_assets/images/b.png"},
        {"\\\\?\\D:\\data\\pdfs\\1.pdf", "pdfs/1.pdf"},
        // The first marker wins, and doubled separators are tidied.
        {"/a/sources/vl_assets//b/./c.png", "sources/vl_assets/b/c.png"},
        {"/x/vl_assets", "vl_assets"},
        {"/home/u/pictures/a.png", std::nullopt},
        {"/x/VL_ASSETS/a.png", std::nullopt},
        {"/x/my-vl_assets/a.png", std::nullopt},
        {"", std::nullopt},
    };
    // Called without a base, so the folder names alone decide.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(asset_path::relative_from_asset_marker(in), out) << in;
    }
    // With a base, whatever lies below it is returned even when no marker folder occurs: "notes"
    // is no marker, yet notes/x.png is found.
    const fs::path base = "/data/dir";
    EXPECT_EQ(asset_path::relative_from_asset_marker("/data/dir/notes/x.png", base), "notes/x.png");
    EXPECT_EQ(asset_path::relative_from_asset_marker("/data/dir//notes/x.png", base),
              "notes/x.png");
    // Not below the base: the marker rule applies.
    EXPECT_EQ(asset_path::relative_from_asset_marker("/other/vl_assets/x.png", base),
              "vl_assets/x.png");
    // The base has to match by whole components. "/data/dirx" begins with the same characters as
    // "/data/dir" but is a sibling.
    EXPECT_EQ(asset_path::relative_from_asset_marker("/data/dirx/a.png", base), std::nullopt);
    // The base itself has no rest.
    EXPECT_EQ(asset_path::relative_from_asset_marker("/data/dir", base), std::nullopt);
    // An empty base counts as no base. Treated as a prefix it would match every path; instead the
    // marker rule applies, and this path has no marker.
    EXPECT_EQ(asset_path::relative_from_asset_marker("/data/dir/a.png", fs::path()), std::nullopt);
}

TEST(AssetPath, SafeJoinRefusesClimbingOut) {
    const fs::path base = "/data";
    // Leading slashes are dropped, so an absolute-looking input is still joined below the base.
    // Empty and "." components vanish, and an empty input gives the base itself. Only a component
    // that is exactly ".." is refused, which is why "a..b" and "..c" pass as ordinary names.
    const std::pair<const char*, Opt> ok[] = {
        {"vl_assets/images/a.png", "/data/vl_assets/images/a.png"},
        {"///vl_assets/a.png", "/data/vl_assets/a.png"},
        {"./a/./b", "/data/a/b"},
        {"a//b", "/data/a/b"},
        {"", "/data"},
        {"a..b/..c", "/data/a..b/..c"},
    };
    for (const auto& [in, out] : ok) {
        auto got = asset_path::safe_join_relative(in, base);
        // The value is dereferenced next, so a missing one has to end the test here.
        ASSERT_TRUE(got.has_value()) << in;
        EXPECT_EQ(got->string(), *out) << in;
    }
    // The rule looks at components, not at where the path ends up: "a/.." would merely lead back
    // to the base and is refused too. The message quotes the input after its leading slashes were
    // removed, so "/a/../../etc" is reported as "a/../../etc".
    const std::pair<const char*, const char*> refused[] = {
        {"../x", "非法相对路径（含 .. 或绝对前缀）: ../x"},
        {"/a/../../etc", "非法相对路径（含 .. 或绝对前缀）: a/../../etc"},
        {"a/..", "非法相对路径（含 .. 或绝对前缀）: a/.."},
    };
    for (const auto& [in, message] : refused) {
        auto got = asset_path::safe_join_relative(in, base);
        ASSERT_FALSE(got.has_value()) << in;
        EXPECT_EQ(got.error(), message);
    }
}

// Uses real links on disk, because a check on the text of a path cannot see where a link leads.
TEST(AssetPath, ContainmentAfterResolvingLinks) {
    test_support::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(data / "real" / "sub");
    fs::create_directories(outside);
    test_support::write_file(data / "real" / "a.png", "a");
    test_support::write_file(outside / "secret.png", "s");
    fs::create_directory_symlink(outside, data / "out");
    fs::create_directory_symlink(data / "real", data / "in");
    // Here the last component is itself the link, unlike "out", which is a linked folder in the
    // middle of a path.
    fs::create_symlink(outside / "secret.png", data / "real" / "file-out.png");
    fs::create_symlink(dir.path() / "nowhere", data / "dangling");
    // This link points to itself, so resolving it can never finish at a real file.
    fs::create_symlink(data / "loop", data / "loop");
    fs::create_directory_symlink(data, dir.path() / "data-link");

    // Each pair is the path asked for and the place it resolves to. Missing tails are allowed, so
    // a target can be checked before it is created.
    const std::pair<fs::path, fs::path> allowed[] = {
        {data / "real" / "a.png", data / "real" / "a.png"},
        {data / "real" / "new" / "b.png", data / "real" / "new" / "b.png"},  // not there yet
        {data / "in" / "sub" / "c.png", data / "real" / "sub" / "c.png"},    // a link inside
        {data / "." / "real", data / "real"},
        {data, data},
    };
    for (const auto& [path, resolved] : allowed) {
        auto got = asset_path::resolve_within(path, data);
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error();
        // The temporary directory may itself be reached through a link, so the expected path is
        // rebuilt on its canonical form: the part "data/real/a.png" is appended to canonical(dir).
        EXPECT_EQ(*got, fs::canonical(dir.path()) / resolved.lexically_relative(dir.path()))
            << path;
    }
    // The root may itself be reached through a link.
    EXPECT_TRUE(asset_path::resolve_within(dir.path() / "data-link" / "real", data).has_value());
    // The link is now on the root's side. Both checks pass only if path and root are each resolved
    // before they are compared.
    EXPECT_TRUE(asset_path::resolve_within(data / "real", dir.path() / "data-link").has_value());

    // Three different reasons are told apart: a link leads outside, the path plainly lies
    // elsewhere, or it cannot be resolved. In the last row "new" does not exist, so the ".." after
    // it has nothing to be resolved against.
    const std::pair<fs::path, std::string> refused[] = {
        {data / "out" / "12" / "x.png", "经符号链接指向"},
        {data / "real" / "file-out.png", "经符号链接指向"},
        {outside / "secret.png", "不在"},
        {data / "dangling" / "x", "无法解析"},
        {data / "loop" / "x", "无法解析"},
        {data / "new" / ".." / ".." / "x", "无法解析"},
    };
    for (const auto& [path, reason] : refused) {
        auto got = asset_path::resolve_within(path, data);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_NE(got.error().find(reason), std::string::npos) << got.error();
        // The error starts with the path as it was asked for, not the resolved one.
        EXPECT_TRUE(got.error().starts_with(path.string())) << got.error();
        // The quick check never passes what the full one refuses.
        EXPECT_FALSE(asset_path::below_without_links(path, data)) << path;
    }
    // Checking out/12/x.png must not create the folder "12" at the far end of the link.
    EXPECT_FALSE(fs::exists(outside / "12"));

    // It passes plain folders, missing tails and a root reached through a
    // link, and leaves any link below the root to the full check.
    const fs::path link = dir.path() / "data-link";
    // False means "ask the full check", not "outside": data/in/sub is false here although
    // resolve_within accepts it. "database" shares its first letters with "data" and must still
    // fail.
    const std::tuple<fs::path, fs::path, bool> quick[] = {
        {data / "real" / "a.png", data, true},
        {data / "real" / "new" / "deeper" / "b.png", data, true},
        {link / "real" / "sub", link, true},
        {data / "in" / "sub", data, false},
        {data / "real" / ".." / "real", data, false},
        {dir.path() / "database", data, false},
    };
    for (const auto& [path, root, passes] : quick) {
        EXPECT_EQ(asset_path::below_without_links(path, root), passes) << path;
    }
}

TEST(AssetPath, AssetFolders) {
    test_support::TempDir dir;
    const fs::path data = dir.path() / "data";
    EXPECT_EQ(asset_path::pdfs_dir(data), data / "pdfs");
    EXPECT_EQ(velmora::services::image::images_dir(data), data / "vl_assets" / "images");
    // Asking for the paths creates nothing. This has to be checked before the ensure calls below,
    // which do create folders.
    EXPECT_FALSE(fs::exists(data));

    // The data directory does not exist yet, so these calls must create the parents as well.
    auto sources = asset_path::ensure_sources_dir(data);
    auto images = velmora::services::image::ensure_images_dir(data);
    auto attachments = velmora::services::attachment::ensure_attachments_dir(data);
    ASSERT_TRUE(sources && images && attachments);
    EXPECT_EQ(*sources, data / "sources");
    EXPECT_EQ(*images, data / "vl_assets" / "images");
    EXPECT_EQ(*attachments, data / "vl_assets" / "attachments");
    for (const auto& p : {*sources, *images, *attachments}) EXPECT_TRUE(fs::is_directory(p)) << p;
    // Creating again is fine.
    EXPECT_TRUE(asset_path::ensure_sources_dir(data).has_value());

    // A file where the folder should be is an I/O error.
    const fs::path blocked = dir.path() / "blocked";
    {
        std::FILE* f = std::fopen(blocked.c_str(), "w");
        std::fclose(f);
    }
    // The regular file stands in the data directory's place, so no folder can be created below it.
    auto failed = velmora::services::image::ensure_images_dir(blocked);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), velmora::ErrorKind::Io);
    EXPECT_FALSE(velmora::services::attachment::ensure_attachments_dir(blocked).has_value());
    EXPECT_FALSE(asset_path::ensure_sources_dir(blocked).has_value());
}

// Characters that could end or break a Markdown link target are escaped: spaces, parentheses,
// angle brackets and control characters such as the tab (%09). "%" is escaped too, or decoding
// would misread a file name that contains one. Slashes and non-ASCII letters stay readable.
TEST(AssetPath, PortableLinksStayOneMarkdownTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"vl_assets/images/3/a b(1)%.png", "vl-asset://vl_assets/images/3/a%20b%281%29%25.png"},
        {"vl_assets/attachments/2/<x>\t.csv", "vl-asset://vl_assets/attachments/2/%3Cx%3E%09.csv"},
        {"pdfs/7/图.pdf", "vl-asset://pdfs/7/图.pdf"},
    };
    for (const auto& [relative, link] : cases) {
        EXPECT_EQ(asset_path::portable_link(relative), link);
        // What the link form gives back is the file it was made for.
        EXPECT_EQ(asset_path::resolve_content_asset_path(link, "/data"),
                  std::filesystem::path("/data") / relative);
    }
}

}  // namespace
