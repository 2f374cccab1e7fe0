// Generated note corpora for the benchmarks, reproducible from a seed: mixed
// Chinese and English Markdown, of 2 to 8 KB per note but for the linked
// library.
//
// make_rows() is the plain insert corpus of db_bench. library_note() adds
// what searches and lists need: Chinese clauses with punctuation (the
// full-text index sees each clause as one token), English sentences,
// folders, tags, spread-out update times, a few whiteboards, and rare words
// in about one note in a thousand. linked_note() is a library of notes of
// many sizes that link to each other.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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
            if (rare_en) s.append("The ").append(kRareEn).append(" effect matters. ");
            if (rare_zh) s.append(kRareZh).append("的设计方案。");
            if (rare_zh_inner) s.append("今天看到").append(kRareZhInner).append("，");
            if (rare_version) s.append("Released ").append(kRareVersion).append(" today. ");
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

// A note's folder (one of the shape's, or none for about one in twenty),
// tags and times, drawn from the note's own random source.
inline void place_note(std::mt19937_64& rng, const LibraryShape& shape, LibraryNote& n) {
    std::uniform_int_distribution<std::size_t> folder(0, 210), tag_count(0, 3),
        tag(0, shape.tags.size() - 1);
    std::uniform_int_distribution<std::int64_t> when(0, 3LL * 360 * 86400 - 1),
        age(0, 90LL * 86400);
    std::size_t f = folder(rng);
    n.folder = f < shape.folders.size() ? static_cast<int>(f) : -1;
    for (std::size_t k = 0, c = tag_count(rng); k < c; ++k) {
        int t = static_cast<int>(tag(rng));
        if (std::find(n.tags.begin(), n.tags.end(), t) == n.tags.end()) n.tags.push_back(t);
    }
    std::int64_t updated = when(rng);
    n.updated_at = timestamp(updated);
    n.created_at = timestamp(std::max<std::int64_t>(0, updated - age(rng)));
}

// The note with index i of a library; the same i always gives the same note.
inline LibraryNote library_note(std::size_t i, const LibraryShape& shape) {
    std::mt19937_64 rng(0x5EED0000u + i);
    std::uniform_int_distribution<std::size_t> zh(0, std::size(kZh) - 1), en(0, std::size(kEn) - 1),
        per_mille(0, 999);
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
    place_note(rng, shape, n);
    return n;
}

// ---- the linked library -------------------------------------------------------
// A library as a person keeps one for years: most notes a few lines long and
// a few of them long (sizes of a log-normal spread, median about 900 bytes,
// up to 256 KB), English and Chinese sentences of a real vocabulary whose
// words come about as often as they come in real text (Zipf's law), and a
// few wiki links per note to other notes of the library, earlier and later
// ones, by their titles, with now and then one to a page nobody wrote.

