/*
 * Converts the snapshot types to JSON and back, forms and parses package names, and holds the
 * replaceable clock, host name and random sources. Manifest text goes through a strict streaming
 * reader, while command arguments arrive as parsed JSON and are checked by lookup.
 * device_snapshot_name and parse_snapshot_name depend on the same prefix and suffix. The host name
 * and the time are taken from the current seams, which a ScopedSnapshotSeams replaces for as long
 * as it lives.
 */
#include "services/sync_package.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <mutex>

#include "crypto/crypto.h"
#include "util/json_mismatch.h"
#include "util/strict_json.h"

namespace velmora::services::sync {

namespace sj = util::strict_json;
using nlohmann::ordered_json;

// ---- JSON forms ------------------------------------------------------------------------

ordered_json to_json(const SyncScope& s) {
    // ordered_json keeps insertion order, so the order of these statements is the order of the
    // keys in the text.
    ordered_json j = ordered_json::object();
    j["notes"] = s.notes;
    j["images"] = s.images;
    j["pdfs"] = s.pdfs;
    j["sources"] = s.sources;
    j["settings"] = s.settings;
    return j;
}

ordered_json to_json(const SyncStats& s) {
    ordered_json j = ordered_json::object();
    j["notesCount"] = s.notes_count;
    j["foldersCount"] = s.folders_count;
    j["tagsCount"] = s.tags_count;
    j["imagesCount"] = s.images_count;
    j["pdfsCount"] = s.pdfs_count;
    j["sourcesCount"] = s.sources_count;
    j["assetsSize"] = s.assets_size;
    return j;
}

ordered_json to_json(const SyncManifest& m) {
    ordered_json j = ordered_json::object();
    j["schemaVersion"] = m.schema_version;
    j["device"] = m.device;
    j["exportedAt"] = m.exported_at;
    j["appVersion"] = m.app_version;
    j["scope"] = to_json(m.scope);
    j["stats"] = to_json(m.stats);
    // An empty optional is left out rather than written as null, matching the two fields marked
    // false in kManifestFields.
    if (m.is_dev) j["isDev"] = *m.is_dev;
    if (m.db_user_version) j["dbUserVersion"] = *m.db_user_version;
    return j;
}

ordered_json to_json(const SyncResult& r) {
    ordered_json j = ordered_json::object();
    j["stats"] = to_json(r.stats);
    j["finishedAt"] = r.finished_at;
    return j;
}

ordered_json to_json(const RemoteSnapshot& s) {
    ordered_json j = ordered_json::object();
    j["filename"] = s.filename;
    j["device"] = s.device;
    return j;
}

std::string manifest_text(const SyncManifest& manifest) {
    // With the replace handler invalid UTF-8, in a device name for instance, comes out as U+FFFD;
    // the default handler would make dump throw.
    return to_json(manifest).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string stats_text(const SyncStats& stats) {
    return to_json(stats).dump();
}

// ---- the strict manifest reader ----------------------------------------------------------

namespace {

// Assigns only on success; an error is handed up unchanged and the slot keeps its value.
template <class T, class V>
sj::Result<void> put(T& slot, sj::Result<V> value) {
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
}

sj::Result<std::uint64_t> read_u64(sj::Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != sj::ValueKind::Number) return std::unexpected(sj::invalid_type(r, "u64"));
    // Taken before the number is read, since reading moves the offset and the errors below are
    // placed here. A signed -3 is refused as an invalid value, a floating point 1.5 as an invalid
    // type.
    std::size_t at = r.offset();
    auto n = r.number_value();
    if (!n) return std::unexpected(n.error());
    if (n->kind == sj::Number::Kind::Unsigned) return n->u;
    if (n->kind == sj::Number::Kind::Signed)
        return std::unexpected(
            r.error_at(fmt::format("invalid value: integer `{}`, expected u64", n->i), at));
    return std::unexpected(
        r.error_at(fmt::format("invalid type: floating point `{}`, expected u64", n->d), at));
}

// read_record passes the index of a field in this table, so the slots in read_scope_strict must
// stand in the same order. All are bool: a swapped pair would compile and mix up the scope.
constexpr std::array<sj::Field, 5> kScopeFields = {
    {{"notes", true}, {"images", true}, {"pdfs", true}, {"sources", true}, {"settings", true}}};

sj::Result<SyncScope> read_scope_strict(sj::Reader& r) {
    SyncScope s;
    auto ok = sj::read_record(
        r, "struct SyncScope", kScopeFields, [&](std::size_t i) -> sj::Result<void> {
            bool* slots[] = {&s.notes, &s.images, &s.pdfs, &s.sources, &s.settings};
            return put(*slots[i], sj::read_bool(r));
        });
    if (!ok) return std::unexpected(ok.error());
    return s;
}

constexpr std::array<sj::Field, 7> kStatsFields = {{{"notesCount", true},
                                                    {"foldersCount", true},
                                                    {"tagsCount", true},
                                                    {"imagesCount", true},
                                                    {"pdfsCount", true},
                                                    {"sourcesCount", true},
                                                    {"assetsSize", true}}};

sj::Result<SyncStats> read_stats_strict(sj::Reader& r) {
    SyncStats s;
    auto ok = sj::read_record(
        r, "struct SyncStats", kStatsFields, [&](std::size_t i) -> sj::Result<void> {
            // Same order as kStatsFields; as every slot is a u64, the compiler would not notice a
            // mismatch.
            std::uint64_t* slots[] = {&s.notes_count,  &s.folders_count, &s.tags_count,
                                      &s.images_count, &s.pdfs_count,    &s.sources_count,
                                      &s.assets_size};
            return put(*slots[i], read_u64(r));
        });
    if (!ok) return std::unexpected(ok.error());
    return s;
}

// The position of each entry is its case number in read_manifest, so a new field needs both. The
// last two are optional, and a manifest without them still reads.
constexpr std::array<sj::Field, 8> kManifestFields = {{{"schemaVersion", true},
                                                       {"device", true},
                                                       {"exportedAt", true},
                                                       {"appVersion", true},
                                                       {"scope", true},
                                                       {"stats", true},
                                                       {"isDev", false},
                                                       {"dbUserVersion", false}}};

}  // namespace

Result<SyncManifest> read_manifest(std::string_view text) {
    // The bound comes before the reader is set up, so an oversized text is refused without being
    // parsed.
    if (text.size() > kMaxManifestBytes)
        return std::unexpected(AppError::json(
            fmt::format("manifest of {} bytes exceeds {} bytes", text.size(), kMaxManifestBytes)));
    sj::Reader r(text);
    SyncManifest m;
    auto ok = sj::read_record(
        r, "struct SyncManifest", kManifestFields, [&](std::size_t i) -> sj::Result<void> {
            switch (i) {
                case 0:
                    return put(m.schema_version, sj::read_u32(r));
                case 1:
                    return put(m.device, sj::read_string(r));
                case 2:
                    return put(m.exported_at, sj::read_string(r));
                case 3:
                    return put(m.app_version, sj::read_string(r));
                case 4:
                    return put(m.scope, read_scope_strict(r));
                case 5:
                    return put(m.stats, read_stats_strict(r));
                case 6:
                    return put(m.is_dev, sj::read_optional(r, sj::read_bool));
                default:
                    return put(m.db_user_version, sj::read_optional(r, sj::read_i32));
            }
        });
    // Asked only after the record was read well, so the first error is the one reported.
    if (ok) ok = r.finish();
    if (!ok) return std::unexpected(AppError::json(ok.error().text()));
    return m;
}

// ---- command arguments -------------------------------------------------------------------

std::expected<SyncScope, std::string> read_scope(const nlohmann::json& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct SyncScope");
    SyncScope s;
    std::pair<const char*, bool*> fields[] = {{"notes", &s.notes},
                                              {"images", &s.images},
                                              {"pdfs", &s.pdfs},
                                              {"sources", &s.sources},
                                              {"settings", &s.settings}};
    // Goes through the fields in a fixed order, so an empty object is reported as missing `notes`.
    // Other keys are ignored.
    for (auto& [key, slot] : fields) {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_boolean()) return util::invalid_type(*it, "a boolean");
        *slot = it->get<bool>();
    }
    return s;
}

