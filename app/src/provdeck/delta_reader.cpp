// The delta reader of provdeck/delta_reader.h. Its grammar is strict JSON
// (RFC 8259): what it accepts the full reader accepts too, and it reads
// strings as the full reader does, a \uXXXX escape of a lone surrogate
// included (U+FFFD).
#include "provdeck/delta_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vl_core/json_input.h"
#include "vl_core/utf8.h"

namespace provdeck::stream::detail {

namespace {

// Deeper values are left to the full reader, which has the real bound.
constexpr int kMaxDepth = 16;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first byte at or after `i` that ends a plain run inside a string: a
// quote, a backslash or a control character. Sixteen bytes per step where
// SSE2 is there, then eight; in each eight-byte mask the lowest flagged
// byte is exact, which is the one used.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    const char* p = s.data();
    const std::size_t n = s.size();
#ifdef __SSE2__
    const __m128i quote16 = _mm_set1_epi8('"');
    const __m128i slash16 = _mm_set1_epi8('\\');
    const __m128i control16 = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote16), _mm_cmpeq_epi8(x, slash16)),
                         _mm_cmpeq_epi8(_mm_min_epu8(x, control16), x));
        if (int mask = _mm_movemask_epi8(hit))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        std::uint64_t quote = x ^ (kOnes * '"');
        std::uint64_t slash = x ^ (kOnes * '\\');
        std::uint64_t found =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x);
        found &= kHighs;
        if (found) return i + static_cast<std::size_t>(__builtin_ctzll(found) / 8);
        i += 8;
    }
    while (i < n) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        ++i;
    }
    return n;
}

