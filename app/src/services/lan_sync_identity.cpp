// The LAN sync identity: certificate pair, token, port, device name and
// addresses. Secrets (token, private key) are never logged.
#include "services/lan_sync_identity.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/crypto.h"
#include "database/app_config.h"
#include "services/lan_sync.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"

namespace velmora::services::lan_sync {

namespace {

constexpr const char* kCertCommonName = "Velmora LAN Sync";
constexpr const char* kNotBefore = "750101000000Z";   // UTCTime, 1975-01-01
constexpr const char* kNotAfter = "40960101000000Z";  // GeneralizedTime, 4096-01-01
constexpr const char* kProbeAddress = "223.5.5.5";    // a public DNS resolver; never sent to
constexpr std::uint16_t kProbePort = 53;
// Compared with starts_with, so "rmnet" also covers names such as "rmnet_data0". "v4-rmnet" needs
// its own entry because it does not begin with "rmnet".
constexpr std::string_view kSkippedPrefixes[] = {"rmnet", "ccmni", "pdp", "v4-rmnet", "clat"};

// Each load-or-create runs read, generate and store under its own lock so
// that two first callers end with the same value.
std::mutex& cert_mutex() {
    // The certificate and the token have separate mutexes, and no function here holds both.
    // pairing_payload takes them one after the other, so there is no lock order to keep.
    static std::mutex m;
    return m;
}
std::mutex& token_mutex() {
    static std::mutex m;
    return m;
}

// The free function is a template argument, so the deleter holds no state. Every early return in
// build_cert releases what was made so far through these pointers.
template <class T, void (*Free)(T*)>
struct OsslFree {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OsslFree<ASN1_TIME, ASN1_TIME_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_free>>;

// Frees the stack together with the names in it, so a name that was pushed must not be freed again
// on its own.
void free_general_names(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES, free_general_names>>;

std::expected<void, std::string> check(bool ok, std::string_view what) {
    if (ok) return {};
    return std::unexpected(crypto::openssl_error(what));
}

// The return leaves the function that uses the macro, so it fits only where the result is a
// std::expected with a std::string error. The condition is evaluated once, and the do/while makes
// the whole a single statement.
#define LAN_CHECK(cond, what)                                   \
    do {                                                        \
        if (auto checked = check((cond), (what)); !checked)     \
            return std::unexpected(std::move(checked.error())); \
    } while (0)

// Builds in a fixed order: key, certificate fields, public key, signature, then the two DER
// encodings. The signature covers every field set before it, so a new field or extension belongs
// above X509_sign.
std::expected<LanCert, std::string> build_cert() {
    // The two null arguments select OpenSSL's default library context and no property query.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    LAN_CHECK(key != nullptr, "EC key generation failed");

    X509Ptr cert(X509_new());
    LAN_CHECK(cert != nullptr, "X509_new failed");
    LAN_CHECK(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version failed");

    // A random positive 127-bit serial: unique enough for a self-signed
    // certificate that nobody else issues under this name.
    BnPtr serial(BN_new());
    LAN_CHECK(serial != nullptr, "BN_new failed");
    // BN_RAND_TOP_ANY leaves the top bits to chance, so the number may be shorter than 127 bits.
    // Staying below 2^127 keeps the sign bit clear, and the value fits in 16 DER bytes.
    LAN_CHECK(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
              "BN_rand failed");
    // X509_get_serialNumber returns the certificate's own field, which is filled in place here.
    // There is nothing to set or free afterwards.
    LAN_CHECK(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
              "serial number failed");

    // RFC 5280 wants UTCTime up to 2049 and GeneralizedTime after.
    Asn1TimePtr not_before(ASN1_TIME_new());
    Asn1TimePtr not_after(ASN1_TIME_new());
    LAN_CHECK(not_before && not_after, "ASN1_TIME_new failed");
    // UTCTime has a two-digit year, where 50 to 99 mean 19xx, so "75" is 1975. The year 4096 needs
    // the four digits of GeneralizedTime.
    LAN_CHECK(ASN1_UTCTIME_set_string(not_before.get(), kNotBefore) == 1, "notBefore failed");
    LAN_CHECK(ASN1_GENERALIZEDTIME_set_string(not_after.get(), kNotAfter) == 1, "notAfter failed");
    // The set1 calls copy the time, so not_before and not_after still own and free their objects.
    LAN_CHECK(X509_set1_notBefore(cert.get(), not_before.get()) == 1, "notBefore failed");
    LAN_CHECK(X509_set1_notAfter(cert.get(), not_after.get()) == 1, "notAfter failed");

    // This pointer belongs to the certificate. Adding the entry edits the subject in place, and
    // the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    LAN_CHECK(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(kCertCommonName),
                                         -1, -1, 0) == 1,
              "subject failed");
    // The issuer is a copy of the subject, as a self-signed certificate needs. It has to follow
    // the CN entry, or the copy would be an empty name.
    LAN_CHECK(X509_set_issuer_name(cert.get(), name) == 1, "issuer failed");

    NamesPtr names(GENERAL_NAMES_new());
    LAN_CHECK(names != nullptr, "GENERAL_NAMES_new failed");
    // dns and text are raw pointers because their ownership moves: text goes into dns, then dns
    // goes into names. Until each handover succeeds, the failure path must free them by hand.
    GENERAL_NAME* dns = GENERAL_NAME_new();
    LAN_CHECK(dns != nullptr, "GENERAL_NAME_new failed");
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr ||
        ASN1_STRING_set(text, kCertDnsName, static_cast<int>(std::strlen(kCertDnsName))) != 1) {
        // text may be null here, which the OpenSSL free functions accept.
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(dns);
        return std::unexpected(crypto::openssl_error("subject alternative name failed"));
    }
    // From here dns owns text, so the failure branch below frees dns alone. Freeing text as well
    // would be a double free.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
        GENERAL_NAME_free(dns);
        return std::unexpected(crypto::openssl_error("subject alternative name failed"));
    }
    // The extension is encoded from names, which keeps its ownership. The 0 marks it as not
    // critical, and X509V3_ADD_DEFAULT refuses a second extension of the same kind.
    LAN_CHECK(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0,
                                X509V3_ADD_DEFAULT) == 1,
              "subject alternative name failed");

