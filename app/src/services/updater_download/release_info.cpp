// The update information document, semantic versions, and the facility
// that asks the endpoints.
#include "services/updater_download/release_info.h"

#include <fmt/format.h>

#include <charconv>

#include "services/http/client.h"
#include "vl_core/json_input.h"
#include "vl_core/utf8.h"

namespace velmora::services::updater_download {

namespace {

// Finds out whether a newer release exists and describes it. ReleaseFacility::build rejects an
// empty endpoint list or a bad current version, then hands copies of its settings to a
// ReleaseChecker. Its check() asks the endpoints in order and passes each 2xx body to
// read_release_info, which compares versions through SemVer before it looks at the platform entry.
// An empty optional means that there is nothing newer, while an error means that no endpoint gave
// a usable answer. Installing is left to the injected Installer.
bool all_digits(std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" and "10" but not "", "+1" or "01". A value above 18446744073709551615 overflows
// from_chars and also gives nullopt.
std::optional<std::uint64_t> number(std::string_view t) {
    if (!all_digits(t) || (t.size() > 1 && t[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

bool identifier_chars(std::string_view t) {
    return !t.empty() &&
           t.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
               std::string_view::npos;
}

// Empty pieces are kept so that callers can reject them: "1..3" gives "1", "" and "3". There is at
// least one piece, even for empty text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

std::expected<std::string, std::string> text_member(const nlohmann::json& object, const char* key,
                                                    const char* where) {
    auto it = object.find(key);
    // A missing, non-string or empty member gives the same error. The order matters, because
    // get_ref throws when the value isn't a string.
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("{}缺少 {}", where, key));
    return it->get<std::string>();
}

// Owns copies of its settings, so it can outlive the facility that built it.
class ReleaseChecker : public UpdateChecker {
  public:
    ReleaseChecker(std::vector<std::string> endpoints, std::string current,
                   std::chrono::milliseconds timeout)
        : endpoints_(std::move(endpoints)), current_(std::move(current)), timeout_(timeout) {}

    std::expected<std::optional<UpdateDescriptor>, std::string> check() override {
        http::ClientSettings settings;
        // Connecting gets at most 15 seconds of the total: a 30-second timeout connects within 15,
        // a 5-second one within 5.
        settings.connect_timeout =
            std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(15));
        settings.total_timeout = timeout_;
        settings.max_body_bytes = kMaxReleaseInfoBytes;
        const http::HttpClient client(http::install_proxy_rule(settings));
        std::vector<std::string> reasons;
        for (const auto& endpoint : endpoints_) {
            http::HttpRequest request;
            request.url = endpoint;
            request.headers.push_back({"Accept", "application/json"});
            auto answer = client.block(std::move(request));
            // The reasons end up in the returned error text, so they carry the result of
            // redact_url and not the endpoint itself.
            std::string where = http::redact_url(endpoint);
            if (!answer) {
                reasons.push_back(
                    fmt::format("{}：{}", where, http::describe_network_error(answer.error())));
                continue;
            }
            if (answer->status < 200 || answer->status >= 300) {
                reasons.push_back(fmt::format("{}：HTTP {}", where, answer->status));
                continue;
            }
            auto read = read_release_info(answer->body, current_);
            if (!read) {
                reasons.push_back(fmt::format("{}：{}", where, read.error()));
                continue;
            }
            // The first readable document decides, even when it says that there is nothing newer;
            // later endpoints aren't asked.
            return *read;
        }
        std::string joined;
        for (const auto& r : reasons) joined += (joined.empty() ? "" : "；") + r;
        // No reasons can only mean that the loop had no endpoints.
        return std::unexpected(joined.empty() ? std::string("没有配置更新地址") : joined);
    }

  private:
    std::vector<std::string> endpoints_;
    std::string current_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // The build part is cut off before the search for "-", since it may contain dashes:
    // "1.2.3+a-b" has no pre-release. "v1.2.0-rc.1+build.5" ends up as 1.2.0 with pre {"rc", "1"},
    // and the build part is checked but not stored.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass number(), which refuses "01" and overflow.
            // operator<=> relies on this when it dereferences number() unchecked.
            if (!identifier_chars(part) || (all_digits(part) && !number(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    // The parts compare as numbers, so 3.10.0 comes after 3.9.0.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
        return c;
    // A version with a pre-release part comes before the same one without.
    if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
    if (pre.empty()) return std::strong_ordering::greater;
    if (o.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
        // Two numeric identifiers compare by value, so rc.2 comes before rc.10. A numeric one
        // comes before one with letters, and the rest compare as text.
        bool na = all_digits(pre[i]), nb = all_digits(o.pre[i]);
        if (na && nb) {
            auto x = *number(pre[i]), y = *number(o.pre[i]);
            if (x != y) return x <=> y;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pre[i].compare(o.pre[i]); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // All shared identifiers are equal here, so the longer list is the later version: alpha comes
    // before alpha.1.
    return pre.size() <=> o.pre.size();
}

std::expected<std::optional<UpdateDescriptor>, std::string> read_release_info(
    std::string_view document, std::string_view current_version, std::string_view platform) {
    // Size and encoding are tested before the JSON parser sees the text.
    if (document.size() > kMaxReleaseInfoBytes) return std::unexpected(std::string("更新信息过大"));
    if (!vl_core::utf8::is_valid(document))
        return std::unexpected(std::string("更新信息不是 UTF-8 文本"));
    auto doc = vl_core::read_json_input(document);
    if (!doc)
        return std::unexpected(fmt::format("更新信息不是有效的 JSON：{}", doc.error().message));
    if (!doc->is_object()) return std::unexpected(std::string("更新信息应为 JSON 对象"));
    auto version = text_member(*doc, "version", "更新信息");
    if (!version) return std::unexpected(version.error());
    auto remote = SemVer::parse(*version);
    if (!remote) return std::unexpected(fmt::format("更新信息的版本号无效：{}", *version));
    auto current = SemVer::parse(current_version);
    if (!current) return std::unexpected(fmt::format("当前版本号无效：{}", current_version));
    // Returns before platforms is read, so a document for the running version is no error even
    // without a package for this platform. A running 3.6.0-rc.1 does get 3.6.0 offered.
    if (*remote <= *current) return std::optional<UpdateDescriptor>{};

    UpdateDescriptor update;
    // Kept as the document spells it, including a leading "v"; source_list strips that itself.
    update.version = *version;
    // Notes are optional, and a value of another type is ignored rather than failing the update.
    if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string())
        update.body = notes->get<std::string>();
    auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object())
        return std::unexpected(std::string("更新信息缺少 platforms"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("更新信息里没有 {} 的安装包", platform));
    std::string where = fmt::format("{} 的安装包", platform);
    auto url = text_member(*entry, "url", where.c_str());
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://") && !url->starts_with("http://"))
        return std::unexpected(fmt::format("{}地址无效", where));
    // Only presence is checked here; decoding waits until the package is verified.
    auto signature = text_member(*entry, "signature", where.c_str());
    if (!signature) return std::unexpected(signature.error());
    update.download_url = std::move(*url);
    update.signature = std::move(*signature);
    return std::optional<UpdateDescriptor>(std::move(update));
}

ReleaseFacility::ReleaseFacility(std::vector<std::string> endpoints, std::string current_version,
                                 Installer installer)
    : endpoints_(std::move(endpoints)),
      current_version_(std::move(current_version)),
      installer_(std::move(installer)) {}

std::expected<std::unique_ptr<UpdateChecker>, std::string> ReleaseFacility::build(
    std::chrono::milliseconds request_timeout) {
    if (endpoints_.empty()) return std::unexpected(std::string("没有配置更新地址"));
    // Checked up front, since a bad current version would otherwise fail again for each endpoint's
    // document.
    if (!SemVer::parse(current_version_))
        return std::unexpected(fmt::format("当前版本号无效：{}", current_version_));
    return std::make_unique<ReleaseChecker>(endpoints_, current_version_, request_timeout);
}

std::expected<void, std::string> ReleaseFacility::install(const UpdateDescriptor& update,
                                                          const std::filesystem::path& package) {
    // Calling an empty std::function would throw, so a missing installer becomes an ordinary
    // error.
    if (!installer_) return std::unexpected(std::string("没有可用的安装组件"));
    return installer_(update, package);
}

}  // namespace velmora::services::updater_download
