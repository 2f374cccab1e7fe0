// The pure pieces of the updater: package names, the source list, sizes,
// speed, versions, the update information document, meta.json and the
// snapshot's JSON form.
#include <gtest/gtest.h>

#include "services/updater_download/release_info.h"
#include "services/updater_download/updater.h"

namespace upd = velmora::services::updater_download;

// The query and fragment go first, then the text after the last slash is the name. A character
// outside the accepted set becomes one underscore, counted by character and not by byte, so the
// three Chinese characters give "___". Percent escapes are not decoded: "a%20b;c" becomes
// "a_20b_c". Dots at both ends are trimmed, and a name with nothing left falls back to
// "update.bin", which also keeps "..." from becoming a file name.
TEST(UpdaterPieces, PackageFileNames) {
    struct Case {
        const char* url;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{
             {"https://h/v2.0.1/App_2.0.1.tar.gz?token=x", "App_2.0.1.tar.gz"},
             {"https://h/a/b.zip#frag", "b.zip"},
             {"https://h/dir/", "update.bin"},
             {"https://h/dir/..a b.zip..", "a_b.zip"},
             {"https://h/d/...", "update.bin"},
             {"https://h/d/安装包.deb", "___.deb"},
             {"https://h/d/a%20b;c", "a_20b_c"},
             {"no-slash.bin", "no-slash.bin"},
         }) {
        EXPECT_EQ(upd::package_file_name(c.url), c.name) << c.url;
    }
}

// The second argument is a host suffix: "pub-1.r2.dev" ends with ".r2.dev" and gets the short
// label. A host that matches no known name is its own label.
TEST(UpdaterPieces, SourceLabels) {
    EXPECT_EQ(upd::source_label("https://pub-1.r2.dev/x", ".r2.dev"), "R2");
    EXPECT_EQ(upd::source_label("https://github.com/o/r/releases/x", ".r2.dev"), "GitHub");
    EXPECT_EQ(upd::source_label("https://gitee.com/o/r/x", ".r2.dev"), "Gitee");
    // Only the host counts, and the test is case-sensitive.
    EXPECT_EQ(upd::source_label("https://cdn.example.com/github/x", ".r2.dev"), "cdn.example.com");
    EXPECT_EQ(upd::source_label("https://GitHub.com/x", ".r2.dev"), "GitHub.com");
    // Without "://" there is no host to cut out, so the whole text comes back.
    EXPECT_EQ(upd::source_label("no scheme/x", ".r2.dev"), "no scheme/x");
}

TEST(UpdaterPieces, MirrorsGoUnderTheVersionFolder) {
    // One base has a path and the other is a bare host; neither ends in a slash, because the
    // appended tail starts with one.
    std::vector<upd::Mirror> mirrors{{"R2", "https://m1/base"}, {"GitHub", "https://m2"}};
    struct Case {
        const char* version;
        const char* url;
        std::vector<upd::DownloadSource> sources;
    };
    const char* app = "https://dl.example.com/rel/v2.0.1/App_2.0.1.tar.gz?token=x";
    for (const Case& c : std::vector<Case>{
             {"2.0.1",
              app,
              {{"dl.example.com", app},
               {"R2", "https://m1/base/v2.0.1/App_2.0.1.tar.gz?token=x"},
               {"GitHub", "https://m2/v2.0.1/App_2.0.1.tar.gz?token=x"}}},
             // A leading v of the version is not doubled.
             {"vv2.0.1",
              app,
              {{"dl.example.com", app},
               {"R2", "https://m1/base/v2.0.1/App_2.0.1.tar.gz?token=x"},
               {"GitHub", "https://m2/v2.0.1/App_2.0.1.tar.gz?token=x"}}},
             // Not the version folder: no mirrors.
             {"2.0.2", app, {{"dl.example.com", app}}},
             {"2.0.1",
              "https://dl.example.com/2.0.1/App.tar.gz",
              {{"dl.example.com", "https://dl.example.com/2.0.1/App.tar.gz"}}},
             // No file piece: no mirrors.
             {"2.0.1",
              "https://dl.example.com/v2.0.1/",
              {{"dl.example.com", "https://dl.example.com/v2.0.1/"}}},
             // The download URL is a mirror's own: listed once.
             {"2.0.1",
              "https://m2/v2.0.1/A.zip",
              {{"m2", "https://m2/v2.0.1/A.zip"}, {"R2", "https://m1/base/v2.0.1/A.zip"}}},
         }) {
        // The fields are version, notes, download URL and signature. Whole lists are compared, so
        // the order of the sources counts as well as their content.
        upd::UpdateDescriptor d{c.version, std::nullopt, c.url, "sig"};
        EXPECT_EQ(upd::source_list(d, mirrors, ".r2.dev"), c.sources) << c.version << " " << c.url;
    }
}

