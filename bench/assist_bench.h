// The assistant commands' benchmark: each assist_bench_*.cpp file adds its
// sections by a static registration; main runs them in name order and
// prints one JSON object with a member per section.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace assist_bench {

struct Options {
    int rounds = 5;
};

using Section = nlohmann::ordered_json (*)(const Options& options);

// Called from a static initialiser; the return value only makes that possible.
bool add_section(std::string name, Section run);

}  // namespace assist_bench
