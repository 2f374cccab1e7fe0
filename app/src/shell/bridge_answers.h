// Large answers to page calls on their way to the page. A reply message that
// carries 100 MB would be converted and copied on the main thread in one
// piece, and every other answer would wait behind it. A large answer
// therefore waits here under a one-time name, and the bridge script of the
// page that made the call fetches it from the app's own scheme piece by
// piece, each piece asked for as soon as the one before it begins to
// arrive: the native side is never more than two pieces ahead of the page,
// so another call's answer overtakes the rest of a large one.
//
// An answer belongs to one page: the page shown when its call came (a page
// number that changes with every new page a window loads, never reused).
// Each piece is served once, in order, to that page only; the answer goes
// with its last piece, with its page, or, once its page has asked for no
// piece of it for kAnswerIdleLimit (a fetch that failed, a script that
// stopped), with the next answer kept or piece asked for: answers a page
// gave up on do not pile up while it lives for days.
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::shell {

// Answers of at least this many bytes travel by the app scheme; smaller
// ones are cheaper as the reply's text, which needs no second request.
inline constexpr std::size_t kLargeAnswerBytes = 256 * 1024;
// The bytes of each piece but the last.
inline constexpr std::size_t kAnswerPieceBytes = 4 * 1024 * 1024;

// How long an answer waits for its page's next request.
inline constexpr std::chrono::seconds kAnswerIdleLimit{120};

// Where the page fetches a piece: this path below the app's origin, the
// answer's name, "/" and the piece's number from 0.
inline constexpr std::string_view kAnswerPath = "/__vl__/answer/";

// Tests only: called on the main thread when a page asks for a piece of a
// large answer, with the answer's name, the piece's number and the sending
// of the piece, which then waits until the hook calls it. Unset in the
// program.
inline void (*large_answer_hook)(std::string_view name, std::size_t piece,
                                 std::function<void()> send) = nullptr;

class LargeAnswers {
  public:
    struct Kept {
        std::string name;  // 64 random hexadecimal digits
        std::size_t pieces;
    };
    using Clock = std::chrono::steady_clock;

    // Keeps the JSON text for `page`.
    Kept keep(std::uint64_t page, std::string json_text, Clock::time_point now = Clock::now());

    // A piece: `length` bytes of `text` from `offset`.
    struct Piece {
        std::shared_ptr<const std::string> text;
        std::size_t offset = 0, length = 0;
    };
    // Piece `index` of the answer under `name` when the answer belongs to
    // `page` and that piece is the next one it has not served; none for
    // anything else (the answer then stays as it was).
    std::optional<Piece> take(std::string_view name, std::size_t index, std::uint64_t page,
                              Clock::time_point now = Clock::now());

    // Drops what `page` did not fetch: it has gone.
    void drop_page(std::uint64_t page);

    std::size_t size() const { return answers_.size(); }

  private:
    struct Answer {
        std::uint64_t page;
        std::shared_ptr<const std::string> text;
        Clock::time_point asked;  // kept, or its last piece served
        std::size_t next = 0;     // the piece to serve next
    };
    // Drops the answers whose pages stopped asking.
    void drop_idle(Clock::time_point now);
    std::unordered_map<std::string, Answer> answers_;
};

}  // namespace velmora::shell