// A megabyte here is 1048576 bytes: 1572864 / 1048576 = 1.5.
TEST(UpdaterPieces, MegabytesAndSpeed) {
    EXPECT_EQ(upd::format_mb(10485760), "10.0 MB");
    EXPECT_EQ(upd::format_mb(0), "0.0 MB");
    EXPECT_EQ(upd::format_mb(1572864), "1.5 MB");

    using namespace std::chrono;
    // A sample is a time and the byte total reached by then. The speed is the difference in bytes
    // between the newest and oldest kept samples, divided by the time between them.
    upd::SpeedWindow w;
    // The times are made up from a fixed start, so the test needs no sleeping and cannot depend on
    // the machine's load.
    auto t0 = steady_clock::time_point{};
    w.add(t0, 0);
    w.add(t0 + milliseconds(100), 1000);
    EXPECT_EQ(w.speed(), 0u);  // under 0.2 s of samples
    w.add(t0 + seconds(1), 10000);
    EXPECT_EQ(w.speed(), 10000u);
    // Samples older than 3 s before the newest fall out: the rate of the last seconds.
    w.add(t0 + seconds(5), 10000);
    // The front is now the sample at 5 s: (30000 - 10000) / 1 s = 20000. Had the sample at 0 s
    // stayed, the result would be 30000 / 6 = 5000.
    w.add(t0 + seconds(6), 30000);
    EXPECT_EQ(w.speed(), 20000u);
    // Fewer bytes than at the front (a restart at 0) is no negative speed.
    w.clear();
    // The total falls from 5000 to 10. A plain unsigned subtraction would wrap to a huge rate
    // here.
    w.add(t0, 5000);
    w.add(t0 + seconds(1), 10);
    EXPECT_EQ(w.speed(), 0u);
}

// Numeric parts compare as numbers: "beta.2" comes before "beta.11" and 1.2.0 before 1.10.0, where
// a text comparison would turn both round. A pre-release sorts below its release, and a leading v
// is accepted.
TEST(UpdaterPieces, SemanticVersionOrder) {
    // The result is dereferenced unchecked, so this helper may be given valid versions only.
    auto v = [](const char* t) { return *upd::SemVer::parse(t); };
    // Each is older than the next.
    const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.2.0",         "1.10.0",           "v2.0.0"};
    // Neighbours alone are compared, so a new entry must be put at its exact place in the list.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
        EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    // Build metadata is parsed but has no weight in the comparison.
    EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0"));
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0-01", "x.y.z",
                            "", "1.0.0+", "1.-1.0"})
        EXPECT_FALSE(upd::SemVer::parse(bad)) << bad;
}

