#include "vl_core/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>

#include "vl_core/hash.h"
#include "vl_core/utf8.h"

namespace {

TEST(NormalizeTitle, EscapesWhiteSpaceAndCase) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" \tHello \t  World\t ", "hello world"},
        {"a\\_b", "a_b"},
        {"a\\bc", "a\\bc"},
        {"a\\1", "a\\1"},
        {"end\\", "end\\"},
        {"two\\\\slashes", "two\\slashes"},
        {"\\*star", "*star"},
        {"   ", ""},
        {"", ""},
        {"ΟΔΟΣ", "οδος"},  // final sigma at the end of the word
        {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
        {"İstanbul", "i̇stanbul"},  // full mapping: one character becomes two
        {"Ｆｕｌｌ", "ｆｕｌｌ"},  // no width folding
        {"Café\u3000Bar\u00a0X", "café bar x"},
    };
    for (const auto& c : cases) EXPECT_EQ(vl_core::normalize_title(c.in), c.out) << c.in;
}

// is_alphanumeric answers the common Chinese characters without ICU: the
// same answer as ICU gives for each of them.
TEST(TextHelpers, AlphanumericChineseCharactersAsIcuHasThem) {
    for (UChar32 c = 0x4E00; c <= 0x9FA5; ++c) {
        const auto type = u_charType(c);
        const bool icu = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                         type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                         type == U_OTHER_NUMBER;
        ASSERT_EQ(vl_core::is_alphanumeric(static_cast<char32_t>(c)), icu) << std::hex << c;
    }
}

TEST(TextHelpers, TrimAndLossyDecoding) {
    EXPECT_EQ(vl_core::trim_white_space("\u3000 a b \t\n"), "a b");
    EXPECT_EQ(vl_core::trim_white_space("   "), "");
    EXPECT_EQ(vl_core::utf8_lossy("ok"), "ok");
    // Maximal subparts: a truncated 3-byte sequence gives one replacement.
    EXPECT_EQ(vl_core::utf8_lossy("a\xE4\xB8"
                                  "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(vl_core::utf8_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
    EXPECT_EQ(vl_core::utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(Hash, Sha256AndUuid) {
    EXPECT_EQ(vl_core::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto u = vl_core::new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(u, vl_core::new_uuid_v4());
}

// One context serves digest after digest: each starts afresh, pieces hash
// like the whole, and a digest of nothing is that of "".
TEST(Hash, Sha256InPiecesReusesItsContext) {
    const std::string big(10000, 'x');
    vl_core::Sha256 sha;
    EXPECT_EQ(sha.hex(), vl_core::sha256_hex(""));
    EXPECT_EQ(sha.update("ab").update("").update("c").hex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.update(big).update("\n").hex(), vl_core::sha256_hex(big + "\n"));
    EXPECT_EQ(sha.update("abc").hex(), vl_core::sha256_hex("abc"));
}

}  // namespace

// The one-pass replacement gives what decoding and encoding again give, on
// short strings of the bytes where the rules of UTF-8 turn.
TEST(Utf8, ReplacementIsTheRoundTripThroughCodePoints) {
    const unsigned char alphabet[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                      0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(65);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(rng() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
        const std::string expected = vl_core::utf8::encode(vl_core::utf8::decode(bytes));
        ASSERT_EQ(vl_core::utf8::replace_invalid(bytes), expected) << testing::PrintToString(bytes);
        ASSERT_EQ(vl_core::utf8_lossy(bytes), expected);
    }
}

// Decoding into a buffer that held a longer or a shorter text gives what a
// fresh decode gives, and so does a walk character by character.
TEST(Utf8, DecodeIntoAUsedBufferAndCharacterByCharacter) {
    const std::string texts[] = {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF\xE4\xB8z", "",
                                 "\xED\xA0\x80x\xF4\x90", "数据库", "plain"};
    std::u32string buffer = U"left over from a longer line of an earlier text";
    for (const auto& bytes : texts) {
        const std::u32string fresh = vl_core::utf8::decode(bytes);
        vl_core::utf8::decode_into(bytes, buffer);
        EXPECT_EQ(buffer, fresh) << testing::PrintToString(bytes);
        std::u32string walked;
        for (std::size_t pos = 0; pos < bytes.size();) {
            walked.push_back(vl_core::utf8::next_char(bytes, pos));
        }
        EXPECT_EQ(walked, fresh) << testing::PrintToString(bytes);
    }
}

TEST(Utf8, DecodeAndEncodeEveryLengthAndRepairs) {
    const std::string bytes = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF\xE4\xB8z";
    const std::u32string chars = vl_core::utf8::decode(bytes);
    EXPECT_EQ(chars, U"a\u00E9\u4E2D\U0001F600\uFFFD\uFFFDz");
    EXPECT_EQ(vl_core::utf8::encode(chars), "a\u00E9\u4E2D\U0001F600\uFFFD\uFFFDz");
    EXPECT_EQ(vl_core::utf8::decode(""), U"");
    EXPECT_EQ(vl_core::utf8::encode(U""), "");
}
