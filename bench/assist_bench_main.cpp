// Entry of assist_bench: runs every registered section against the AI fake.
//   assist_bench [--rounds N] [--only SECTION]
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "assist_bench.h"

namespace assist_bench {

namespace {
// The map is built on the first call, so a static initialiser in another source file can register
// before this file's own statics are set up.
std::map<std::string, Section>& sections() {
    static std::map<std::string, Section> all;
    return all;
}
}  // namespace

bool add_section(std::string name, Section run) {
    sections()[std::move(name)] = run;
    return true;
}

}  // namespace assist_bench

int main(int argc, char** argv) {
    assist_bench::Options options;
    std::string only;
    // Arguments are read as flag and value pairs, so a last flag without a value is ignored.
    // "--rounds 0" or a non-number gives one round.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--rounds")
            options.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--only")
            only = argv[i + 1];
    }
    // Printed after the last section has finished; an exception leaves standard output empty.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    try {
        for (const auto& [name, run] : assist_bench::sections())
            if (only.empty() || only == name) out[name] = run(options);
    } catch (const std::exception& e) {
        std::cerr << "assist_bench: " << e.what() << "\n";
        return 1;
    }
    std::cout << out.dump(2) << "\n";
    return 0;
}