// The reader has three outcomes: an error text, success holding nothing (no newer version), and
// success holding a descriptor. Of the two platforms in the document, the linux-x86_64 entry is
// the one taken.
TEST(UpdaterPieces, UpdateInformationDocument) {
    const std::string good = R"({"version":"3.6.0","notes":"修复若干问题",
        "platforms":{"linux-x86_64":{"url":"https://h/v3.6.0/A.tar.gz","signature":"c2ln"},
                     "windows-x86_64":{"url":"https://h/w.exe","signature":"eA=="}}})";
    auto found = upd::read_release_info(good, "3.5.3");
    // The outer result is tested before the optional inside it, and both before the fields are
    // read through two dereferences.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "3.6.0");
    EXPECT_EQ((*found)->body, "修复若干问题");
    EXPECT_EQ((*found)->download_url, "https://h/v3.6.0/A.tar.gz");
    EXPECT_EQ((*found)->signature, "c2ln");
    // Not newer: no update.
    for (const char* current : {"3.6.0", "3.7.0", "4.0.0-beta"}) {
        // "4.0.0-beta" is a pre-release, yet its major number already places it above 3.6.0.
        auto same = upd::read_release_info(good, current);
        ASSERT_TRUE(same) << current;
        EXPECT_FALSE(*same) << current;
    }
    struct Bad {
        std::string doc;
        const char* text;
    };
    // 300 brackets that never close must give the same ordinary error as broken text.
    std::string deep(300, '[');
    for (
        const Bad& b : std::vector<Bad>{
            {"not json", "更新信息不是有效的 JSON："},
            {deep, "更新信息不是有效的 JSON："},
            {"[]", "更新信息应为 JSON 对象"},
            {R"({"version":3})", "更新信息缺少 version"},
            {R"({"version":"three"})", "更新信息的版本号无效：three"},
            {R"({"version":"9.0.0"})", "更新信息缺少 platforms"},
            {R"({"version":"9.0.0","platforms":{}})", "更新信息里没有 linux-x86_64 的安装包"},
            {R"({"version":"9.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
             "linux-x86_64 的安装包缺少 url"},
            {R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"file:///etc/x","signature":"s"}}})",
             "linux-x86_64 的安装包地址无效"},
            {R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
             "linux-x86_64 的安装包缺少 signature"},
        }) {
        // The rows with version 9.0.0 lie above the current 3.5.3, so they cannot end as "no
        // update" and must reach the platform checks.
        auto r = upd::read_release_info(b.doc, "3.5.3");
        ASSERT_FALSE(r) << b.doc;
        // Just the start is compared, which leaves room for a parser's detail after the colon.
        EXPECT_TRUE(r.error().starts_with(b.text)) << r.error();
    }
}

TEST(UpdaterPieces, MetaFileIsReadStrictly) {
    auto meta = upd::PackageMeta{"2.0.1", "c2ln", "A.tar.gz"};
    // The exact text is fixed, key order and lack of spaces included.
    EXPECT_EQ(meta.to_json_text(), R"({"version":"2.0.1","signature":"c2ln","file":"A.tar.gz"})");
    auto back = upd::PackageMeta::parse(meta.to_json_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, "A.tar.gz");
    EXPECT_TRUE(
        upd::PackageMeta::parse(R"({"version":"1","signature":"s","file":"f","extra":[1]})"));
    // A repeated key is refused, although many JSON readers would quietly keep one of the two
    // values. The other rows cover a missing member, a number for the version, an array, empty and
    // cut-off text, and text after the object.
    for (const char* bad : {R"({"version":"1","signature":"s"})",
                            R"({"version":"1","signature":"s","file":"f","file":"g"})",
                            R"({"version":1,"signature":"s","file":"f"})", R"(["1","s","f"])", "",
                            "{", R"({"version":"1","signature":"s","file":"f"} x)"})
        EXPECT_FALSE(upd::PackageMeta::parse(bad)) << bad;
}

TEST(UpdaterPieces, SnapshotKeysInOrder) {
    // In a fresh snapshot the unset texts are written as null and not left out, so a reader finds
    // the same eleven keys whatever the state.
    upd::UpdaterSnapshot s;
    auto j = s.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"phase", "version", "body", "downloaded", "total", "speed",
                                        "source", "notice", "error", "failures", "restored"}));
    EXPECT_EQ(j.dump(),
              R"({"phase":"idle","version":null,"body":null,"downloaded":0,"total":0,"speed":0,)"
              R"("source":null,"notice":null,"error":null,"failures":[],"restored":false})");
    s.failures = {{"R2", "HTTP 404"}};
    EXPECT_EQ(s.to_json()["failures"].dump(), R"([{"source":"R2","reason":"HTTP 404"}])");
}
