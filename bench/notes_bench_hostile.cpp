// The hostile-text section of notes_bench: a note of 200 KB made of one
// opening that never closes ("[[", "![[", "[", "#", "[a](") beside a plain
// 200 KB note of mixed Chinese and English. Each is created and rewritten
// through the dispatcher (the insert and update with their triggers: word
// count, full-text index, links), and each scanner of note text runs over it
// on its own. Ratio = the hostile note's time / the plain note's; the goal
// is at most 2x. Its own small library, so the big one stays as it was.

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/links.h"
#include "database/mod.h"
#include "note_corpus.h"
#include "services/markdown_import.h"
#include "services/sync_v1/attachment_scan.h"
#include "state/app_state.h"
#include "vl_core/plain_text.h"

using namespace bench_support;

namespace {

constexpr std::size_t kBytes = 200 * 1024;

struct Text {
    std::string label;
    std::string content;
};

std::vector<Text> texts() {
    std::vector<Text> out;
    std::mt19937_64 rng(5);
    std::string plain;
    while (plain.size() < kBytes) plain += note_corpus::make_content(rng);
    plain.resize(kBytes);
    // Not cut inside a character.
    while (!plain.empty() && (static_cast<unsigned char>(plain.back()) & 0xC0) == 0x80)
        plain.pop_back();
    if (!plain.empty() && static_cast<unsigned char>(plain.back()) >= 0xC0) plain.pop_back();
    out.push_back({"plain note", plain});
    for (std::string unit : {"[[", "![[", "[", "#", "[a]("}) {
        std::string text;
        while (text.size() < kBytes) text += unit;
        out.push_back({"200 KB of " + unit, text});
    }
    return out;
}

}  // namespace

void hostile_rows(double budget) {
    auto dir = make_temp_dir("vl-notes-bench-hostile");
    auto app = std::make_shared<velmora::state::AppState>();
    app->data_dir = dir.string();
    auto db = velmora::database::DbHandle::open((dir / "hostile.db").string());
    check(db.has_value(), db ? "" : db.error().display());
    app->db = std::move(*db);
    const auto cases = texts();
    {
        CommandBench bench(app);
        fmt::print(
            "\nnotes of 200 KB that open without closing, beside a plain one (p50 / p95 in ms;\n"
            "ratio = p50 / the plain note's p50, goal at most 2x):\n");
        fmt::print("{:<28} {:>19} {:>7} {:>19} {:>7}\n", "", "create_note", "ratio", "update_note",
                   "ratio");
        double plain_create = 0, plain_update = 0;
        for (const auto& c : cases) {
            auto created = [&] {
                bench.invoke("create_note",
                             {{"input", {{"title", c.label}, {"content", c.content}}}});
            };
            // One note per case, rewritten with its text and one changed line.
            auto id = bench.with_conn([&](velmora::database::Connection& conn) {
                check(conn.execute("INSERT INTO notes (title, content) VALUES (?1, '')", c.label)
                          .has_value(),
                      "note");
                return conn.last_insert_rowid();
            });
            int round = 0;
            auto updated = [&] {
                bench.invoke("update_note",
                             {{"id", id},
                              {"input",
                               {{"title", c.label},
                                {"content", c.content + "\n" + std::to_string(++round)}}}});
            };
            auto t = measure({created, updated}, budget);
            if (plain_create == 0) {
                plain_create = t[0].p50;
                plain_update = t[1].p50;
            }
            fmt::print("{:<28} {} {:>6.2f}x {} {:>6.2f}x\n", c.label, ms(t[0]),
                       t[0].p50 / plain_create, ms(t[1]), t[1].p50 / plain_update);
        }
    }

    namespace attachment_scan = velmora::services::sync_v1::attachment_scan;
    struct Scanner {
        const char* label;
        std::function<void(const std::string&)> run;
    };
    const std::vector<Scanner> scanners = {
        {"word count", [](const std::string& t) { (void)vl_core::plain_text::count_words(t); }},
        {"wiki links",
         [](const std::string& t) { (void)velmora::database::links::parse_wiki_links(t); }},
        {"attachment refs",
         [](const std::string& t) { (void)attachment_scan::extract_attachment_refs(t); }},
        {"import links",
         [](const std::string& t) {
             (void)velmora::services::markdown_import::find_local_links(t);
         }},
    };
    fmt::print("\nthe scanners of note text on their own (p50 in ms, ratio to the plain note):\n");
    fmt::print("{:<28}", "");
    for (const auto& s : scanners) fmt::print(" {:>22}", s.label);
    fmt::print("\n");
    std::vector<double> plain(scanners.size(), 0);
    for (const auto& c : cases) {
        std::vector<std::function<void()>> sides;
        for (const auto& s : scanners) sides.push_back([&] { s.run(c.content); });
        auto t = measure(sides, budget / 4);
        fmt::print("{:<28}", c.label);
        for (std::size_t i = 0; i < scanners.size(); ++i) {
            if (plain[i] == 0) plain[i] = t[i].p50;
            fmt::print(" {:>12.3f} {:>8.2f}x", t[i].p50 * 1e3, t[i].p50 / plain[i]);
        }
        fmt::print("\n");
    }
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