// The most common English words, most common first.
inline const char* const kEnVocabulary[] = {
    "the",      "of",       "and",      "to",     "a",        "in",       "is",       "it",
    "you",      "that",     "he",       "was",    "for",      "on",       "are",      "with",
    "as",       "his",      "they",     "be",     "at",       "one",      "have",     "this",
    "from",     "or",       "had",      "by",     "not",      "word",     "but",      "what",
    "some",     "we",       "can",      "out",    "other",    "were",     "all",      "there",
    "when",     "up",       "use",      "your",   "how",      "said",     "an",       "each",
    "she",      "which",    "do",       "their",  "time",     "if",       "will",     "way",
    "about",    "many",     "then",     "them",   "write",    "would",    "like",     "so",
    "these",    "her",      "long",     "make",   "thing",    "see",      "him",      "two",
    "has",      "look",     "more",     "day",    "could",    "go",       "come",     "did",
    "number",   "sound",    "no",       "most",   "people",   "my",       "over",     "know",
    "water",    "than",     "call",     "first",  "who",      "may",      "down",     "side",
    "been",     "now",      "find",     "any",    "new",      "work",     "part",     "take",
    "get",      "place",    "made",     "live",   "where",    "after",    "back",     "little",
    "only",     "round",    "man",      "year",   "came",     "show",     "every",    "good",
    "me",       "give",     "our",      "under",  "name",     "very",     "through",  "just",
    "form",     "sentence", "great",    "think",  "say",      "help",     "low",      "line",
    "differ",   "turn",     "cause",    "much",   "mean",     "before",   "move",     "right",
    "boy",      "old",      "too",      "same",   "tell",     "does",     "set",      "three",
    "want",     "air",      "well",     "also",   "play",     "small",    "end",      "put",
    "home",     "read",     "hand",     "port",   "large",    "spell",    "add",      "even",
    "land",     "here",     "must",     "big",    "high",     "such",     "follow",   "act",
    "why",      "ask",      "men",      "change", "went",     "light",    "kind",     "off",
    "need",     "house",    "picture",  "try",    "us",       "again",    "animal",   "point",
    "mother",   "world",    "near",     "build",  "self",     "earth",    "father",   "head",
    "stand",    "own",      "page",     "should", "country",  "found",    "answer",   "school",
    "grow",     "study",    "still",    "learn",  "plant",    "cover",    "food",     "sun",
    "four",     "between",  "state",    "keep",   "eye",      "never",    "last",     "let",
    "thought",  "city",     "tree",     "cross",  "farm",     "hard",     "start",    "might",
    "story",    "saw",      "far",      "sea",    "draw",     "left",     "late",     "run",
    "while",    "press",    "close",    "night",  "real",     "life",     "few",      "north",
    "open",     "seem",     "together", "next",   "white",    "children", "begin",    "got",
    "walk",     "example",  "ease",     "paper",  "group",    "always",   "music",    "those",
    "both",     "mark",     "often",    "letter", "until",    "mile",     "river",    "car",
    "feet",     "care",     "second",   "book",   "carry",    "took",     "science",  "eat",
    "room",     "friend",   "began",    "idea",   "fish",     "mountain", "stop",     "once",
    "base",     "hear",     "horse",    "cut",    "sure",     "watch",    "color",    "face",
    "wood",     "main",     "enough",   "plain",  "girl",     "usual",    "young",    "ready",
    "above",    "ever",     "red",      "list",   "though",   "feel",     "talk",     "bird",
    "soon",     "body",     "dog",      "family", "direct",   "pose",     "leave",    "song",
    "measure",  "door",     "product",  "black",  "short",    "numeral",  "class",    "wind",
    "question", "happen",   "complete", "ship",   "area",     "half",     "rock",     "order",
    "fire",     "south",    "problem",  "piece",  "told",     "knew",     "pass",     "since",
    "top",      "whole",    "king",     "space",  "heard",    "best",     "hour",     "better",
    "true",     "during",   "hundred",  "five",   "remember", "step",     "early",    "hold",
    "west",     "ground",   "interest", "reach",  "fast",     "verb",     "sing",     "listen",
    "six",      "table",    "travel",   "less",   "morning",  "ten",      "simple",   "several",
    "vowel",    "toward",   "war",      "lay",    "against",  "pattern",  "slow",     "center",
    "love",     "person",   "money",    "serve",  "appear",   "road",     "map",      "rain",
    "rule",     "govern",   "pull",     "cold",   "notice",   "voice",    "unit",     "power",
    "town",     "fine",     "certain",  "fly",    "fall",     "lead",     "cry",      "dark",
    "machine",  "note",     "wait",     "plan",   "figure",   "star",     "box",      "noun",
    "field",    "rest",     "correct",  "able",   "pound",    "done",     "beauty",   "drive",
    "stood",    "contain",  "front",    "teach",  "week",     "final",    "gave",     "green",
    "quick",    "develop",  "ocean",    "warm",   "free",     "minute",   "strong",   "special",
    "mind",     "behind",   "clear",    "tail",   "produce",  "fact",     "street",   "inch",
    "multiply", "nothing",  "course",   "stay",   "wheel",    "full",     "force",    "blue",
    "object",   "decide",   "surface",  "deep",   "moon",     "island",   "foot",     "system",
    "busy",     "test",     "record",   "boat",   "common",   "gold",     "possible", "plane",
    "stead",    "dry",      "wonder",   "laugh",  "thousand", "ago",      "ran",      "check",
    "game",     "shape",    "equate",   "miss",   "brought",  "heat",     "snow",     "tire",
    "bring",    "yes",      "distant",  "fill",   "east",     "paint",    "language", "among",
    "meeting",  "release",  "budget",   "review", "design",   "draft",    "schedule", "report",
    "customer", "server",   "database", "search", "backup",   "deadline"};

// Common Chinese words, most common first, and the particles that sit
// between them.
inline const char* const kZhVocabulary[] = {
    "我们", "一个",   "没有",   "什么", "这个", "自己", "时候", "知道", "可以", "就是", "现在",
    "因为", "问题",   "工作",   "已经", "开始", "需要", "觉得", "今天", "应该", "所以", "然后",
    "如果", "还是",   "但是",   "方法", "项目", "数据", "系统", "设计", "用户", "会议", "计划",
    "讨论", "进度",   "结果",   "测试", "版本", "文档", "目标", "团队", "客户", "产品", "功能",
    "部署", "服务器", "数据库", "接口", "页面", "效果", "原因", "影响", "情况", "内容", "资料",
    "笔记", "想法",   "读书",   "学习", "生活", "旅行", "周末", "早上", "晚上", "朋友", "家里",
    "孩子", "父母",   "身体",   "运动", "跑步", "天气", "下雨", "咖啡", "午饭", "晚饭", "电影",
    "音乐", "故事",   "历史",   "城市", "北京", "上海", "公司", "同事", "邮件", "电话", "周报",
    "预算", "成本",   "风险",   "质量", "安全", "性能", "优化", "重构", "修复", "发布", "上线",
    "回顾", "总结",   "复盘",   "记录", "整理", "思考", "决定", "选择", "比较", "分析", "研究",
    "实验", "观察",   "发现",   "改进", "简单", "复杂", "重要", "清楚", "具体", "主要", "一些",
    "很多", "几个",   "每天",   "明天", "昨天", "上周", "下周", "月底", "年初", "之前", "之后",
    "其实", "可能",   "一定",   "也许", "非常", "特别", "终于", "马上", "慢慢", "认真", "仔细",
    "继续", "完成",   "准备",   "安排", "联系", "确认", "提交", "审核", "同意", "支持", "帮助",
    "理解", "解释",   "说明",   "描述", "提到", "看到", "听到", "想到", "季度", "流程", "习惯"};
