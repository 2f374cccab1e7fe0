// The sections of assist_bench: each source file assist_bench_*.cpp
// registers its section with a static AssistSection; the program runs them
// in name order (or only those named on the command line).
//   assist_bench [--rounds N] [section ...]
#pragma once

#include <functional>
#include <string>

namespace assist_bench {

struct Options {
    int rounds = 5;
};

// Registers a section at start-up; `run` prints its report lines and
// returns 0, or throws on a failed step.
struct AssistSection {
    AssistSection(std::string name, std::function<int(const Options&)> run);
};

}  // namespace assist_bench
