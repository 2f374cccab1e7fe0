#include "vl_core/fts_snippet.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vl_core::fts_snippet {

namespace {

// One hit of a phrase in the column the excerpt may come from, in the
// order xInst gives them there: by position, then by phrase.
struct Hit {
    int phrase = 0;
    int offset = 0;
    int size = 0;  // the phrase's tokens
};

// What snippet() works out for the window of `tokens` tokens from a
// position: the score (1000 for the first hit of each phrase in it, 1 for
// each further one), the first hit's position and the end of the last one.
struct Score {
    int score = 0;
    std::int64_t first = -1;
    std::int64_t last = 0;
};

// Scores windows whose starts do not go back (a column's hits, and their
// sentences' starts, come in position order), by moving their two ends
// forward over the hits.
class Windows {
  public:
    Windows(const std::vector<Hit>& hits, int phrases, int tokens)
        : hits_(hits), seen_(static_cast<std::size_t>(phrases), 0), tokens_(tokens) {}

    Score at(int start) {
        if (tokens_ <= 0) return {};  // a window of no tokens holds no hit
        const std::int64_t end = static_cast<std::int64_t>(start) + tokens_;
        while (hi_ < hits_.size() && hits_[hi_].offset < end) {
            if (seen_[static_cast<std::size_t>(hits_[hi_].phrase)]++ == 0) ++distinct_;
            ++hi_;
        }
        while (lo_ < hi_ && hits_[lo_].offset < start) {
            if (--seen_[static_cast<std::size_t>(hits_[lo_].phrase)] == 0) --distinct_;
            ++lo_;
        }
        Score s;
        if (lo_ == hi_) return s;
        s.score = static_cast<int>(hi_ - lo_) + 999 * distinct_;
        s.first = hits_[lo_].offset;
        s.last = static_cast<std::int64_t>(hits_[hi_ - 1].offset) + hits_[hi_ - 1].size;
        return s;
    }

  private:
    const std::vector<Hit>& hits_;
    std::vector<int> seen_;
    int tokens_;
    std::size_t lo_ = 0, hi_ = 0;
    int distinct_ = 0;
};

// Where an excerpt around a window's hits starts, as snippet() centres it.
int centred(const Score& s, int tokens, int doc_size) {
    std::int64_t adj = s.first - (tokens - (s.last - s.first)) / 2;
    if (adj + tokens > doc_size) adj = static_cast<std::int64_t>(doc_size) - tokens;
    if (adj < 0) adj = 0;
    return static_cast<int>(adj);
}

// The positions of the column's tokens that start a sentence (the first
// token, and one after a '.' or ':' and white space), up to `until`.
struct Sentences {
    const char* doc = nullptr;
    int position = 0;
    int until = 0;
    std::vector<int> starts;
};

int sentence_token(void* context, int flags, const char*, int, int start, int) {
    auto* p = static_cast<Sentences*>(context);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    if (p->position > p->until) return SQLITE_DONE;
    if (p->position > 0) {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
            c = p->doc[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) p->starts.push_back(p->position);
    } else {
        p->starts.push_back(0);
    }
    ++p->position;
    return SQLITE_OK;
}

// The column's hits merged where they overlap, one run at a time.
struct Runs {
    const std::vector<Hit>* hits = nullptr;
    std::size_t at = 0;
    int start = -1;
    int end = -1;

    void next() {
        start = end = -1;
        for (; at < hits->size(); ++at) {
            const Hit& h = (*hits)[at];
            const int last = h.offset - 1 + h.size;
            if (start < 0) {
                start = h.offset;
                end = last;
            } else if (h.offset <= end) {
                if (last > end) end = last;
            } else {
                break;
            }
        }
    }
};

// The excerpt being written: the text of the tokens in its range, with the
// runs of hits marked.
struct Excerpt {
    const char* in = nullptr;
    int in_size = 0;
    const char* open = "";
    const char* close = "";
    int position = 0;
    int offset = 0;  // of the text not yet written
    int range_start = 0;
    int range_end = 0;
    Runs runs;
    std::string out;

