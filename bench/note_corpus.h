// Generated note corpora for the benchmarks: mixed Chinese and English
// Markdown of 2 to 8 KB per note, reproducible from a seed.
//
// make_rows() is the plain insert corpus of db_bench. make_library() adds
// what searches and lists need: Chinese clauses with punctuation (the
// full-text index sees each clause as one token), English sentences,
// folders, tags, spread-out update times, a few whiteboards, and rare words
// in about one note in a thousand.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace note_corpus {

inline const char* const kZh[] = {"今天", "我们", "讨论", "项目", "进展",   "笔记",
                                  "整理", "思路", "需要", "完成", "数据库", "同步",
                                  "设计", "问题", "方案", "测试", "用户",   "体验"};
inline const char* const kEn[] = {"note",  "search",  "index",  "design",  "review",
                                  "draft", "link",    "folder", "meeting", "plan",
                                  "sync",  "release", "query",  "backup"};

// Mixed Chinese and English Markdown of 2 to 8 KB.
inline std::string make_content(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> size(2048, 8192), zh(0, std::size(kZh) - 1),
        en(0, std::size(kEn) - 1), kind(0, 9);
    std::size_t target = size(rng);
    std::string s = "# 标题 " + std::string(kEn[en(rng)]) + "\n\n";
    while (s.size() < target) {
        switch (kind(rng)) {
            case 0:
                s += "\n## " + std::string(kZh[zh(rng)]) + " " + kEn[en(rng)] + "\n";
                break;
            case 1:
                s += "- [ ] " + std::string(kZh[zh(rng)]) + kZh[zh(rng)] + "\n";
                break;
            case 2:
                s += "[[" + std::string(kEn[en(rng)]) + "]] ";
                break;
            case 3:
                s += "**" + std::string(kZh[zh(rng)]) + "** ";
                break;
            case 4:
                s += "\n";
                break;
            default:
                s += kZh[zh(rng)];
                s += kEn[en(rng)];
                s += ' ';
        }
    }
    return s;
}

struct Row {
    std::string title, content;
};

inline std::vector<Row> make_rows(std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Row> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows.push_back({fmt::format("笔记 {} Note", i), make_content(rng)});
    }
    return rows;
}

// ---- the library corpus ----------------------------------------------------

// Words that never start a Chinese clause, so a search for them finds
// nothing in the full-text index and takes the fallback stage.
inline const char* const kZhInner[] = {"的", "了", "和", "与", "在"};
inline const char* const kEnCommon[] = {"the", "a",  "of",   "to",   "and",  "in",
                                        "for", "is", "with", "this", "that", "we"};

// Rare words, each in about one note in a thousand.
inline constexpr const char* kRareEn = "zephyrine";
inline constexpr const char* kRareZh = "琥珀色";           // starts a clause
inline constexpr const char* kRareZhInner = "琥珀色的光";  // inside a clause
inline constexpr const char* kRareVersion = "v1.2";

struct LibraryNote {
    std::string title, content;
    std::optional<std::string> search_text;  // whiteboards
    std::string note_type = "markdown";
    int folder = -1;  // index into LibraryShape folders; -1 none
    std::vector<int> tags;
    std::string created_at, updated_at;
};

struct LibraryShape {
    std::vector<std::pair<std::string, int>> folders;  // name, parent index (-1 top level)
    std::vector<std::string> tags;
};

inline LibraryShape library_shape() {
    LibraryShape shape;
    for (int i = 0; i < 40; ++i) shape.folders.push_back({fmt::format("项目 {} Area", i), -1});
    for (int i = 0; i < 160; ++i) shape.folders.push_back({fmt::format("子目录 {}", i), i % 40});
    for (int i = 0; i < 60; ++i) shape.tags.push_back(fmt::format("{}-{}", kEn[i % 14], i));
    return shape;
}

inline std::string zh_clause(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> zh(0, std::size(kZh) - 1), len(2, 5),
        inner(0, std::size(kZhInner) - 1), coin(0, 2);
    std::string s = kZh[zh(rng)];
    for (std::size_t i = 1, n = len(rng); i < n; ++i) {
        if (coin(rng) == 0) s += kZhInner[inner(rng)];
        s += kZh[zh(rng)];
    }
    s += coin(rng) == 0 ? "。" : "，";
    return s;
}