    LAN_CHECK(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey failed");
    // X509_sign returns the signature's length rather than 1, hence the test for a positive value.
    LAN_CHECK(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign failed");

    LanCert out;
    // The i2d functions are called twice: with a null output they only return the length, then
    // they write into a buffer of that size.
    int cert_len = i2d_X509(cert.get(), nullptr);
    LAN_CHECK(cert_len > 0, "certificate encoding failed");
    out.cert_der.resize(static_cast<std::size_t>(cert_len));
    // i2d moves the pointer it is given past the written bytes, so it gets this copy and not the
    // vector's own pointer.
    unsigned char* p = out.cert_der.data();
    LAN_CHECK(i2d_X509(cert.get(), &p) == cert_len, "certificate encoding failed");

    // This PKCS#8 form is not encrypted. The key is in the clear in LanCert, and store_cert seals
    // it before it reaches the database.
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    LAN_CHECK(p8 != nullptr, "PKCS#8 conversion failed");
    int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    LAN_CHECK(key_len > 0, "PKCS#8 encoding failed");
    out.key_der.resize(static_cast<std::size_t>(key_len));
    p = out.key_der.data();
    LAN_CHECK(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) == key_len, "PKCS#8 encoding failed");
    return out;
}

#undef LAN_CHECK

std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
    std::string b64 = crypto::base64_encode(der);
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    // Lines hold at most 64 characters: 136 characters of Base64 give lines of 64, 64 and 8.
    // append stops at the end of the text, and a length that is a multiple of 64 adds no empty
    // line.
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out.push_back('\n');
    }
    out += fmt::format("-----END {}-----\n", label);
    return out;
}

bool is_blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