// Whether a key is the given literal (a compare the compiler can inline).
template <std::size_t N>
bool is(std::string_view key, const char (&literal)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    void white_space() {
        // Compact JSON has none: one test, and done.
        if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') return;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++i_;
        }
    }

    // The next character after white space, or '\0' at the end.
    char peek() {
        white_space();
        return i_ < s_.size() ? s_[i_] : '\0';
    }

    bool consume(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }

    bool at_end() {
        white_space();
        return i_ == s_.size();
    }

    // A string; into `out` when given, else only checked.
    bool string(TextField* out) {
        if (!consume('"')) return false;
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            i_ = plain_run_end(s_, i_);
            if (i_ >= s_.size()) break;
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                if (out) {
                    out->present = true;
                    out->escaped = false;
                    out->raw = s_.substr(start, i_ - start);
                }
                ++i_;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        std::string scratch;
        std::string& decoded = out ? out->decoded : scratch;
        decoded.assign(s_.substr(start, i_ - start));
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                if (out) {
                    out->present = true;
                    out->escaped = true;
                }
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                std::size_t end = plain_run_end(s_, i_);
                decoded.append(s_.substr(i_, end - i_));
                i_ = end;
                continue;
            }
            if (!escape(decoded)) return false;
        }
        return false;
    }

    // A key without escapes (a key with one goes to the full reader).
    bool key(std::string_view& out) {
        if (!consume('"')) return false;
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            i_ = plain_run_end(s_, i_);
            if (i_ >= s_.size()) break;
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out = s_.substr(start, i_ - start);
                ++i_;
                return consume(':');
            }
            if (c == '\\' || c < 0x20) return false;
            ++i_;
        }
        return false;
    }

    // Any value, checked and passed over.
    bool skip(int depth) {
        switch (peek()) {
            case '"':
                return string(nullptr);
            case '{':
                if (depth >= kMaxDepth) return false;
                return object([&](std::string_view) { return skip(depth + 1); });
            case '[':
                if (depth >= kMaxDepth) return false;
                return array([&](std::size_t) { return skip(depth + 1); });
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    bool is_null_next() { return peek() == 'n'; }

    // A non-negative integer written as plain digits that fits 64 bits.
    bool index(std::uint64_t& out) {
        white_space();
        const std::size_t start = i_;
        std::uint64_t value = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
            ++i_;
        }
        std::size_t digits = i_ - start;
        if (digits == 0 || digits > 19 || (digits > 1 && s_[start] == '0')) return false;
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        out = value;
        return true;
    }

    // "{" members "}", each member's value read by on_member(key).
    template <class OnMember>
    bool object(OnMember on_member) {
        if (!consume('{')) return false;
        if (consume('}')) return true;
        return members(on_member, [] {});
    }

    // The members of an object from the next key to its "}"; on_next runs
    // just past each comma.
    template <class OnMember, class OnNext>
    bool members(OnMember on_member, OnNext on_next) {
        for (;;) {
            std::string_view k;
            if (!key(k) || !on_member(k)) return false;
            if (consume('}')) return true;
            if (!consume(',')) return false;
            on_next();
        }
    }

    std::size_t pos() const { return i_; }
    void seek(std::size_t at) { i_ = at; }

    // "[" values "]", each read by on_item(position).
    template <class OnItem>
    bool array(OnItem on_item) {
        if (!consume('[')) return false;
        if (consume(']')) return true;
        for (std::size_t at = 0;; ++at) {
            if (!on_item(at)) return false;
            if (consume(']')) return true;
            if (!consume(',')) return false;
        }
    }

  private:
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool number() {
        white_space();
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    // One escape at i_ (the backslash), appended decoded.
    bool escape(std::string& out) {
        if (i_ + 1 >= s_.size()) return false;
        char e = s_[i_ + 1];
        char plain = 0;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                plain = e;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (e != 'u') {
            out.push_back(plain);
            i_ += 2;
            return true;
        }
        auto unit = vl_core::json_hex4(s_, i_ + 2);
        if (!unit) return false;
        i_ += 6;
        char32_t cp = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            // A high surrogate makes a character only with the low one
            // escaped right after it.
            std::optional<unsigned> low;
            if (s_.substr(i_, 2) == "\\u") low = vl_core::json_hex4(s_, i_ + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                i_ += 6;
            } else {
                cp = U'\uFFFD';
            }
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            cp = U'\uFFFD';
        }
        vl_core::utf8::append(out, cp);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// A string member read once; a second one, or a value of another type
// after a first string, is left to the full reader (its last value wins).
bool text_member(Reader& r, TextField& field, bool& seen) {
    if (seen) return false;
    seen = true;
    if (r.peek() == '"') return r.string(&field);
    return r.skip(1);
}

// A member the chunk must not carry for this reader: null, or give up.
bool null_member(Reader& r, bool& seen) {
    if (seen || !r.is_null_next()) return false;
    seen = true;
    return r.skip(1);
}

// How many leading bytes two texts share.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Where a read of `data` may start: the last point of the cache whose bytes
// before it `data` shares, or none. The points past it are dropped, since
// the read records its own from there.
const ResumeCache::Point* resume_point(ResumeCache* cache, std::string_view data) {
    if (!cache) return nullptr;
    const std::size_t shared = shared_prefix(cache->data, data);
    std::size_t kept = 0;
    while (kept < cache->points.size() && cache->points[kept].at <= shared) ++kept;
    cache->points.resize(kept);
    return kept ? &cache->points.back() : nullptr;
}

void save_point(ResumeCache* cache, std::string_view data, std::size_t at, unsigned seen,
                const TextField& field, std::uint64_t index) {
    if (!cache) return;
    ResumeCache::Point& p = cache->points.emplace_back();
    p.at = at;
    p.seen = seen;
    p.field = field;
    p.raw_at = field.present && !field.escaped ? field.raw.data() - data.data() : 0;
    p.index = index;
}

// The field of a point, its raw text seen in the data read now.
void restore_field(const ResumeCache::Point& p, std::string_view data, TextField& field) {
    field = p.field;
    if (field.present && !field.escaped) field.raw = data.substr(p.raw_at, p.field.raw.size());
}

// Where the delta text read last stands, and which member holds it.
template <class Delta>
struct TextSpot {
    std::size_t at = 0, end = 0;
    TextField Delta::*field = nullptr;
};

// A delta text member: read as text_member reads it, and noted.
template <class Delta>
bool delta_text(Reader& r, Delta& out, TextField Delta::*field, bool& seen, TextSpot<Delta>& spot) {
    r.peek();
    const std::size_t at = r.pos();
    if (!text_member(r, out.*field, seen)) return false;
    if ((out.*field).present) spot = {at, r.pos(), field};
    return true;
}

void each_text(OpenAiDelta& d, auto f) {
    for (TextField* t :
         {&d.model, &d.finish_reason, &d.reasoning_content, &d.reasoning, &d.content})
        f(*t);
}

void each_text(AnthropicDelta& d, auto f) {
    for (TextField* t : {&d.type, &d.delta_type, &d.text, &d.thinking, &d.partial_json}) f(*t);
}

// The raw texts of `d`, seen in `from`, seen at the same place in `to`;
// those at or past `cut` moved by `shift` (the new text's change of size).
template <class Delta>
void move_texts(Delta& d, std::string_view from, std::string_view to, std::size_t cut,
                std::ptrdiff_t shift) {
    each_text(d, [&](TextField& t) {
        if (!t.present || t.escaped) return;
        std::size_t at = static_cast<std::size_t>(t.raw.data() - from.data());
        if (at >= cut) at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + shift);
        t.raw = to.substr(at, t.raw.size());
    });
}

// The last result again, with the text of `data`, when `data` differs from
// the last data only inside that text.
template <class Delta>
bool reuse_result(ResumeCache* cache, std::string_view data, const Delta& last,
                  TextField Delta::*slot, Delta& out) {
    if (!cache || !cache->has_result || !slot) return false;
    const std::string_view old = cache->data;
    const std::size_t at = cache->text_at;
    if (data.size() <= at || std::memcmp(data.data(), old.data(), at + 1) != 0) return false;
    Reader r(data);
    r.seek(at);
    TextField text;
    if (!r.string(&text)) return false;
    const std::size_t end = r.pos();
    const std::string_view tail = old.substr(cache->text_end);
    if (data.size() - end != tail.size() ||
        std::memcmp(data.data() + end, tail.data(), tail.size()))
        return false;
    out = last;
    move_texts(out, old, data, cache->text_end,
               static_cast<std::ptrdiff_t>(end) - static_cast<std::ptrdiff_t>(cache->text_end));
    out.*slot = std::move(text);
    return true;
}

// After a read from a point: the data, and the result when it went through.
template <class Delta>
void keep_result(ResumeCache* cache, std::string_view data, bool ok, const Delta& result,
                 const TextSpot<Delta>& spot, Delta& kept, TextField Delta::*& kept_slot) {
    if (!cache) return;
    cache->data.assign(data);
    cache->has_result = ok && spot.field;
    if (!cache->has_result) return;
    cache->text_at = spot.at;
    cache->text_end = spot.end;
    kept = result;
    move_texts(kept, data, cache->data, std::string_view::npos, 0);
    kept_slot = spot.field;
}

// What a top-level read records at each point: three members seen, one
// text field and an index.
struct TopState {
    std::array<bool*, 3> seen;
    TextField& field;
    std::uint64_t& index;
};

// Reads the top-level object of `data`: from the cache's point for it, with
// the state as it was there, or from its "{". Points are recorded until
// `past_points` is set.
template <class OnMember>
bool read_top(Reader& r, ResumeCache* cache, std::string_view data, const TopState& state,
              const bool& past_points, OnMember on_member) {
    const ResumeCache::Point* from = resume_point(cache, data);
    if (from) {
        for (unsigned b = 0; b < state.seen.size(); ++b) *state.seen[b] = from->seen & (1u << b);
        restore_field(*from, data, state.field);
        state.index = from->index;
        r.seek(from->at);
    }
    auto on_next = [&] {
        if (past_points) return;
        unsigned bits = 0;
        for (unsigned b = 0; b < state.seen.size(); ++b) bits |= unsigned(*state.seen[b]) << b;
        save_point(cache, data, r.pos(), bits, state.field, state.index);
    };
    return from ? r.members(on_member, on_next)
                : r.consume('{') && (r.consume('}') || r.members(on_member, on_next));
}

bool read_openai_delta_fields(Reader& r, OpenAiDelta& out, TextSpot<OpenAiDelta>& spot) {
    bool seen_content = false, seen_reasoning_content = false, seen_reasoning = false,
         seen_tools = false;
    return r.object([&](std::string_view k) {
        if (is(k, "content")) return delta_text(r, out, &OpenAiDelta::content, seen_content, spot);
        if (is(k, "reasoning_content"))
            return delta_text(r, out, &OpenAiDelta::reasoning_content, seen_reasoning_content,
                              spot);
        if (is(k, "reasoning"))
            return delta_text(r, out, &OpenAiDelta::reasoning, seen_reasoning, spot);
        if (is(k, "tool_calls")) return null_member(r, seen_tools);
        return r.skip(2);
    });
}

bool read_openai_choice(Reader& r, OpenAiDelta& out, TextSpot<OpenAiDelta>& spot) {
    bool seen_delta = false, seen_finish = false;
    if (r.peek() != '{') return false;
    return r.object([&](std::string_view k) {
        if (is(k, "delta")) {
            if (seen_delta) return false;
            seen_delta = true;
            // Any other delta would send the parser to "message".
            if (r.peek() != '{') return false;
            return read_openai_delta_fields(r, out, spot);
        }
        if (is(k, "message")) return false;
        if (is(k, "finish_reason")) return text_member(r, out.finish_reason, seen_finish);
        return r.skip(2);
    });
}

}  // namespace

