// Captured text turned into note content: one paragraph per line, list
// bullets and numbering dropped, markup escaped.
#include <gtest/gtest.h>

#include <string>

#include "services/quick_capture.h"

namespace {

using velmora::services::quick_capture::parse_capture_lines;

TEST(ParseCaptureLines, ItemsBulletsAndNumbering) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {" \n\t\n", ""},
        {"one line", "<p>one line</p>"},
        {"a\r\nb\n\n\nc  ", "<p>a</p><p>b</p><p>c</p>"},
        {"- dash\n* star\n+ plus", "<p>dash</p><p>star</p><p>plus</p>"},
        {"•dot\n○ ring\n● disc\n■ sq\n□ box\n▪ s\n▫ w\n▸ t\n▶ p\n· mid",
         "<p>dot</p><p>ring</p><p>disc</p><p>sq</p><p>box</p><p>s</p><p>w</p><p>t</p><p>p</p>"
         "<p>mid</p>"},
        {"1. first\n2) second\n10）第十\n3.第三",
         "<p>first</p><p>second</p><p>第十</p><p>第三</p>"},
        {"   - indented\n\t• tabbed", "<p>indented</p><p>tabbed</p>"},
        {"- 1. both", "<p>both</p>"},
        // Only one bullet and one numbering go.
        {"- - twice\n1. 2. twice", "<p>- twice</p><p>2. twice</p>"},
        // Not bullets or numbering: signs and numbers inside the text.
        {"-5 degrees\n*bold*\n+86 phone\n3.14 pi\n2024年\n42",
         "<p>-5 degrees</p><p>*bold*</p>"
         "<p>+86 phone</p><p>3.14 pi</p><p>2024年</p><p>42</p>"},
        // Lines of only a bullet or a number are dropped.
        {"-\n•\n1.\nkept", "<p>kept</p>"},
        {"<b>x</b> & \"q\"", "<p>&lt;b&gt;x&lt;/b&gt; &amp; \"q\"</p>"},
        {"\xE3\x80\x80全角空格开头", "<p>全角空格开头</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_capture_lines(c.in), c.out) << c.in;
}

}  // namespace
