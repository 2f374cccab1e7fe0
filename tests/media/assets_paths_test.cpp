// Asset links as note content carries them: the forms that name a file,
// the re-rooting of a path into another device's data directory, and the
// lenient percent decoding of stored references.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "services/asset_path.h"

namespace {

namespace asset_path = velmora::services::asset_path;
namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

const fs::path kData = "/home/me/.local/share/com.orvane.vl";

std::string in_data(const std::string& relative) {
    return (kData / relative).string();
}

TEST(AssetLinks, PathsOfAnotherDevicesDataDirectoryAreReRootedIntoOurs) {
    const std::pair<std::string, Opt> cases[] = {
        // The asset protocol's encoded path, from another user's home.
        {"asset://localhost/%2Fhome%2Falice%2F.local%2Fshare%2Fcom.orvane.vl%2Fvl_assets%2Fimages"
         "%2F3%2Fa%20b.png",
         in_data("vl_assets/images/3/a b.png")},
        // Query and fragment end the path; an encoded "?" stays in the name.
        {"http://asset.localhost/%2FUsers%2Fbob%2FLibrary%2Fcom.orvane.vl%2Fpdfs%2F7%2Fx%3F.pdf"
         "?v=2#page=1",
         in_data("pdfs/7/x?.pdf")},
        {"https://asset.localhost/%2Fmnt%2Fold%2Fsources%2Fs.docx#top", in_data("sources/s.docx")},
        // Windows data directories, with forward and with back slashes.
        {"file:///C:/Users/bob/AppData/Roaming/com.orvane.vl/vl_assets/attachments/4/r.docx",
         in_data("vl_assets/attachments/4/r.docx")},
        {"asset://localhost/C%3A%5CUsers%5Cb%5Cvl_assets%5Cvideos%5C1%5Cclip.mp4",
         in_data("vl_assets/videos/1/clip.mp4")},
        // A path without its leading "/" is taken as absolute all the same.
        {"asset://localhost/home/alice/dev-vl_assets/x.png", in_data("dev-vl_assets/x.png")},
        {"file://tmp/plain.png", "/tmp/plain.png"},
        // Bare absolute paths, encoded or not.
        {"/home/alice/.local/share/com.orvane.vl/vl_assets/images/9/p.png",
         in_data("vl_assets/images/9/p.png")},
        {"%2Fsrv%2Fnotes%2Fattachments%2Fa%20b.zip", in_data("attachments/a b.zip")},
        // Our own data directory stays, marker or not.
        {"file://" + in_data("vl_assets/images/1/a.png"), in_data("vl_assets/images/1/a.png")},
        {in_data("app.db"), in_data("app.db")},
        // Outside without a marker: the file the link names.
        {"file:///home/me/Pictures/cat.png", "/home/me/Pictures/cat.png"},
        // A tail that climbs out is not joined under ours.
        {"/x/vl_assets/../../etc/passwd", "/x/vl_assets/../../etc/passwd"},
        // Relative paths and portable links are joined under the data directory.
        {"vl_assets/images/a.png", in_data("vl_assets/images/a.png")},
        {"vl-asset://vl_assets/images/2/a%23b.png", in_data("vl_assets/images/2/a#b.png")},
        {"vl-asset://../app.db", std::nullopt},
        {"  #anchor", std::nullopt},
        {"ftp://host/vl_assets/a.png", std::nullopt},
    };
    for (const auto& [link, expected] : cases) {
        auto got = asset_path::resolve_content_asset_path(link, kData);
        EXPECT_EQ(got ? Opt(got->string()) : std::nullopt, expected) << link;
    }
}

TEST(AssetLinks, WithoutADataDirectoryAbsolutePathsStayAndRelativeOnesStayRelative) {
    const std::pair<std::string, Opt> cases[] = {
        {"asset://localhost/%2Fhome%2Falice%2Fvl_assets%2Fa.png", "/home/alice/vl_assets/a.png"},
        {"/home/alice/pdfs/1.pdf", "/home/alice/pdfs/1.pdf"},
        {"file:///tmp/x.png?cache=1", "/tmp/x.png"},
        {"vl_assets/a.png", "vl_assets/a.png"},
        {"vl-asset://vl_assets/b.png", "vl_assets/b.png"},
    };
    for (const auto& [link, expected] : cases) {
        auto got = asset_path::resolve_content_asset_path(link, {});
        EXPECT_EQ(got ? Opt(got->string()) : std::nullopt, expected) << link;
    }
}

TEST(AssetLinks, PercentDecodingKeepsTheTextWhenTheBytesAreNotUtf8) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"},         {"%E5%9B%BE.png", "图.png"},
        {"%2fhome%2F", "/home/"}, {"%FF.png", "%FF.png"},
        {"%E5%9B", "%E5%9B"},     {"100%", "100%"},
        {"%zz%2", "%zz%2"},       {"%41%", "A%"},
        {"a+b", "a+b"},           {"", ""},
        {"%25E5%259B", "%E5%9B"},  // decoded once, not twice
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(asset_path::percent_decode_or_keep(in), out) << in;
}

}  // namespace
