// Note-guard benchmark: sealing and opening a 1 MB note and checking the
// hidden-notes PIN, each beside the bare primitives in the same run. The bare
// side is what the operation cannot do without: AES-256-GCM through EVP,
// Argon2id through libargon2, and for the note commands the same row read
// and row write as plain statements. Everything runs on one database file in
// a temporary folder; each figure is the median of its runs.
//
// With --corpus, encrypt_note is also timed on a copy of a large database
// (as `db_bench --db PATH --counts 100000` leaves one), its side index of
// Chinese words filled first as the running program fills it: there its
// cost is the merge of both full-text indexes that leaves no token of the
// note in any segment, beside the same row write without it.
//
// Usage: protect_bench [--runs N] [--corpus PATH [--corpus-runs N]]

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/dispatcher.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "database/mod.h"
#include "database/notes.h"
#include "services/hidden_pin.h"
#include "services/note.h"
#include "services/note_crypt.h"
#include "services/search_index.h"
#include "services/secret_lock.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "state/runtime.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using bench_support::check;
using bench_support::Clock;
using bench_support::median;
using bench_support::seconds_since;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Unwraps a result or throws its error text prefixed with `what`, which ends the benchmark through
// the catch in main.
template <class R>
auto must(R&& result, const char* what) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().display()));
    // The value is moved out and returned by value, so nothing refers to the temporary result
    // afterwards. A void result has nothing to move, hence the compile-time branch.
    if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*result);
}

// Median seconds of the two sides; they become milliseconds only when printed.
struct Pair {
    double ours = 0;
    double bare = 0;
};

// Times both bodies `runs` times, alternating so that both see the same
// machine, with the untimed `prepare` before each run of either.
Pair compare(int runs, const std::function<void()>& prepare, const std::function<void()>& ours,
             const std::function<void()>& bare) {
    std::vector<double> a, b;
    // The clock starts after prepare, so resetting a note to plain text never counts toward either
    // side.
    auto once = [&](const std::function<void()>& body, std::vector<double>& into) {
        prepare();
        auto t0 = Clock::now();
        body();
        into.push_back(seconds_since(t0));
    };
    // `ours` runs first in each round, and the prepare before `bare` undoes what it left behind.
    // Both sides therefore start from the same state.
    for (int i = 0; i < runs; ++i) {
        once(ours, a);
        once(bare, b);
    }
    // Each side gets its own median. runs must be at least 1, or there would be nothing to take a
    // median of; main clamps its arguments for that.
    return {median(a), median(b)};
}

// ---- bare primitives ---------------------------------------------------------

Bytes bare_seal(const std::uint8_t* key, const std::string& plain) {
    // Layout: 12 bytes of nonce, the ciphertext, 16 bytes of tag. GCM does not pad, so 1,000,000
    // bytes of text give 1,000,028 bytes. bare_open reads the same layout.
    Bytes out(12 + plain.size() + 16);
    // A new nonce for each call, because every run seals under the same key and GCM must not see a
    // key and nonce pair twice.
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // No nonce length is set because 12 bytes is the GCM default. From here on the first failing
    // step makes `ok` false and skips the rest.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1;
    ok = ok && EVP_EncryptUpdate(ctx, out.data() + 12, &len,
                                 reinterpret_cast<const std::uint8_t*>(plain.data()),
                                 static_cast<int>(plain.size())) == 1;
    // GCM's final step writes no bytes; it completes the tag, which can be fetched only after it.
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1;
    ok =
        ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + out.size() - 16) == 1;
    // Freed before the check, so a failure does not leave the context behind.
    EVP_CIPHER_CTX_free(ctx);
    check(ok, "bare seal");
    return out;
}