    // As snippet() appends with "%.*s": at most n bytes, none past a NUL;
    // n < 0 for the whole string.
    void append(const char* z, int n) {
        if (z == nullptr) return;
        const std::size_t len = n < 0 ? std::strlen(z) : strnlen(z, static_cast<std::size_t>(n));
        out.append(z, len);
    }
};

int excerpt_token(void* context, int flags, const char*, int, int start, int end) {
    auto* p = static_cast<Excerpt*>(context);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    const int pos = p->position++;
    const bool ranged = p->range_end > 0;
    if (ranged) {
        if (pos > p->range_end) return SQLITE_DONE;  // nothing further is written
        if (pos < p->range_start) return SQLITE_OK;
        if (p->range_start && pos == p->range_start) p->offset = start;
    }
    if (pos == p->runs.start) {
        p->append(p->in + p->offset, start - p->offset);
        p->append(p->open, -1);
        p->offset = start;
    }
    if (pos == p->runs.end) {
        if (p->range_end && p->runs.start < p->range_start) p->append(p->open, -1);
        p->append(p->in + p->offset, end - p->offset);
        p->append(p->close, -1);
        p->offset = end;
        p->runs.next();
    }
    if (ranged && pos == p->range_end) {
        p->append(p->in + p->offset, end - p->offset);
        p->offset = end;
        if (pos >= p->runs.start && pos < p->runs.end) p->append(p->close, -1);
    }
    return SQLITE_OK;
}

const char* text_of(sqlite3_value* v) {
    const auto* z = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return z ? z : "";
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
             sqlite3_value** argv) {
    if (argc != 5) {
        sqlite3_result_error(ctx, "wrong number of arguments to function vl_snippet()", -1);
        return;
    }
    const int columns = api->xColumnCount(fts);
    const int column = sqlite3_value_int(argv[0]);
    const char* open = text_of(argv[1]);
    const char* close = text_of(argv[2]);
    const char* ellipsis = text_of(argv[3]);
    const int tokens = sqlite3_value_int(argv[4]);
    const int phrases = api->xPhraseCount(fts);

    int rc = SQLITE_OK;
    int count = 0;
    rc = api->xInstCount(fts, &count);
    std::vector<int> phrase_size(static_cast<std::size_t>(phrases > 0 ? phrases : 0));
    for (int i = 0; i < phrases; ++i)
        phrase_size[static_cast<std::size_t>(i)] = api->xPhraseSize(fts, i);
    // Every hit by column, in xInst's order.
    std::vector<std::vector<Hit>> hits(static_cast<std::size_t>(columns > 0 ? columns : 0));
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
        int ip = 0, ic = 0, io = 0;
        rc = api->xInst(fts, i, &ip, &ic, &io);
        if (rc != SQLITE_OK) break;
        if (ic < 0 || ic >= columns || ip < 0 || ip >= phrases) continue;
        hits[static_cast<std::size_t>(ic)].push_back(
            {ip, io, phrase_size[static_cast<std::size_t>(ip)]});
    }

    int best_column = column >= 0 ? column : 0;
    int best_start = 0;
    int best_score = 0;
    int best_size = 0;
    for (int c = 0; rc == SQLITE_OK && c < columns; ++c) {
        if (column >= 0 && column != c) continue;
        const std::vector<Hit>& in_column = hits[static_cast<std::size_t>(c)];
        Sentences sentences;
        int doc_bytes = 0;
        rc = api->xColumnText(fts, c, &sentences.doc, &doc_bytes);
        if (rc != SQLITE_OK) break;
        // Sentences after the last hit start no window.
        sentences.until = in_column.empty() ? -1 : in_column.back().offset;
        if (!in_column.empty()) {
            rc = api->xTokenize(fts, sentences.doc, doc_bytes, &sentences, &sentence_token);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            if (rc != SQLITE_OK) break;
        }
        int doc_size = 0;
        rc = api->xColumnSize(fts, c, &doc_size);
        if (rc != SQLITE_OK) break;

        Windows from_hit(in_column, phrases, tokens);
        Windows from_sentence(in_column, phrases, tokens);
        std::size_t sentence = 0;
        const std::vector<int>& starts = sentences.starts;
        for (const Hit& h : in_column) {
            if (h.offset > doc_size) {
                rc = SQLITE_CORRUPT_VTAB;
                break;
            }
            const Score s = from_hit.at(h.offset);
            if (s.score > best_score) {
                best_score = s.score;
                best_column = c;
                best_start = centred(s, tokens, doc_size);
                best_size = doc_size;
            }
            if (!starts.empty() && doc_size > tokens) {
                while (sentence + 1 < starts.size() && starts[sentence + 1] <= h.offset) ++sentence;
                const int from = starts[sentence];
                if (from < h.offset) {
                    const int score = from_sentence.at(from).score + (from == 0 ? 120 : 100);
                    if (score > best_score) {
                        best_score = score;
                        best_column = c;
                        best_start = from;
                        best_size = doc_size;
                    }
                }
            }
        }
    }

    Excerpt x;
    if (rc == SQLITE_OK) rc = api->xColumnText(fts, best_column, &x.in, &x.in_size);
    if (rc == SQLITE_OK && best_size == 0) rc = api->xColumnSize(fts, best_column, &best_size);
    if (x.in != nullptr && rc == SQLITE_OK) {
        // The column's text was read, so it is one of the table's.
        x.open = open;
        x.close = close;
        x.runs.hits = &hits[static_cast<std::size_t>(best_column)];
        x.runs.next();
        x.range_start = best_start;
        x.range_end = static_cast<int>(static_cast<std::int64_t>(best_start) + tokens - 1);
        if (best_start > 0) x.append(ellipsis, -1);
        while (x.runs.start >= 0 && x.runs.start < best_start) x.runs.next();
        rc = api->xTokenize(fts, x.in, x.in_size, &x, &excerpt_token);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        if (x.range_end >= best_size - 1) {
            x.append(x.in + x.offset, x.in_size - x.offset);
        } else {
            x.append(ellipsis, -1);
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
    } else if (x.in == nullptr) {
        sqlite3_result_null(ctx);  // a column without text, as snippet() gives it
    } else {
        sqlite3_result_text(ctx, x.out.data(), static_cast<int>(x.out.size()), SQLITE_TRANSIENT);
    }
}

}  // namespace

int register_with(fts5_api* api) {
    return api->xCreateFunction(api, std::string(kFunction).c_str(), nullptr, &snippet, nullptr);
}

}  // namespace vl_core::fts_snippet
