// The per-page policy: hashes and the shell's nonce added to the configured text.
#include <gtest/gtest.h>

#include "shell/context.h"

namespace velmora::shell {
namespace {

// Checks how page_policy merges script and style hashes and an optional nonce into a policy text.
// The tests feed it either csp_policy() or a short handwritten policy, then compare the whole
// result or single directives. directive() cuts those out: it walks the text from one "; " to the
// next and returns the first part that is the name alone or the name followed by a space, or an
// empty string if there is none.
std::string directive(const std::string& policy, const std::string& name) {
    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = policy.find("; ", start);
        std::string part = policy.substr(start, end == std::string::npos ? end : end - start);
        // The added space keeps a longer name from matching: "script-src" must not find
        // "script-src-elem 'self'".
        if (part == name || part.starts_with(name + " ")) return part;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return {};
}

const AssetHash kScriptA{AssetHash::Kind::Script,
                         "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};
const AssetHash kScriptB{AssetHash::Kind::Script,
                         "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
const AssetHash kStyle{AssetHash::Kind::Style,
                       "'sha256-SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS='"};

TEST(PagePolicy, UnchangedTextWithoutHashesOrNonce) {
    EXPECT_EQ(page_policy(csp_policy(), {}, std::nullopt), csp_policy());
}

TEST(PagePolicy, ScriptHashesThenNonceGoToScriptSrcOnly) {
    std::string policy = page_policy(csp_policy(), {kScriptA, kScriptB}, "n0nce");
    EXPECT_EQ(directive(policy, "script-src"),
              "script-src 'self' " + kScriptA.source + " " + kScriptB.source + " 'nonce-n0nce'");
    // A nonce or hash in style-src would make the browser drop 'unsafe-inline'.
    EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
    // First and last position agree, so the nonce occurs once; the script-src check above has
    // already ruled out that it is absent.
    EXPECT_EQ(policy.find("n0nce"), policy.rfind("n0nce"));
    // Every other directive keeps its text and place.
    std::string without = policy;
    // Puts the plain script-src back, so that comparing the whole text shows any change elsewhere.
    without.replace(without.find("script-src"), directive(policy, "script-src").size(),
                    "script-src 'self'");
    EXPECT_EQ(without, csp_policy());
}

TEST(PagePolicy, StyleHashesOfAPageGoToStyleSrc) {
    // The style hash comes first in the list, yet each hash lands in the directive of its own
    // kind.
    std::string policy = page_policy(csp_policy(), {kStyle, kScriptA}, std::nullopt);
    EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline' " + kStyle.source);
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' " + kScriptA.source);
}

TEST(PagePolicy, MissingDirectiveDropsThatKind) {
    // With neither script-src nor style-src present, hashes and nonce are left out: no directive
    // is created and default-src is not widened.
    std::string policy = page_policy("default-src 'self'; img-src data:", {kScriptA, kStyle}, "n");
    EXPECT_EQ(policy, "default-src 'self'; img-src data:");
}

TEST(PagePolicy, SplitsAtSemicolonsAndSpaces) {
    // Covers doubled, leading and trailing spaces, a missing space after ";" and an empty
    // directive; the result is joined with "; " and single spaces.
    std::string policy =
        page_policy("default-src  'self' ;script-src 'self';; img-src a:  b: ", {kScriptA}, {});
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'self' " + kScriptA.source + "; img-src a: b:");
}

}  // namespace
}  // namespace velmora::shell
