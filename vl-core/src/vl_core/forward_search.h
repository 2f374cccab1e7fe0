// A search that a scanner over note text asks again and again: "where is
// the next closing bracket (quote, parenthesis...) at or after here?". A
// scanner that tries a pattern at every opening bracket and searches for its
// close from there reads the rest of the text once per bracket, so a text of
// nothing but opening brackets costs the square of its length. The scanners
// ask from positions that never go back, and the answer to the last question
// stays the answer for every later position up to it, so keeping it makes
// the whole scan one pass over the text.
#pragma once

#include <cstddef>
#include <limits>
#include <utility>

namespace vl_core {

// `search(from)` must give the first position at or after `from` that
// satisfies a test of that position alone (the "npos" of string views when
// there is none). Asking from a position before the last one is answered
// right too, by a search of its own.
template <class Search>
class ForwardSearch {
  public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    explicit ForwardSearch(Search search) : search_(std::move(search)) {}

    std::size_t operator()(std::size_t from) {
        if (!known_ || from < from_ || (found_ != npos && found_ < from)) {
            found_ = search_(from);
            from_ = from;
            known_ = true;
        }
        return found_;
    }

  private:
    Search search_;
    bool known_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = npos;
};

}  // namespace vl_core
