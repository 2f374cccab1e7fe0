// The content-security policy of the UI pages: the configured text, completed
// per page with the script hashes of the asset table and the nonce of the
// shell's own injected scripts.
//
// style-src only ever receives the hashes of inline styles that a page itself
// carries (the UI's pages carry none). A browser ignores 'unsafe-inline' in a
// directive as soon as it holds a hash or nonce, so a nonce there would silently
// switch off every inline style and style attribute of the UI; the shell
// injects its styles as user styles instead, which need neither.
#include <string>
#include <vector>

#include "shell/config_data.h"
#include "shell/context.h"

namespace velmora::shell {
namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t semi = policy.find(';', start);
        std::string_view part =
            policy.substr(start, semi == std::string_view::npos ? semi : semi - start);
        Directive d;
        std::size_t pos = 0;
        while (pos < part.size()) {
            std::size_t begin = part.find_first_not_of(" \t\r\n", pos);
            if (begin == std::string_view::npos) break;
            std::size_t end = part.find_first_of(" \t\r\n", begin);
            std::string token(
                part.substr(begin, end == std::string_view::npos ? end : end - begin));
            if (d.name.empty())
                d.name = std::move(token);
            else
                d.sources.push_back(std::move(token));
            pos = end == std::string_view::npos ? part.size() : end;
        }
        if (!d.name.empty()) directives.push_back(std::move(d));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return directives;
}

Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
    for (auto& d : directives)
        if (d.name == name) return &d;
    return nullptr;
}

}  // namespace

std::string_view csp_policy() {
    return configured_context().csp;
}

std::string page_policy(std::string_view policy, const std::vector<AssetHash>& hashes,
                        std::optional<std::string_view> script_nonce) {
    std::vector<Directive> directives = parse_policy(policy);
    Directive* script_src = find_directive(directives, "script-src");
    Directive* style_src = find_directive(directives, "style-src");
    for (const AssetHash& h : hashes) {
        Directive* target = h.kind == AssetHash::Kind::Script ? script_src : style_src;
        if (target) target->sources.push_back(h.source);
    }
    if (script_nonce && script_src)
        script_src->sources.push_back("'nonce-" + std::string(*script_nonce) + "'");

    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

}  // namespace velmora::shell
