// Texts of many megabytes derived from a note's text: the replacement of
// invalid UTF-8 and the side index's derived text are measured before they
// are written, so each costs one allocation of its own size and nothing in
// between (a note of 100 MiB would otherwise be held several times over).
// Allocations are counted through this program's operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "vl_core/cjk_index.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t allocated_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
        allocated_bytes += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The pair is malloc and free; where GCC 12 inlines this delete into a
// caller, it sees the pointer come from operator new and reach free, and
// reports a mismatch it cannot have; known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct Allocations {
    std::size_t count = 0, bytes = 0;
};

template <class F>
Allocations allocations_of(F&& f) {
    allocations = allocated_bytes = 0;
    counting = true;
    f();
    counting = false;
    return {allocations, allocated_bytes};
}

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

TEST(LargeTexts, InvalidBytesAreReplacedInOneAllocationOfTheResult) {
    constexpr std::size_t kSize = 4u << 20;
    // A cut last character; GBK ("一中", whose first two bytes happen to be
    // valid UTF-8); bytes that start nothing.
    const std::string cases[] = {repeated("数据库 words ", kSize) + "\xE6\x96",
                                 repeated("\xD2\xBB\xD6\xD0 words\n", kSize),
                                 repeated("\xFF\x80", kSize)};
    for (const std::string& bytes : cases) {
        std::string text;
        const Allocations a = allocations_of([&] { text = vl_core::utf8_lossy(bytes); });
        EXPECT_EQ(text, vl_core::utf8::encode(vl_core::utf8::decode(bytes)));
        EXPECT_EQ(a.count, 1u);
        EXPECT_LE(a.bytes, text.size() + 1);
    }
}

TEST(LargeTexts, TheSideIndexTextOfALargeNoteIsOneAllocationOfItsSize) {
    // Runs of dense characters, one as long as the text.
    const std::string cases[] = {repeated("今天学习了数据库 words 123，", 4u << 20),
                                 repeated("数据库", 4u << 20)};
    for (const std::string& text : cases) {
        std::string derived;
        const Allocations a =
            allocations_of([&] { derived = vl_core::cjk_index::index_text(text); });
        EXPECT_FALSE(derived.empty());
        EXPECT_EQ(a.count, 1u);
        EXPECT_LE(a.bytes, derived.size() + 1);
    }
}

// A text said to be followed by a NUL is handed to SQLite as a C string
// only when it holds none itself: one with a NUL inside keeps its length.
TEST(LargeTexts, ABorrowedTerminatedTextKeepsEveryByte) {
    auto conn =
        vl_core::sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    for (const std::string& text :
         {std::string("数据 words"), std::string("a\0b", 3), std::string()}) {
        auto row = conn->query_value<std::string>(
            "SELECT typeof(?1) || ':' || hex(?1) || ':' || length(upper(?1))",
            vl_core::sql::BorrowedText{text, true});
        ASSERT_TRUE(row.has_value()) << row.error().message;
        auto plain = conn->query_value<std::string>(
            "SELECT typeof(?1) || ':' || hex(?1) || ':' || length(upper(?1))", text);
        EXPECT_EQ(*row, *plain);
    }
}

}  // namespace