// Both values in one transaction: a stored certificate never pairs with
// another certificate's key.
Result<void> store_cert(database::DbHandle& db, const LanCert& pair) {
    // Sealing and encoding come before the connection is locked, so a failure here returns with no
    // transaction open and the lock is not held during the encryption.
    auto sealed_key = TRY(crypto::encrypt_if_plain(crypto::base64_encode(pair.key_der)));
    std::string cert_text = crypto::base64_encode(pair.cert_der);
    auto conn = TRY(database::lock_conn(db));
    auto tx = TRY(vl_core::sql::Savepoint::begin_write(*conn, "lan_cert"));
    // A key that already has a row gets the new value and time instead of a conflict error, so the
    // same statement serves first use and regeneration.
    constexpr const char* kUpsert =
        "INSERT INTO app_config (key, value, updated_at) "
        "VALUES (?1, ?2, datetime('now', 'localtime')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
    TRY(conn->execute(kUpsert, std::string_view(kCertKey), cert_text));
    TRY(conn->execute(kUpsert, std::string_view(kPrivateKeyKey), sealed_key));
    // An error in either write returns before this line, so the pair is never committed by halves.
    TRY(tx.commit());
    return {};
}

std::optional<LanCert> decode_stored(std::string_view cert_text, std::string_view key_text) {
    auto cert = crypto::base64_decode(cert_text);
    if (!cert) return std::nullopt;
    // Undoes store_cert in reverse: the key was encoded and then sealed, so it is opened first and
    // decoded second. The certificate was only encoded.
    auto opened = crypto::decrypt_secret_if_encrypted(key_text);
    if (!opened) return std::nullopt;
    auto key = crypto::base64_decode(*opened);
    if (!key) return std::nullopt;
    return LanCert{std::move(*cert), std::move(*key)};
}

// Takes no lock itself: both callers already hold token_mutex, and locking that std::mutex again
// on the same thread is not allowed. The plain token is returned only once its sealed form is
// stored.
Result<std::string> store_new_token(database::DbHandle& db) {
    std::string token = crypto::generate_token();
    auto sealed = TRY(crypto::encrypt_if_plain(token));
    TRY(database::app_config::set_value(db, kTokenKey, sealed));
    return token;
}

bool is_private(std::uint32_t a) {
    std::uint32_t o1 = a >> 24, o2 = (a >> 16) & 0xff;
    return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// The local address a packet to the Internet would leave from; 0 when
// there is no route. Connecting a UDP socket sends nothing.
std::uint32_t probe_route() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::uint32_t local = 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kProbePort);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // The steps depend on each other, and && stops at the first failure. local then stays 0, and
    // the socket is still closed below. connect makes the kernel choose a route and source
    // address, which getsockname reads back.
    if (::inet_pton(AF_INET, kProbeAddress, &target.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
        bound.sin_family == AF_INET)
        local = ntohl(bound.sin_addr.s_addr);
    ::close(fd);
    return local;
}

}  // namespace

Result<LanCert> generate_lan_cert() {
    auto built = build_cert();
    if (!built)
        return std::unexpected(
            AppError::custom(fmt::format("生成局域网证书失败: {}", built.error())));
    return std::move(*built);
}

Result<LanCert> load_or_create_lan_cert(database::DbHandle& db) {
    std::lock_guard lock(cert_mutex());
    std::string cert_text = config_string(db, kCertKey);
    std::string key_text = config_string(db, kPrivateKeyKey);
    // When one text is missing, both are replaced without a warning, since half a pair is of no
    // use. The warning is for a pair that is present but cannot be decoded or opened. A new
    // certificate has a new fingerprint, so phones that hold the old one no longer match.
    if (!cert_text.empty() && !key_text.empty()) {
        if (auto stored = decode_stored(cert_text, key_text)) return std::move(*stored);
        vl_core::log::warn(kIdentityLogTarget,
                           "[lan-sync] 存的证书解码失败，重新生成（已配对的手机需重新扫码）");
    }
    auto pair = TRY(generate_lan_cert());
    // A pair that could not be stored is not handed out: the caller gets the error, not a
    // certificate that the next call would not find.
    TRY(store_cert(db, pair));
    return pair;
}

std::string cert_pem(std::span<const std::uint8_t> cert_der) {
    return pem_block("CERTIFICATE", cert_der);
}

std::string private_key_pem(std::span<const std::uint8_t> key_der) {
    return pem_block("PRIVATE KEY", key_der);
}