std::string bare_open(const std::uint8_t* key, const Bytes& sealed) {
    // Takes off the 12 byte nonce and 16 byte tag. The input must have at least 28 bytes, or the
    // unsigned subtraction wraps round to a huge size.
    std::string out(sealed.size() - 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, sealed.data()) == 1;
    ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<std::uint8_t*>(out.data()), &len,
                                 sealed.data() + 12, static_cast<int>(out.size())) == 1;
    // The expected tag has to be in place before the final step, which compares it. The cast is
    // only for the parameter's type: OpenSSL copies the tag from this buffer and does not write to
    // it.
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                             const_cast<std::uint8_t*>(sealed.data() + sealed.size() - 16)) == 1;
    // This is where a wrong key or altered bytes are noticed. The update above has already written
    // its output, so `out` means nothing until this step succeeds.
    ok = ok &&
         EVP_DecryptFinal_ex(ctx, reinterpret_cast<std::uint8_t*>(out.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    check(ok, "bare open");
    return out;
}

// Two passes over 19456 KiB (19 MiB) in one lane, giving 32 bytes, so `out` must have room for 32.
// The ratio shown for the PIN command means something only while these costs equal those of the
// PIN scheme.
void bare_argon2id(const std::string& pin, const Bytes& salt, std::uint8_t* out) {
    int rc =
        argon2id_hash_raw(2, 19456, 1, pin.data(), pin.size(), salt.data(), salt.size(), out, 32);
    check(rc == ARGON2_OK, "bare argon2id");
}

// A 1 MB Markdown text, mostly ASCII with Chinese paragraphs among it.
std::string one_megabyte_note() {
    const std::string para =
        "## Weekly notes\n\nThe migration moved 1,204 rows; the index rebuild took 3 s. "
        "接下来要整理图片目录并补上缺失的标签。- [ ] review the draft\n\n";
    std::string text;
    while (text.size() + para.size() <= 1'000'000) text += para;
    // The loop adds whole paragraphs only, so no Chinese character is cut; ASCII filler then
    // brings the text to exactly 1,000,000 bytes, not characters.
    text.append(1'000'000 - text.size(), 'x');
    return text;
}

// The row write of encrypt_note as one plain statement, without the index
// merge and the log truncation.
void bare_mark_encrypted(velmora::database::DbHandle& db, const velmora::crypto::Key& key,
                         std::int64_t id) {
    // One lock covers the read, the sealing and the write, so the row cannot change in between
    // through this handle.
    auto g = must(velmora::database::lock_conn(db), "lock");
    // The note must be plain when this runs. After an encryption, content holds only the
    // placeholder, and the bare side would seal that short text instead of the note; callers reset
    // the note first.
    auto content = g->query_value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    check(content.has_value(), "select content");
    auto sealed = bare_seal(key.data(), *content);
    auto r = g->execute(
        "UPDATE notes SET is_encrypted = 1, encrypted_blob = ?1, content = ?2, "
        "updated_at = datetime('now', 'localtime') WHERE id = ?3 AND is_deleted = 0",
        vl_core::sql::Blob{sealed}, velmora::services::note::kEncryptedPlaceholder, id);
    check(r.has_value(), "update");
}

// encrypt_note of one note of a large database, on a copy of it.
void corpus_figures(const fs::path& corpus, const fs::path& dir, int runs) {
    // The work goes to a copy because the runs rewrite a note and merge the indexes; the given
    // database stays as it was.
    const fs::path copy = dir / "corpus.db";
    fs::copy_file(corpus, copy, fs::copy_options::overwrite_existing);
    // Committed pages may still be only in the write-ahead log, so it is copied along when there
    // is one. SQLite rebuilds the shared-memory file itself.
    if (fs::exists(corpus.string() + "-wal"))
        fs::copy_file(corpus.string() + "-wal", copy.string() + "-wal",
                      fs::copy_options::overwrite_existing);

    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = dir.string();
    state->db = must(velmora::database::DbHandle::open(copy.string()), "open corpus");
    // The same key goes into the vault and to the bare side, so both seal under one key.
    velmora::crypto::Key key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    must(velmora::crypto::store_vault_key(state->vault_key, key), "vault key");
    auto& db = *state->db;
    auto filled_at = Clock::now();
    // Done before any encryption is timed, so that the later figures do not include the first
    // fill; its own time is reported separately.
    must(velmora::services::search_index::run_pass(db), "fill the side index");
    const double fill_seconds = seconds_since(filled_at);

    std::int64_t notes = 0, index_bytes = 0, segments = 0, id = 0, side_bytes = 0;
    {
        // The block gives the connection back before the calls below, which go through the same
        // database handle.
        auto g = must(velmora::database::lock_conn(db), "lock");
        auto number = [&](const char* sql, auto... args) {
            auto v = g->query_value<std::int64_t>(sql, args...);
            check(v.has_value(), sql);
            return *v;
        };
        notes = number("SELECT COUNT(*) FROM notes");
        // Takes the note in the middle by id: with 100,000 notes the offset is 50,000, the
        // 50,001st row. An empty table yields no row and fails the check.
        id = number("SELECT id FROM notes ORDER BY id LIMIT 1 OFFSET ?1", notes / 2);
        // The sizes and the segment count are read before the first encryption, since its merge
        // changes them. COALESCE turns the NULL sum of an empty table into 0.
        index_bytes = number("SELECT COALESCE(SUM(length(block)), 0) FROM notes_fts_data");
        segments = number("SELECT COUNT(DISTINCT segid) FROM notes_fts_idx");
        side_bytes = number("SELECT COALESCE(SUM(length(block)), 0) FROM notes_cjk_data");
    }
    // Read once while the note is still plain; each reset writes this text back.
    const std::string text = must(velmora::database::notes::get_note(db, id), "read")->content;
    auto make_plain = [&] {
        must(velmora::services::note::update_encryption_state(*state, id, text), "reset");
    };

    // The first merge after a bulk load meets the most segments.
    make_plain();
    auto t0 = Clock::now();
    must(velmora::services::note::encrypt_note(*state, id), "encrypt_note");
    // Kept apart from the median: later runs find an index that this merge has already gathered
    // up.
    const double first = seconds_since(t0);

    auto steady = compare(
        runs, make_plain,
        [&] { must(velmora::services::note::encrypt_note(*state, id), "encrypt_note"); },
        [&] { bare_mark_encrypted(db, key, id); });

    fmt::print(
        "encrypt_note on a {}-note database ({:.0f} MB of full-text index in {} segments "
        "before the first merge, {:.0f} MB of side index, filled in {:.1f} s):\n",
        notes, index_bytes / 1e6, segments, side_bytes / 1e6, fill_seconds);
    fmt::print("  first, after the bulk load        {:9.0f} ms\n", first * 1e3);
    fmt::print("  median of {:<2} later runs           {:9.0f} ms   row write alone {:7.1f} ms\n",
               runs, steady.ours * 1e3, steady.bare * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    int corpus_runs = 3;
    fs::path corpus;
    // A flag without its value fails the `i + 1` test, falls to the last branch and prints the
    // usage with exit code 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            // `--runs 0` or a negative count becomes 1, which keeps the medians defined.
            runs = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--corpus" && i + 1 < argc) {
            corpus = argv[++i];
        } else if (a == "--corpus-runs" && i + 1 < argc) {
            corpus_runs = std::max(1, std::stoi(argv[++i]));
        } else {
            fmt::print(stderr,
                       "usage: protect_bench [--runs N] [--corpus PATH [--corpus-runs N]]\n");
            return 2;
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    // The process id in the name keeps two benchmarks running at once out of each other's
    // database.
    auto dir = fs::temp_directory_path() / fmt::format("protect_bench_{}", ::getpid());
    fs::create_directories(dir);
    // The state and its database handle live inside this block, so they are released before either
    // remove_all below deletes the folder.
    try {
        auto state = std::make_shared<velmora::state::AppState>();
        state->data_dir = dir.string();
        state->db = must(velmora::database::DbHandle::open((dir / "bench.db").string()), "open");
        // The benchmark keeps its own copy of the vault's key: the bare side seals with it and
        // later opens a blob that encrypt_note wrote.
        velmora::crypto::Key key{};
        RAND_bytes(key.data(), static_cast<int>(key.size()));
        must(velmora::crypto::store_vault_key(state->vault_key, key), "vault key");
        auto& db = *state->db;

        const std::string text = one_megabyte_note();
        auto note = must(velmora::database::notes::create_note(db, {"bench", text, std::nullopt}),
                         "create");
        const std::int64_t id = note.id;
        auto make_plain = [&] {
            must(velmora::services::note::update_encryption_state(*state, id, text), "reset");
        };

        // ---- seal a 1 MB note ---------------------------------------------
        auto seal_note = compare(
            runs, make_plain,
            [&] { must(velmora::services::note::encrypt_note(*state, id), "encrypt_note"); },
            [&] { bare_mark_encrypted(db, key, id); });
        // Sealing alone, without database or note row, so that a slow encrypt_note can be traced
        // to the cipher or to what surrounds it.
        auto seal_bytes = compare(
            runs, [] {},
            [&] {
                must(velmora::crypto::encrypt_with_vault_key(
                         state->vault_key,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
                     "seal");
            },
            [&] { bare_seal(key.data(), text); });

        // ---- open a 1 MB note ---------------------------------------------
        make_plain();
        // The last timed run left a blob from the bare side. Resetting and encrypting again makes
        // both openers below work on one written by the program.
        must(velmora::services::note::encrypt_note(*state, id), "encrypt_note");
        // Opening only reads the row, so nothing has to be restored between runs.
        auto open_note = compare(
            runs, [] {},
            [&] {
                auto plain =
                    must(velmora::services::note::decrypt_note_content(*state, id), "decrypt");
                check(plain.size() == text.size(), "decrypt size");
            },
            [&] {
                auto g = must(velmora::database::lock_conn(db), "lock");
                auto blob = g->query_value<Bytes>(
                    "SELECT encrypted_blob FROM notes WHERE id = ?1 AND is_deleted = 0 AND "
                    "is_encrypted = 1",
                    id);
                check(blob.has_value(), "select blob");
                // This works only while the vault stores nonce, ciphertext and tag in the order
                // bare_open expects; a change of that format has to be made there too.
                auto plain = bare_open(key.data(), *blob);
                check(plain.size() == text.size(), "bare open size");
            });

        // ---- the PIN check ------------------------------------------------
        const std::string pin = "2468";
        // The PIN must be stored before the command can verify it, and storing it also provides
        // the salt loaded next.
        must(velmora::services::secret_lock::set_secret(db, velmora::services::hidden_pin::scheme(),
                                                        std::nullopt, pin, std::nullopt),
             "set pin");
        // The bare hash uses the stored salt, so both sides derive from the same input. A missing
        // salt throws here.
        auto salt = must(velmora::services::hidden_pin::load_pin_salt(db), "salt").value();
        std::uint8_t out[32];
        velmora::state::Runtime runtime(1);
        velmora::state::StateRegistry states;
        states.manage(state);
        velmora::commands::Dispatcher dispatcher(runtime);
        auto pin_cmd = compare(
            runs, [] {},
            [&] {
                bool answered_ok = false;
                // Built anew for each run because dispatch_command takes it over by move; its
                // construction is part of the timed side, as is the dispatch.
                velmora::commands::Invocation inv;
                inv.command = "verify_hidden_pin";
                inv.payload = nlohmann::json{{"pin", pin}};
                inv.states = &states;
                inv.reply = [&](bool ok, std::string) { answered_ok = ok; };
                dispatcher.dispatch_command(std::move(inv));
                check(answered_ok, "verify_hidden_pin command");
            },
            [&] { bare_argon2id(pin, salt, out); });

        auto row = [](const char* what, Pair p) {
            // The ratio divides the two medians and is not a median of per-round ratios: 3.3 ms
            // against 3.0 ms prints 1.10x.
            fmt::print("  {:<46} {:9.3f} ms   bare {:9.3f} ms   ratio {:5.2f}x\n", what,
                       p.ours * 1e3, p.bare * 1e3, p.ours / p.bare);
        };
        fmt::print("median of {} alternating runs (goal: within 1.1x of the primitives)\n", runs);
        row("encrypt_note, 1 MB (read + AES-GCM + row write)", seal_note);
        row("vault sealing, 1 MB (EVP AES-256-GCM)", seal_bytes);
        row("decrypt_note, 1 MB (blob read + AES-GCM open)", open_note);
        row("verify_hidden_pin command (Argon2id)", pin_cmd);
        // Runs last, with a state and key of its own, and puts its copy in the same temporary
        // folder so that one cleanup covers both.
        if (!corpus.empty()) corpus_figures(corpus, dir, corpus_runs);
    } catch (const std::exception& e) {
        fmt::print(stderr, "protect_bench: {}\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