inline std::string en_sentence(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> en(0, std::size(kEn) - 1),
        common(0, std::size(kEnCommon) - 1), len(5, 12), coin(0, 1);
    std::string s;
    for (std::size_t i = 0, n = len(rng); i < n; ++i) {
        if (i > 0) s += ' ';
        s += coin(rng) ? kEn[en(rng)] : kEnCommon[common(rng)];
    }
    s += ". ";
    return s;
}

inline std::string library_body(std::mt19937_64& rng, bool rare_en, bool rare_zh,
                                bool rare_zh_inner, bool rare_version) {
    std::uniform_int_distribution<std::size_t> size(2048, 8192), kind(0, 9),
        en(0, std::size(kEn) - 1), zh(0, std::size(kZh) - 1);
    std::size_t target = size(rng);
    std::string s = "# " + std::string(kZh[zh(rng)]) + " " + kEn[en(rng)] + "\n\n";
    bool placed = false;
    while (s.size() < target) {
        if (!placed && s.size() > target / 2) {
            placed = true;
            if (rare_en) s += std::string("The ") + kRareEn + " effect matters. ";
            if (rare_zh) s += std::string(kRareZh) + "的设计方案。";
            if (rare_zh_inner) s += std::string("今天看到") + kRareZhInner + "，";
            if (rare_version) s += std::string("Released ") + kRareVersion + " today. ";
        }
        switch (kind(rng)) {
            case 0:
                s += "\n## " + std::string(kZh[zh(rng)]) + " " + kEn[en(rng)] + "\n";
                break;
            case 1:
                s += "- [ ] " + zh_clause(rng) + "\n";
                break;
            case 2:
                s += "[[" + std::string(kEn[en(rng)]) + "]] ";
                break;
            case 3:
                s += "**" + std::string(kZh[zh(rng)]) + "** ";
                break;
            case 4:
                s += "\n\n";
                break;
            case 5:
            case 6:
                s += en_sentence(rng);
                break;
            default:
                s += zh_clause(rng);
        }
    }
    return s;
}

inline std::string timestamp(std::int64_t seconds_since_2022) {
    // Days of 2022-01-01 onwards, without a calendar library: 360-day
    // years of 12 months of 30 days keep every stamp valid and ordered.
    std::int64_t day = seconds_since_2022 / 86400, rest = seconds_since_2022 % 86400;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", 2022 + day / 360,
                       1 + (day % 360) / 30, 1 + day % 30, rest / 3600, (rest / 60) % 60,
                       rest % 60);
}

// The note with index i of a library; the same i always gives the same note.
inline LibraryNote library_note(std::size_t i, const LibraryShape& shape) {
    std::mt19937_64 rng(0x5EED0000u + i);
    std::uniform_int_distribution<std::size_t> zh(0, std::size(kZh) - 1), en(0, std::size(kEn) - 1),
        per_mille(0, 999), tag_count(0, 3), folder(0, 210), tag(0, shape.tags.size() - 1);
    std::uniform_int_distribution<std::int64_t> when(0, 3LL * 360 * 86400 - 1),
        age(0, 90LL * 86400);
    LibraryNote n;
    bool rare_en = per_mille(rng) == 0, rare_zh = per_mille(rng) == 1,
         rare_inner = per_mille(rng) == 2, rare_version = per_mille(rng) == 3;
    n.title = fmt::format("{}{} {} {}", kZh[zh(rng)], kZh[zh(rng)], kEn[en(rng)], i);
    if (rare_en && i % 2 == 0) n.title += std::string(" ") + kRareEn;
    n.content = library_body(rng, rare_en, rare_zh, rare_inner, rare_version);
    if (per_mille(rng) < 10) {
        n.note_type = "whiteboard";
        n.search_text = zh_clause(rng) + "\n" + en_sentence(rng);
        n.content = R"({"type":"excalidraw","elements":[]})";
    }
    std::size_t f = folder(rng);
    n.folder = f < shape.folders.size() ? static_cast<int>(f) : -1;
    for (std::size_t k = 0, c = tag_count(rng); k < c; ++k) {
        int t = static_cast<int>(tag(rng));
        if (std::find(n.tags.begin(), n.tags.end(), t) == n.tags.end()) n.tags.push_back(t);
    }
    std::int64_t updated = when(rng);
    n.updated_at = timestamp(updated);
    n.created_at = timestamp(std::max<std::int64_t>(0, updated - age(rng)));
    return n;
}

}  // namespace note_corpus