bool read_openai_delta(std::string_view data, OpenAiDelta& out, ResumeCache* cache) {
    if (cache && reuse_result(cache, data, cache->openai, cache->openai_text, out)) return true;
    Reader r(data);
    TextSpot<OpenAiDelta> spot;
    bool seen_model = false, seen_choices = false, seen_usage = false, seen_error = false;
    std::uint64_t no_index = 0;
    auto on_member = [&](std::string_view k) {
        if (is(k, "model")) return text_member(r, out.model, seen_model);
        if (is(k, "usage")) return null_member(r, seen_usage);
        if (is(k, "error")) return null_member(r, seen_error);
        if (is(k, "choices")) {
            if (seen_choices || r.peek() != '[') return false;
            seen_choices = true;
            return r.array([&](std::size_t at) {
                if (at > 0) return r.skip(1);
                out.has_choice = true;
                return read_openai_choice(r, out, spot);
            });
        }
        return r.skip(1);
    };
    bool ok =
        read_top(r, cache, data, {{&seen_model, &seen_usage, &seen_error}, out.model, no_index},
                 seen_choices, on_member);
    ok = ok && r.at_end();
    if (cache) keep_result(cache, data, ok, out, spot, cache->openai, cache->openai_text);
    return ok;
}

bool read_anthropic_delta(std::string_view data, AnthropicDelta& out, ResumeCache* cache) {
    if (cache && reuse_result(cache, data, cache->anthropic, cache->anthropic_text, out))
        return true;
    Reader r(data);
    TextSpot<AnthropicDelta> spot;
    bool seen_type = false, seen_index = false, seen_delta = false, seen_error = false;
    auto on_member = [&](std::string_view k) {
        if (is(k, "type")) return text_member(r, out.type, seen_type);
        if (is(k, "index")) {
            if (seen_index) return false;
            seen_index = true;
            return r.index(out.index);
        }
        if (is(k, "error")) return null_member(r, seen_error);
        if (is(k, "delta")) {
            if (seen_delta || r.peek() != '{') return false;
            seen_delta = true;
            bool seen_dtype = false, seen_text = false, seen_thinking = false, seen_json = false;
            return r.object([&](std::string_view dk) {
                if (is(dk, "type")) return text_member(r, out.delta_type, seen_dtype);
                if (is(dk, "text"))
                    return delta_text(r, out, &AnthropicDelta::text, seen_text, spot);
                if (is(dk, "thinking"))
                    return delta_text(r, out, &AnthropicDelta::thinking, seen_thinking, spot);
                if (is(dk, "partial_json"))
                    return delta_text(r, out, &AnthropicDelta::partial_json, seen_json, spot);
                return r.skip(2);
            });
        }
        return r.skip(1);
    };
    bool ok =
        read_top(r, cache, data, {{&seen_type, &seen_index, &seen_error}, out.type, out.index},
                 seen_delta, on_member);
    ok = ok && seen_index && seen_delta && r.at_end();
    if (cache) keep_result(cache, data, ok, out, spot, cache->anthropic, cache->anthropic_text);
    return ok;
}

bool read_ollama_line(std::string_view data, OllamaLine& out) {
    Reader r(data);
    bool seen_message = false, seen_done = false;
    bool ok = r.object([&](std::string_view k) {
        if (is(k, "message")) {
            if (seen_message || r.peek() != '{') return false;
            seen_message = true;
            bool seen_content = false;
            return r.object([&](std::string_view mk) {
                if (is(mk, "content")) return text_member(r, out.content, seen_content);
                return r.skip(2);
            });
        }
        if (is(k, "done")) {
            if (seen_done) return false;
            seen_done = true;
            char c = r.peek();
            if (c != 't' && c != 'f') return false;
            out.done = c == 't';
            return r.skip(1);
        }
        return r.skip(1);
    });
    return ok && r.at_end();
}

}  // namespace provdeck::stream::detail
