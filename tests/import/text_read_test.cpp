// Text files in the encodings users keep them in, each written by iconv at
// test time from one UTF-8 text and read back as that text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/text_import.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace import = velmora::services::import;

// One numbered line of sample text in the script named.
std::string sample_line(std::string_view script, int i) {
    const std::string n = std::to_string(i);
    if (script == "zh") return "第" + n + "行：春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。\n";
    if (script == "zh-Hant")
        return "第" + n + "行：繁體中文的檔案，經過轉換後應該保持原樣。臺灣與香港常用。\n";
    return "第" + n + "行：日本語のテキストです。ひらがなとカタカナと漢字を含みます。\n";
}

// Long enough for the detector to be sure of the language; no "\\" or "~",
// which Shift_JIS maps elsewhere.
std::string sample_text(std::string_view script) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += sample_line(script, i);
    return text;
}

class TextFileTest : public ::testing::Test {
  protected:
    // `utf8` written through iconv into `charset`, optionally after a mark.
    fs::path encoded(const std::string& name, const std::string& utf8, const std::string& charset,
                     std::string_view mark = {}) {
        fs::path source = dir_.path() / (name + ".utf8");
        test_support::write_file(source, utf8);
        fs::path target = dir_.path() / name;
        const std::string command = "iconv -f UTF-8 -t " + charset + " '" + source.string() +
                                    "' > '" + target.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        if (!mark.empty()) {
            std::string bytes = test_support::read_file(target);
            test_support::write_file(target, std::string(mark) + bytes);
        }
        return target;
    }
    std::string read(const fs::path& path) {
        auto text = import::read_text_file(path);
        EXPECT_TRUE(text.has_value()) << text.error().display();
        return text.value_or("");
    }
    test_support::TempDir dir_;
};

const std::string kChinese = sample_text("zh");
const std::string kTraditional = sample_text("zh-Hant");
const std::string kJapanese = sample_text("ja");

TEST_F(TextFileTest, LegacyEncodingsAreDetectedAndDecoded) {
    struct Case {
        const char* charset;
        const std::string& text;
    };
    const Case cases[] = {
        {"GB18030", kChinese},    {"GBK", kChinese},     {"BIG5", kTraditional},
        {"SHIFT_JIS", kJapanese}, {"EUC-JP", kJapanese},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(encoded(std::string("text.") + c.charset, c.text, c.charset)), c.text)
            << c.charset;
    }
}

TEST_F(TextFileTest, ByteOrderMarksChooseTheEncodingAndAreDropped) {
    const std::string text = kChinese + "mixed ASCII 与 emoji 😀\n";
    EXPECT_EQ(read(encoded("le.txt", text, "UTF-16LE", "\xFF\xFE")), text);
    EXPECT_EQ(read(encoded("be.txt", text, "UTF-16BE", "\xFE\xFF")), text);
    EXPECT_EQ(read(encoded("bom8.txt", text, "UTF-8", "\xEF\xBB\xBF")), text);
    // Plain UTF-8 comes back byte for byte; only a leading mark goes.
    const std::string inner =
        "a\xEF\xBB\xBF"
        "b";
    EXPECT_EQ(read(encoded("plain.txt", inner, "UTF-8")), inner);
    EXPECT_EQ(read(encoded("empty.txt", "", "UTF-8")), "");
    EXPECT_EQ(read(encoded("bomonly.txt", "", "UTF-8", "\xEF\xBB\xBF")), "");
}

TEST_F(TextFileTest, UndecodableBytesBecomeReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        // UTF-8 with one stray byte and one cut-off sequence at the end.
        {"中文 \xFF ok \xE4\xB8", "中文 \xEF\xBF\xBD ok \xEF\xBF\xBD"},
        // A UTF-8 mark before bytes that are not UTF-8.
        {"\xEF\xBB\xBF"
         "a\xC0z",
         "a\xEF\xBF\xBDz"},
        // UTF-16 with an unpaired surrogate and an odd last byte.
        {std::string("\xFF\xFE"
                     "a\0\x00\xD8"
                     "b\0c",
                     9),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        fs::path file = dir_.path() / "bad.txt";
        test_support::write_file(file, c.bytes);
        EXPECT_EQ(read(file), c.text);
    }
    // Long UTF-8 text with a stray byte stays UTF-8, whatever a detector
    // would guess from it.
    fs::path stray = dir_.path() / "stray.txt";
    test_support::write_file(stray, kJapanese + "\x92" + kChinese);
    EXPECT_EQ(read(stray), kJapanese + "\xEF\xBF\xBD" + kChinese);

    // GB18030 text with a broken pair in the middle keeps all the rest.
    fs::path gb = encoded("gb.txt", kChinese, "GB18030");
    std::string bytes = test_support::read_file(gb);
    bytes.insert(bytes.size() / 2, "\x81\x20");
    test_support::write_file(gb, bytes);
    const std::string text = read(gb);
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_TRUE(text.starts_with(kChinese.substr(0, 60)));
    EXPECT_TRUE(text.ends_with(kChinese.substr(kChinese.size() - 60)));
}

TEST_F(TextFileTest, ReadFailuresAndTheSizeBound) {
    auto missing = import::read_text_file(dir_.path() / "missing.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), velmora::ErrorKind::Io);
    auto folder = import::read_text_file(dir_.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), velmora::ErrorKind::Io);

    fs::path big = dir_.path() / "big.txt";
    test_support::write_file(big, "x");
    fs::resize_file(big, import::kMaxTextFileBytes + 1);
    auto over = import::read_text_file(big);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), "文本文件过大（128.0 MB），上限 128 MB");
}

}  // namespace