std::string cert_fingerprint(std::span<const std::uint8_t> cert_der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(cert_der.data(), cert_der.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(95);
    for (unsigned int i = 0; i < len; ++i) {
        // The separator goes before each byte but the first: 32 pairs and 31 colons make the 95
        // characters reserved above. Bytes 0x0A and 0xFF give "0A:FF".
        if (i) out.push_back(':');
        out += fmt::format("{:02X}", digest[i]);
    }
    return out;
}

std::string fingerprint_digits(std::string_view fingerprint) {
    std::string out;
    out.reserve(fingerprint.size());
    for (char c : fingerprint)
        if (c != ':') out.push_back(c);
    return out;
}

bool fingerprints_equal(std::string_view a, std::string_view b) {
    // Only letter case is ignored. The separators count, so "0A:FF" and "0AFF" differ, and both
    // sides must be in the same form.
    return vl_core::ascii_equals_ignore_case(a, b);
}

std::uint16_t parse_port_setting(std::string_view text) {
    // Removes one plus sign only, so "+8080" is 8080, while "++8080" fails the digit check below,
    // as do spaces and a minus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return kDefaultPort;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Catches digits that do not fit in 16 bits: "70000" yields the default port, while "65535"
    // and "0" are returned as they are.
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
    return port;
}

std::uint16_t configured_port(database::DbHandle& db) {
    return parse_port_setting(config_string(db, kPortKey));
}

Result<std::string> load_or_create_token(database::DbHandle& db) {
    std::lock_guard lock(token_mutex());
    std::string stored = config_string(db, kTokenKey);
    // A token that cannot be opened is treated like a blank one: it is replaced without an error.
    // The test of opened must come first, because is_blank reads its value.
    if (auto opened = crypto::decrypt_secret_if_encrypted(stored); opened && !is_blank(*opened))
        return std::move(*opened);
    return store_new_token(db);
}

Result<std::string> replace_token(database::DbHandle& db) {
    // Sharing the mutex with load_or_create_token keeps a reset from falling between that
    // function's read and its store, where the two new tokens could overwrite each other.
    std::lock_guard lock(token_mutex());
    return store_new_token(db);
}

std::string device_name_from(std::string_view host_name) {
    // utf8_lossy alters invalid bytes, so an unchanged text is valid UTF-8. pairing_payload relies
    // on this, because the JSON dump throws on invalid UTF-8. The "localhost" test is exact, so
    // "Localhost" is kept.
    if (host_name.empty() || vl_core::utf8_lossy(host_name) != host_name || is_blank(host_name) ||
        host_name == "localhost")
        return kFallbackDeviceName;
    return std::string(host_name);
}

std::string device_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf returns -1 when it has no limit to give, and the minimum of 255 covers that. The
    // extra byte is for the terminator.
    std::size_t size = static_cast<std::size_t>(std::max<long>(max, 255)) + 1;
    std::vector<char> buffer(size, '\0');
    // gethostname may leave a truncated name unterminated. It is told of one byte less than the
    // zeroed buffer has, so the last byte stays a terminator for the string_view below.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return kFallbackDeviceName;
    return device_name_from(std::string_view(buffer.data()));
}

std::vector<std::string> select_ipv4_addrs(const std::vector<InterfaceAddress>& entries,
                                           std::uint32_t probe_local) {
    std::vector<std::uint32_t> kept;
    for (const auto& entry : entries) {
        bool skipped = std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                                   [&](std::string_view p) {
                                       return std::string_view(entry.interface_name).starts_with(p);
                                   });
        if (!skipped && is_private(entry.ipv4)) kept.push_back(entry.ipv4);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (probe_local != 0) {
        auto it = std::find(kept.begin(), kept.end(), probe_local);
        // Moves the probed address to the front and keeps the order of the rest: [a, b, c] with c
        // probed becomes [c, a, b]. A probed address that was filtered out above is not added
        // back.
        if (it != kept.end()) std::rotate(kept.begin(), it, it + 1);
    }
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (auto a : kept) out.push_back(dotted(a));
    return out;
}

std::vector<std::string> local_ipv4_addrs() {
    std::vector<InterfaceAddress> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            // getifaddrs also lists interfaces without an address, where ifa_addr is null, so that
            // test must come before the family is read.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
            auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            // The name is copied into a string and the address turned to host byte order here, so
            // nothing in entries points into the list once it is freed.
            entries.push_back({it->ifa_name, ntohl(in->sin_addr.s_addr)});
        }
        ::freeifaddrs(list);
    }
    if (entries.empty()) return {};
    return select_ipv4_addrs(entries, probe_route());
}

}  // namespace velmora::services::lan_sync