std::expected<WebDavConfig, std::string> read_webdav_config(const nlohmann::json& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct WebDavConfig");
    WebDavConfig c;
    for (auto [key, slot] : {std::pair{"url", &c.url}, std::pair{"username", &c.username}}) {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return util::invalid_type(*it, "a string");
        *slot = it->get<std::string>();
    }
    // Unlike the two fields above, the password may be absent or null, and then stays at its
    // default; any other non-string is an error.
    if (auto it = v.find("password"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return util::invalid_type(*it, "a string");
        c.password = it->get<std::string>();
    }
    return c;
}

std::expected<SyncMode, std::string> read_sync_mode(const nlohmann::json& v) {
    if (!v.is_string()) return util::invalid_type(v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    // The match is exact: "Merge" is an unknown variant.
    if (text == "merge") return SyncMode::Merge;
    if (text == "overwrite") return SyncMode::Overwrite;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `merge` or `overwrite`", text));
}

// ---- names on the server -----------------------------------------------------------------

std::string device_word(std::optional<std::string_view> host_name) {
    if (!host_name) return "unknown";
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(host_name->data(), static_cast<std::int32_t>(host_name->size())));
    std::string back;
    text.toUTF8String(back);
    // ICU puts U+FFFD in place of malformed bytes, so the text differs after the round trip
    // exactly when the input was malformed.
    if (back != *host_name) return "unknown";  // not valid UTF-8
    icu::UnicodeString mapped;
    for (std::int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        // Steps by whole code points: one outside the basic plane takes two UTF-16 units and must
        // not be split.
        i += U16_LENGTH(c);
        // Keeps letters, numbers and "-", and turns each other code point into one "_", path
        // separators and dots included: "My PC.local" ends as "my_pc_local" once lowered.
        bool keep = c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                    (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
        mapped.append(keep ? c : UChar32('_'));
    }
    // The root locale keeps the name independent of the user's language; under Turkish rules "I"
    // would not become "i".
    mapped.toLower(icu::Locale::getRoot());
    std::string out;
    mapped.toUTF8String(out);
    return out;
}

std::string device_snapshot_name() {
    // The view passed on below points into this string, which therefore has to outlive the call.
    auto host = snapshot_seams().host_name();
    return fmt::format("vl-sync-{}.zip",
                       device_word(host ? std::optional<std::string_view>(*host) : std::nullopt));
}

// Strips the suffix by its length (8 or 4), then the prefix as often as it is repeated:
// "vl-sync-my_pc.zip.enc" gives the device "my_pc", and so does "vl-sync-vl-sync-my_pc.zip". Names
// without the prefix or with another ending answer nullopt.
std::optional<RemoteSnapshot> parse_snapshot_name(std::string_view name) {
    constexpr std::string_view kPrefix = "vl-sync-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string_view stem;
    if (name.ends_with(".zip.enc")) {
        stem = name.substr(0, name.size() - 8);
    } else if (name.ends_with(".zip")) {
        stem = name.substr(0, name.size() - 4);
    } else {
        return std::nullopt;
    }
    while (stem.starts_with(kPrefix)) stem.remove_prefix(kPrefix.size());
    // The filename stays whole, as it is the name on the server; only the device part is
    // shortened.
    return RemoteSnapshot{std::string(name), std::string(stem)};
}

// ---- seams -------------------------------------------------------------------------------

namespace {

std::optional<std::string> real_host_name() {
    char buf[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // cuts short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

std::array<std::uint8_t, 12> real_nonce() {
    auto salt = crypto::random_salt();
    std::array<std::uint8_t, 12> nonce{};
    // Takes the first 12 bytes of a fresh salt, so the salt must never become shorter than that.
    std::copy_n(salt.begin(), nonce.size(), nonce.begin());
    return nonce;
}

SnapshotSeams real_seams() {
    // Filled by position, so the order has to follow the members of SnapshotSeams.
    return {real_host_name, [] { return std::chrono::system_clock::now(); }, crypto::random_salt,
            real_nonce};
}

std::mutex& seams_mutex() {
    static std::mutex m;
    return m;
}

SnapshotSeams& current_seams() {
    // Built on first use, so code that runs during static initialisation can already ask for it.
    static SnapshotSeams seams = real_seams();
    return seams;
}

}  // namespace

const SnapshotSeams& snapshot_seams() {
    // A reference to the one shared object, not a copy: a caller that keeps it sees later
    // replacements.
    return current_seams();
}

ScopedSnapshotSeams::ScopedSnapshotSeams(SnapshotSeams seams) {
    std::lock_guard lock(seams_mutex());
    previous_ = current_seams();
    SnapshotSeams real = real_seams();
    SnapshotSeams& now = current_seams();
    // A member left empty falls back to the real source, not to the one in force before, so a
    // nested scope inherits nothing from the outer one.
    now.host_name = seams.host_name ? seams.host_name : real.host_name;
    now.now = seams.now ? seams.now : real.now;
    now.salt = seams.salt ? seams.salt : real.salt;
    now.nonce = seams.nonce ? seams.nonce : real.nonce;
}

ScopedSnapshotSeams::~ScopedSnapshotSeams() {
    std::lock_guard lock(seams_mutex());
    // Puts back the whole set saved by the constructor. Scopes must therefore end in reverse
    // order: if an outer one ended first, the inner one would bring the outer replacement back.
    current_seams() = previous_;
}

std::string now_local_iso() {
    std::time_t t = std::chrono::system_clock::to_time_t(snapshot_seams().now());
    std::tm local{};
    // localtime_r fills the caller's struct, where localtime would share a static one between
    // threads. The resulting text is local time to the second, without a zone offset.
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

}  // namespace velmora::services::sync
