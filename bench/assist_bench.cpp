/*
 * Gathers named benchmark functions in one map as AssistSection objects are constructed, then runs
 * them from main in name order. Names given on the command line narrow the run; with none given,
 * the whole map runs. The results are OR-ed into the exit code, and a section that throws is
 * reported on stderr while the later ones still run.
 */
#include "assist_bench.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <set>
#include <string>

#include "state/runtime.h"
#include "vl_core/log.h"

namespace assist_bench {

namespace {

std::map<std::string, std::function<int(const Options&)>>& sections() {
    static std::map<std::string, std::function<int(const Options&)>> all;
    return all;
}

}  // namespace

AssistSection::AssistSection(std::string name, std::function<int(const Options&)> run) {
    // emplace keeps the first entry when a name is registered twice; the later function is
    // dropped.
    sections().emplace(std::move(name), std::move(run));
}

}  // namespace assist_bench

int main(int argc, char** argv) {
    // As the desktop program starts: the commands run on its pool's workers.
    velmora::state::tune_allocator();
    assist_bench::Options options;
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            options.rounds = std::stoi(argv[++i]);
        } else if (a.starts_with("-")) {
            fmt::print(stderr, "usage: assist_bench [--rounds N] [section ...]\n");
            return 2;
        } else {
            wanted.insert(a);
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    int rc = 0;
    for (const auto& [name, run] : assist_bench::sections()) {
        if (!wanted.empty() && !wanted.count(name)) continue;
        try {
            rc |= run(options);
        } catch (const std::exception& e) {
            fmt::print(stderr, "assist_bench {}: {}\n", name, e.what());
            rc = 1;
        }
    }
    return rc;
}