inline const char* const kZhParticles[] = {"的", "了", "在", "是", "和", "也", "都", "就",
                                           "还", "把", "对", "从", "到", "给", "让", "被"};

// The index of a word of a list of `n`, by Zipf's law (the k-th most common
// word comes about 1/k as often as the first).
inline std::size_t zipf_index(std::mt19937_64& rng, std::size_t n) {
    // Inverse of the continuous law's distribution: exp(u * ln(n + 1)) - 1
    // lies in [0, n) and is small far more often than large.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = std::exp(u(rng) * std::log(static_cast<double>(n) + 1.0)) - 1.0;
    return std::min(n - 1, static_cast<std::size_t>(x));
}

inline std::string en_words(std::mt19937_64& rng, std::size_t count, bool capital) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        std::string w = kEnVocabulary[zipf_index(rng, std::size(kEnVocabulary))];
        if (i == 0 && capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        if (i > 0) s += ' ';
        s += w;
    }
    return s;
}

inline std::string zh_sentence(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> len(3, 12), coin(0, 2),
        particle(0, std::size(kZhParticles) - 1);
    std::string s;
    for (std::size_t i = 0, n = len(rng); i < n; ++i) {
        if (i > 0 && coin(rng) == 0) s += kZhParticles[particle(rng)];
        if (i > 0 && i % 5 == 0) s += "，";
        s += kZhVocabulary[zipf_index(rng, std::size(kZhVocabulary))];
    }
    s += coin(rng) == 0 ? "！" : "。";
    return s;
}

// The title of note i of a linked library; titles differ from note to note.
inline std::string linked_title(std::size_t i) {
    std::mt19937_64 rng(0x717E0000u + i);
    return fmt::format("{}{} {} {}", kZhVocabulary[zipf_index(rng, std::size(kZhVocabulary))],
                       kZhVocabulary[zipf_index(rng, std::size(kZhVocabulary))],
                       kEnVocabulary[20 + zipf_index(rng, std::size(kEnVocabulary) - 20)], i);
}

// Note i of a linked library of `count` notes; the same i and count always
// give the same note.
inline LibraryNote linked_note(std::size_t i, std::size_t count, const LibraryShape& shape) {
    std::mt19937_64 rng(0x11AB0000u + i);
    std::lognormal_distribution<double> size(std::log(900.0), 1.2);
    std::uniform_int_distribution<std::size_t> kind(0, 9), per_mille(0, 999), links(0, 6),
        target(0, count > 1 ? count - 2 : 0);
    LibraryNote n;
    n.title = linked_title(i);
    const std::size_t target_size =
        std::clamp<std::size_t>(static_cast<std::size_t>(size(rng)), 60, 256 << 10);
    // The links, placed among the paragraphs: to other notes (earlier and
    // later alike), and about one in eight to a page that does not exist.
    std::vector<std::string> link_texts;
    for (std::size_t k = 0, c = count > 1 ? links(rng) : 0; k < c; ++k) {
        if (per_mille(rng) < 125) {
            link_texts.push_back("[[" + en_words(rng, 2, true) + " 待写]]");
            continue;
        }
        std::size_t j = target(rng);
        if (j >= i) ++j;
        link_texts.push_back("[[" + linked_title(j) + "]]");
    }
    std::string s = "# " + n.title + "\n\n";
    std::size_t next_link = 0;
    while (s.size() < target_size || next_link < link_texts.size()) {
        switch (kind(rng)) {
            case 0:
                s += "\n## " + en_words(rng, 3, true) + "\n\n";
                break;
            case 1:
                s += "- [ ] " + zh_sentence(rng) + "\n";
                break;
            case 2:
            case 3:
                s += zh_sentence(rng);
                break;
            case 4:
                s += "\n\n";
                break;
            case 5:
                if (next_link < link_texts.size()) {
                    s += "参见 " + link_texts[next_link++] + "。";
                    break;
                }
                [[fallthrough]];
            default:
                s += en_words(rng, 5 + kind(rng), true) + ". ";
        }
        if (s.size() > (256 << 10)) break;
    }
    n.content = std::move(s);
    if (per_mille(rng) < 10) {
        n.note_type = "whiteboard";
        n.search_text = zh_sentence(rng) + "\n" + en_words(rng, 8, true);
        n.content = R"({"type":"excalidraw","elements":[]})";
    }
    place_note(rng, shape, n);
    return n;
}

}  // namespace note_corpus
