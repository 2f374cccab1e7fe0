// The pairing identity: the certificate profile as openssl reads it, the
// stored pair and token across calls and damaged values, the port and
// device-name rules and the address selection.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "crypto/crypto.h"
#include "database/app_config.h"
#include "db_fixture.h"
#include "services/lan_sync.h"
#include "services/lan_sync_identity.h"
#include "test_support.h"
#include "vl_core/text.h"

namespace {

namespace ls = velmora::services::lan_sync;
namespace cfg = velmora::database::app_config;
using test_support::DbTest;
using test_support::LogCapture;

// Fragment of the log message that marks a stored pair being thrown away. The wording has to match
// the service's own: after a change on one side the "logged" checks fail, but the "not logged"
// checks keep passing without testing anything.
constexpr const char* kRegenWarning = "存的证书解码失败";

// Runs a shell command and returns stdout and stderr together, so an openssl error shows up in the
// text a failed check prints. The exit status is dropped and a failed popen gives an empty string,
// so callers have to look for expected text in the result.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Reads the value as it lies in the table: a sealed one comes back with its "enc:v1:" prefix, not
// opened.
std::string stored(velmora::database::DbHandle& db, const char* key) {
    return ls::config_string(db, key);
}

// Accepts 32 bytes as upper-case hex pairs joined by colons: 32 * 2 digits + 31 colons = 95
// characters.
bool is_fingerprint_text(const std::string& fp) {
    if (fp.size() != 95) return false;
    for (std::size_t i = 0; i < fp.size(); ++i) {
        char c = fp[i];
        // The condition is true for a wrong character. Indexes 2, 5, 8 and so on must be colons;
        // the last index, 94, leaves remainder 1 and so must be a digit.
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

TEST(LanCertProfile, OpensslReadsTheProfile) {
    auto pair = ls::generate_lan_cert();
    ASSERT_TRUE(pair) << pair.error().display();
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "c.der",
                             std::string(pair->cert_der.begin(), pair->cert_der.end()));
    test_support::write_file(dir.path() / "k.der",
                             std::string(pair->key_der.begin(), pair->key_der.end()));
    std::string c = dir.file("c.der"), k = dir.file("k.der");

    std::string text = run("openssl x509 -inform DER -noout -text -in " + c);
    // X.509 counts versions from zero, so version 3 is encoded as 2.
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_NE(text.find("DNS:vl-lan.local"), std::string::npos);
    // Searches again from one past the first hit. With no hit at all, npos + 1 wraps to 0 and this
    // check would pass, so it relies on the name check before it.
    EXPECT_EQ(text.find("DNS:", text.find("DNS:") + 1), std::string::npos) << "one DNS name";
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
    // Also rules out an extended key usage, whose printed title contains the same words.
    EXPECT_EQ(text.find("Key Usage"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << text;

    // UTCTime before 2050, GeneralizedTime after (RFC 5280), as the DER says.
    std::string asn = run("openssl asn1parse -inform DER -in " + c);
    // UTCTime has a two-digit year, and RFC 5280 reads 50 to 99 as 19xx, so 75 means 1975. The
    // year 4096 only fits the four-digit form.
    EXPECT_NE(asn.find("UTCTIME           :750101000000Z"), std::string::npos) << asn;
    EXPECT_NE(asn.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn;

    // Self-signed: verifies against itself.
    std::string pem_path = dir.file("c.pem");
    test_support::write_file(pem_path, ls::cert_pem(pair->cert_der));
    // Without -check_ss_sig openssl does not check the signature of a self-signed trust anchor,
    // and a broken signature could still end in OK.
    std::string verified =
        run("openssl verify -check_ss_sig -partial_chain -CAfile " + pem_path + " " + pem_path);
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;

    // PKCS#8 v1 wrapping an EC key of the same pair, public key included.
    std::string key = run("openssl pkey -inform DER -in " + k + " -noout -text");
    EXPECT_NE(key.find("Private-Key: (256 bit)"), std::string::npos) << key;
    EXPECT_NE(key.find("pub:"), std::string::npos) << key;
    std::string p8 = run("openssl asn1parse -inform DER -in " + k);
    // The PKCS#8 version field, where 0 stands for v1.
    EXPECT_NE(p8.find("INTEGER           :00"), std::string::npos) << p8;
    EXPECT_NE(p8.find("id-ecPublicKey"), std::string::npos) << p8;
    EXPECT_NE(p8.find("prime256v1"), std::string::npos) << p8;
    std::string from_key = run("openssl pkey -inform DER -in " + k + " -pubout");
    std::string from_cert = run("openssl x509 -inform DER -in " + c + " -noout -pubkey");
    // Both commands print the public key in the same PEM form, so equal text proves that key and
    // certificate belong together.
    EXPECT_EQ(from_key, from_cert);
    std::string pem_key_path = dir.file("k.pem");
    test_support::write_file(pem_key_path, ls::private_key_pem(pair->key_der));
    // The PEM form of the key has to lead to the same public key as the DER form.
    EXPECT_EQ(run("openssl pkey -in " + pem_key_path + " -pubout"), from_cert);

    // The fingerprint is SHA-256 of the DER in openssl's own notation.
    std::string sha = run("openssl x509 -inform DER -noout -fingerprint -sha256 -in " + c);
    std::string fp = ls::cert_fingerprint(pair->cert_der);
    // The shape is checked before the search below, because an empty fingerprint would be found in
    // any output.
    EXPECT_TRUE(is_fingerprint_text(fp)) << fp;
    EXPECT_NE(sha.find(fp), std::string::npos) << sha << " / " << fp;
    // 95 characters less 31 colons leaves 64 digits.
    EXPECT_EQ(ls::fingerprint_digits(fp).size(), 64u);
    // Letter case does not matter in a comparison, but the colons do: the bare digits of the same
    // fingerprint count as different.
    EXPECT_TRUE(ls::fingerprints_equal(fp, vl_core::ascii_lower(fp)));
    EXPECT_FALSE(ls::fingerprints_equal(fp, ls::fingerprint_digits(fp)));
}

// Other tests depend on this: they take equal bytes as proof that a pair was loaded, and a changed
// fingerprint as proof that it was made anew.
TEST(LanCertProfile, FreshPairsDiffer) {
    auto a = ls::generate_lan_cert();
    auto b = ls::generate_lan_cert();
    ASSERT_TRUE(a && b);
    EXPECT_NE(ls::cert_fingerprint(a->cert_der), ls::cert_fingerprint(b->cert_der));
    EXPECT_NE(a->key_der, b->key_der);
}

class LanIdentityTest : public DbTest {};

TEST_F(LanIdentityTest, CertificateIsCreatedOnceAndStoredSealed) {
    // Capturing starts before the first call, so this also shows that creating a pair in an empty
    // database is not reported as a decoding failure.
    LogCapture logs;
    auto first = ls::load_or_create_lan_cert(*db_);
    ASSERT_TRUE(first) << first.error().display();
    auto second = ls::load_or_create_lan_cert(*db_);
    ASSERT_TRUE(second);
    // Two generated pairs never match in practice, so equal bytes mean the second call read the
    // stored pair.
    EXPECT_EQ(first->cert_der, second->cert_der);
    EXPECT_EQ(first->key_der, second->key_der);
    EXPECT_FALSE(logs.contains(kRegenWarning));

    // The certificate is public and is stored as plain base64; only the key is sealed.
    EXPECT_EQ(stored(*db_, ls::kCertKey), velmora::crypto::base64_encode(first->cert_der));
    std::string key_text = stored(*db_, ls::kPrivateKeyKey);
    EXPECT_TRUE(key_text.starts_with("enc:v1:")) << "the private key is never stored in the clear";
    auto opened = velmora::crypto::decrypt_secret_if_encrypted(key_text);
    ASSERT_TRUE(opened);
    // The sealed text holds the base64 of the key, not its raw DER, so a reader has to open it
    // first and decode it second.
    EXPECT_EQ(*opened, velmora::crypto::base64_encode(first->key_der));
}

// Certificate and key are replaced together: damage to either one gives a new pair, even if the
// other is still good. The second case starts from the pair that the first one left behind.
TEST_F(LanIdentityTest, DamagedOrHalfStoredPairIsReplaced) {
    struct Case {
        const char* name;
        bool damage_cert;  // else: empty key
        bool warns;
    };
    for (const Case& c :
         {Case{"key empty", false, false}, Case{"line break in cert", true, true}}) {
        SCOPED_TRACE(c.name);
        auto before = ls::load_or_create_lan_cert(*db_);
        ASSERT_TRUE(before);
        if (c.damage_cert) {
            std::string text = stored(*db_, ls::kCertKey);
            // A line break inside the text is enough to make it undecodable; the decoder does not
            // skip whitespace.
            text.insert(10, "\n");
            ASSERT_TRUE(cfg::set_value(*db_, ls::kCertKey, text));
        } else {
            ASSERT_TRUE(cfg::set_value(*db_, ls::kPrivateKeyKey, ""));
        }
        // Created after the damage is done, so it sees only the load under test.
        LogCapture logs;
        auto after = ls::load_or_create_lan_cert(*db_);
        ASSERT_TRUE(after) << after.error().display();
        EXPECT_NE(ls::cert_fingerprint(before->cert_der), ls::cert_fingerprint(after->cert_der));
        // An empty key counts as missing and is replaced silently, while text that is present but
        // cannot be decoded is logged.
        EXPECT_EQ(logs.contains(kRegenWarning), c.warns);
        // The new pair must also reach the database, or the next call would make yet another one.
        EXPECT_EQ(stored(*db_, ls::kCertKey), velmora::crypto::base64_encode(after->cert_der));
    }
}

TEST_F(LanIdentityTest, UnopenableKeyIsReplacedWithWarning) {
    ASSERT_TRUE(ls::load_or_create_lan_cert(*db_));
    // Sealed under another host's key: cannot be opened here.
    ASSERT_TRUE(cfg::set_value(*db_, ls::kPrivateKeyKey,
                               "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    LogCapture logs;
    auto after = ls::load_or_create_lan_cert(*db_);
    ASSERT_TRUE(after);
    // A key that cannot be opened gives the same warning as a certificate that cannot be decoded.
    EXPECT_TRUE(logs.contains(kRegenWarning));
}

TEST_F(LanIdentityTest, PlainValuesOfEarlierVersionsAreUsedAsStored) {
    auto pair = ls::generate_lan_cert();
    ASSERT_TRUE(pair);
    std::string plain_key = velmora::crypto::base64_encode(pair->key_der);
    ASSERT_TRUE(cfg::set_value(*db_, ls::kCertKey, velmora::crypto::base64_encode(pair->cert_der)));
    ASSERT_TRUE(cfg::set_value(*db_, ls::kPrivateKeyKey, plain_key));
    // The outer spaces are part of the value: a token with any visible text is handed out
    // untrimmed.
    ASSERT_TRUE(cfg::set_value(*db_, ls::kTokenKey, "  hand-edited token "));

    auto loaded = ls::load_or_create_lan_cert(*db_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->key_der, pair->key_der);
    auto token = ls::load_or_create_token(*db_);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "  hand-edited token ");
    // Loading a plain key does not seal it on the way; the row keeps its text.
    EXPECT_EQ(stored(*db_, ls::kPrivateKeyKey), plain_key) << "not rewritten";
    EXPECT_EQ(stored(*db_, ls::kTokenKey), "  hand-edited token ");
}

// Blank text and a token that cannot be opened are treated like a missing one: a new token is made
// and stored sealed. Later loads return it until replace_token stores another.
TEST_F(LanIdentityTest, TokenIsMadeWhenMissingOrBlankAndThenStable) {
    // The last one is sealed under another host's key: it cannot be opened here.
    for (const char* old : {"", "   ", "\t\n", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        SCOPED_TRACE(std::string("stored \"") + old + "\"");
        ASSERT_TRUE(cfg::set_value(*db_, ls::kTokenKey, old));
        auto token = ls::load_or_create_token(*db_);
        ASSERT_TRUE(token) << token.error().display();
        EXPECT_EQ(token->size(), 64u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string sealed = stored(*db_, ls::kTokenKey);
        EXPECT_TRUE(sealed.starts_with("enc:v1:"));
        // The second load has to open the sealed text, so this covers the way back as well.
        EXPECT_EQ(*ls::load_or_create_token(*db_), *token);
    }
    // Returns the token made for the last case of the loop, which is still stored.
    auto before = ls::load_or_create_token(*db_);
    auto replaced = ls::replace_token(*db_);
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, *before);
    // The replacement is stored, not just returned.
    EXPECT_EQ(*ls::load_or_create_token(*db_), *replaced);
}

// All threads start on an empty database through the same handle. If finding nothing and storing a
// new value were not one guarded step, two threads could each return a pair of their own.
TEST_F(LanIdentityTest, ConcurrentFirstCallersShareOnePairAndToken) {
    constexpr int kThreads = 6;
    // Sized up front, so each thread writes only its own slot and the vectors need no lock.
    std::vector<std::string> fps(kThreads), tokens(kThreads);
    {
        // The jthreads join when this block closes, before the results are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto pair = ls::load_or_create_lan_cert(*db_);
                auto token = ls::load_or_create_token(*db_);
                // A failed load leaves the slot empty, and the checks after the join report it.
                if (pair) fps[i] = ls::cert_fingerprint(pair->cert_der);
                if (token) tokens[i] = *token;
            });
    }
    EXPECT_EQ(std::set<std::string>(fps.begin(), fps.end()).size(), 1u);
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
    // If every load failed, the set would hold a single empty string and still have size 1.
    EXPECT_FALSE(fps[0].empty());
    EXPECT_FALSE(tokens[0].empty());
}

// Without a working database both loads return an error, not a pair or token that was never saved.
TEST_F(LanIdentityTest, UnusableDatabaseFailsBothLoads) {
    poison();
    auto pair = ls::load_or_create_lan_cert(*db_);
    ASSERT_FALSE(pair);
    auto token = ls::load_or_create_token(*db_);
    ASSERT_FALSE(token);
}

// Digits with at most one leading plus are accepted up to 65535, and 0 is kept as 0. Spaces, a
// minus sign, a bare plus or words give the default 47321, and so does 65536, which would wrap to
// 0 if it were cut to 16 bits.
TEST_F(LanIdentityTest, ConfiguredPortRule) {
    struct Case {
        const char* stored;
        std::uint16_t port;
    };
    for (const Case& c :
         {Case{"8080", 8080}, Case{"+8080", 8080}, Case{" 8080", 47321}, Case{"-1", 47321},
          Case{"65536", 47321}, Case{"port", 47321}, Case{"0", 0}, Case{"80", 80}, Case{"", 47321},
          Case{"+", 47321}, Case{"65535", 65535}, Case{"8080 ", 47321}}) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(cfg::set_value(*db_, ls::kPortKey, c.stored));
        EXPECT_EQ(ls::configured_port(*db_), c.port);
    }
}

// Here the row does not exist at all, unlike the empty string in the table above.
TEST_F(LanIdentityTest, MissingPortIsTheDefault) {
    EXPECT_EQ(ls::configured_port(*db_), 47321);
}

// Only the exact lower-case "localhost", blank names and invalid UTF-8 (a 0xff byte never occurs
// in it) get the fallback name. Other names are kept as they are, outer spaces included.
TEST(LanDeviceName, HostNameRule) {
    struct Case {
        std::string host;
        std::string name;
    };
    for (const Case& c :
         {Case{"localhost", "我的电脑"}, Case{"Localhost", "Localhost"},
          Case{"localhost.localdomain", "localhost.localdomain"}, Case{"", "我的电脑"},
          Case{"   ", "我的电脑"}, Case{"bad\xff", "我的电脑"}, Case{"书房电脑", "书房电脑"},
          Case{" work ", " work "}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ls::device_name_from(c.host), c.name);
    }
    // The host name of the machine running the test is unknown, so only non-emptiness can be
    // checked.
    EXPECT_FALSE(ls::device_name().empty());
}

// Packs the first octet into the top byte: ip(10, 0, 0, 5) is 0x0A000005. The cast comes before
// the shift because 192 << 24 does not fit a signed int.
std::uint32_t ip(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
}

TEST(LanAddresses, SelectionSkipsMobileLinksSortsAndPutsTheRouteFirst) {
    std::vector<ls::InterfaceAddress> machine = {
        {"eth0", ip(192, 168, 1, 20)},     {"wlan0", ip(10, 0, 0, 5)},
        {"rmnet_data0", ip(10, 45, 3, 2)}, {"docker0", ip(172, 17, 0, 1)},
        {"lo", ip(127, 0, 0, 1)},
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ls::select_ipv4_addrs(machine, ip(192, 168, 1, 20)),
              (V{"192.168.1.20", "10.0.0.5", "172.17.0.1"}));
    EXPECT_EQ(ls::select_ipv4_addrs(machine, ip(10, 0, 0, 5)),
              (V{"10.0.0.5", "172.17.0.1", "192.168.1.20"}));
    // A route through a shared-space or failed probe changes nothing.
    EXPECT_EQ(ls::select_ipv4_addrs(machine, ip(100, 64, 7, 9)),
              (V{"10.0.0.5", "172.17.0.1", "192.168.1.20"}));
    // Zero stands for no known route and leaves plain ascending order.
    EXPECT_EQ(ls::select_ipv4_addrs(machine, 0), (V{"10.0.0.5", "172.17.0.1", "192.168.1.20"}));

    std::vector<ls::InterfaceAddress> prefixes = {
        {"clat4", ip(10, 1, 1, 1)},  {"v4-rmnet_data2", ip(10, 1, 1, 2)},
        {"rmnetx", ip(10, 1, 1, 3)}, {"ccmni0", ip(10, 1, 1, 4)},
        {"pdp0", ip(10, 1, 1, 5)},   {"eth-rmnet", ip(10, 1, 1, 6)},
        {"eth1", ip(10, 1, 1, 6)},   {"br0", ip(172, 31, 255, 255)},
        {"br1", ip(172, 32, 0, 1)},  {"br2", ip(172, 15, 0, 1)},
        {"wan", ip(8, 8, 8, 8)},     {"ll", ip(169, 254, 1, 1)},
        {"cgn", ip(100, 64, 0, 1)},  {"br3", ip(192, 169, 0, 1)},
    };
    EXPECT_EQ(ls::select_ipv4_addrs(prefixes, 0), (V{"10.1.1.6", "172.31.255.255"}));
    // Being the route's address does not let a public address in.
    EXPECT_TRUE(
        ls::select_ipv4_addrs({{"lo", ip(127, 0, 0, 1)}, {"wan", ip(8, 8, 8, 8)}}, ip(8, 8, 8, 8))
            .empty());
}

// The result depends on the machine, so only the form of each entry is checked; an empty list
// passes.
TEST(LanAddresses, MachineListHoldsOnlyPrivateDottedAddresses) {
    for (const auto& a : ls::local_ipv4_addrs()) {
        SCOPED_TRACE(a);
        EXPECT_TRUE(a.starts_with("10.") || a.starts_with("172.") || a.starts_with("192.168."));
    }
}

}  // namespace
