// The side index tests' fixture: real Chinese text (the fortunes-zh
// package's poems and sayings) as notes, the side index filled or worked off
// on demand, another program's raw connection, and the plain substring scan
// the searches are held to.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database/mod.h"
#include "search_fixture.h"
#include "vl_core/cjk_index.h"
#include "vl_core/utf8.h"

namespace search_test {

// Entries of the fortunes-zh package (classical poems and sayings): the
// first line is the title, the rest the body; colour escapes removed.
struct Text {
    std::string title, body;
};

inline std::vector<Text> fortunes() {
    std::vector<Text> out;
    for (const char* name : {"tang300", "song100", "chinese"}) {
        std::ifstream in(std::string("/usr/share/games/fortunes/") + name);
        std::string line, entry;
        auto flush = [&] {
            std::string clean;
            for (std::size_t i = 0; i < entry.size(); ++i) {
                if (entry[i] == '\x1b') {
                    while (i < entry.size() && entry[i] != 'm') ++i;
                    continue;
                }
                clean += entry[i];
            }
            auto nl = clean.find('\n');
            if (nl != std::string::npos && nl + 1 < clean.size()) {
                out.push_back({clean.substr(0, nl), clean.substr(nl + 1)});
            }
            entry.clear();
        };
        while (std::getline(in, line)) {
            if (line == "%") {
                flush();
            } else {
                entry += line + "\n";
            }
        }
        flush();
    }
    return out;
}

class CjkSearch : public search_test::SearchTest {
  protected:
    velmora::database::Connection& conn() {
        return *guard_.emplace(*velmora::database::lock_conn(db()));
    }
    void unlock() { guard_.reset(); }

    void fill() {
        auto& c = conn();
        while (true) {
            auto step = vl_core::cjk_index::fill_step(c, 300);
            ASSERT_TRUE(step.has_value()) << step.error().message;
            if (step->finished) break;
        }
        unlock();
    }
    void apply() {
        auto done = vl_core::cjk_index::apply_changes(conn());
        unlock();
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }

    // Every (term, note, column, offset) of the side index.
    std::vector<std::string> index_entries() {
        auto& c = conn();
        EXPECT_TRUE(
            c.exec_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.cjk_vocab USING "
                         "fts5vocab(main, notes_cjk, instance)"));
        std::vector<std::string> out;
        auto rows = c.query_rows<std::string, std::int64_t, std::string, std::int64_t>(
            "SELECT term, doc, col, offset FROM temp.cjk_vocab ORDER BY 1, 2, 3, 4");
        EXPECT_TRUE(rows.has_value()) << rows.error().message;
        if (rows) {
            for (auto& [t, d, col, o] : *rows)
                out.push_back(fmt::format("{}|{}|{}|{}", t, d, col, o));
        }
        unlock();
        return out;
    }
    void expect_intact() {
        auto r = conn().exec_batch("INSERT INTO notes_cjk (notes_cjk) VALUES ('integrity-check')");
        unlock();
        EXPECT_TRUE(r.has_value()) << r.error().message;
    }
    // What a new index of the same notes holds.
    std::vector<std::string> rebuilt_entries() {
        exec("DELETE FROM notes_cjk_state");
        {
            auto again = vl_core::cjk_index::ensure_objects(conn());
            unlock();
            EXPECT_TRUE(again.has_value());
        }
        fill();
        return index_entries();
    }

    // The visible notes whose title or body holds the word, newest first.
    std::vector<std::int64_t> truth(const std::string& word, bool encrypted_too = true) {
        auto& c = conn();
        auto rows = c.query_rows<std::int64_t>(
            std::string("SELECT id FROM notes WHERE is_deleted = 0 AND is_hidden = 0 AND "
                        "is_scratch = 0 ") +
                (encrypted_too ? "" : "AND is_encrypted = 0 ") +
                "AND (instr(title, ?1) > 0 OR instr(COALESCE(search_text, content), ?1) > 0) "
                "ORDER BY id DESC",
            word);
        unlock();
        std::vector<std::int64_t> ids;
        for (auto& [id] : *rows) ids.push_back(id);
        return ids;
    }

    // A raw connection of another program: no function of ours but the
    // word count every writer of notes needs.
    sqlite3* other_writer() {
        sqlite3* raw = nullptr;
        EXPECT_EQ(
            sqlite3_open_v2(dir_.file("app.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_create_function_v2(
            raw, "vl_word_count", 2, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }, nullptr,
            nullptr, nullptr);
        return raw;
    }
    void run(sqlite3* raw, const std::string& sql) {
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
            << sql << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }

    std::int64_t load_fortunes() {
        auto texts = fortunes();
        EXPECT_GT(texts.size(), 5000u) << "fortunes-zh is missing (scripts/install-deps.sh)";
        auto& c = conn();
        EXPECT_TRUE(c.exec_batch("BEGIN"));
        auto insert =
            c.prepare("INSERT INTO notes (title, content, updated_at) VALUES (?1, ?2, ?3)");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            (void)insert->reset();
            EXPECT_TRUE(
                insert->bind_all(texts[i].title, texts[i].body,
                                 fmt::format("2024-01-01 {:02}:{:02}:00", i / 60 % 24, i % 60)));
            EXPECT_TRUE(insert->execute());
        }
        EXPECT_TRUE(c.exec_batch("COMMIT"));
        unlock();
        return static_cast<std::int64_t>(texts.size());
    }

    // Words of 2 to 4 characters cut from the bodies at random.
    std::vector<std::string> sample_words(std::size_t count) {
        auto& c = conn();
        auto rows = c.query_rows<std::string>("SELECT content FROM notes ORDER BY id");
        unlock();
        std::mt19937 rng(7);
        std::vector<std::string> words;
        while (words.size() < count) {
            const auto& body = std::get<0>((*rows)[rng() % rows->size()]);
            std::u32string chars = vl_core::utf8::decode(body);
            std::size_t len = 2 + words.size() % 3;
            if (chars.size() < len) continue;
            std::size_t at = rng() % (chars.size() - len + 1);
            std::u32string cut = chars.substr(at, len);
            if (!std::all_of(cut.begin(), cut.end(), vl_core::cjk_index::is_dense)) continue;
            words.push_back(vl_core::utf8::encode(cut));
        }
        return words;
    }

    // The app's answer must be the substring truth (as far as the limit
    // goes): every hit holds the word, and none that holds it is missing.
    void expect_app_finds(const std::string& word, std::int64_t limit = 200) {
        auto want = truth(word);
        auto got = ids(word, {}, limit);
        std::set<std::int64_t> truth_set(want.begin(), want.end());
        for (auto id : got) EXPECT_TRUE(truth_set.count(id)) << word << ": note " << id;
        EXPECT_EQ(got.size(), std::min<std::size_t>(want.size(), limit)) << word;
    }

    std::optional<velmora::database::ConnGuard> guard_;
};

}  // namespace search_test
