// The large answers waiting for their pages.
#include "shell/bridge_answers.h"

#include <algorithm>

#include "shell/bridge.h"

namespace velmora::shell {

namespace {

std::size_t piece_count(std::size_t bytes) {
    // Rounds up: 4 MiB gives one piece, one byte more gives two. An empty text still counts as
    // one, so that take can serve and erase it.
    return std::max<std::size_t>(1, (bytes + kAnswerPieceBytes - 1) / kAnswerPieceBytes);
}

}  // namespace

void LargeAnswers::drop_idle(Clock::time_point now) {
    std::erase_if(answers_, [now](const auto& entry) {
        return now - entry.second.asked > kAnswerIdleLimit;
    });
}

LargeAnswers::Kept LargeAnswers::keep(std::uint64_t page, std::string json_text,
                                      Clock::time_point now) {
    drop_idle(now);
    Kept kept{new_ipc_token(), piece_count(json_text.size())};
    answers_.insert_or_assign(
        kept.name, Answer{page, std::make_shared<const std::string>(std::move(json_text)), now});
    return kept;
}

std::optional<LargeAnswers::Piece> LargeAnswers::take(std::string_view name, std::size_t index,
                                                      std::uint64_t page, Clock::time_point now) {
    // The sweep comes before the lookup, so an answer past its limit is not served.
    drop_idle(now);
    auto it = answers_.find(std::string(name));
    if (it == answers_.end()) return std::nullopt;
    Answer& answer = it->second;
    // A refusal leaves next and asked alone, so wrong or repeated requests do not prolong an
    // answer's life.
    if (answer.page != page || answer.next != index) return std::nullopt;
    Piece piece;
    piece.text = answer.text;
    piece.offset = std::min(index * kAnswerPieceBytes, answer.text->size());
    piece.length = std::min(kAnswerPieceBytes, answer.text->size() - piece.offset);
    answer.asked = now;
    // Of 3 pieces, serving index 2 raises next to 3 and erases the entry. The piece shares
    // ownership of the text, which therefore outlives the entry.
    if (++answer.next == piece_count(answer.text->size())) answers_.erase(it);
    return piece;
}

void LargeAnswers::drop_page(std::uint64_t page) {
    std::erase_if(answers_, [page](const auto& entry) { return entry.second.page == page; });
}

}  // namespace velmora::shell
