// The AI service fake as a program of its own, for node clients and manual
// checks: `ai_fake [SCRIPT.json]` serves on 127.0.0.1, prints one line
// {"port":N,"base_url":"http://127.0.0.1:N"} and runs until its standard
// input closes. The script is an array of {"method","path","reply",
// "default"} entries (reply as in ai_fake.h's reply_from_json); GET
// /__fake/requests lists the requests recorded so far.
#include <fstream>
#include <iostream>
#include <sstream>

#include "ai_fake.h"

int main(int argc, char** argv) {
    using velmora::test::AiFake;
    AiFake fake;
    if (argc > 1) {
        std::ifstream in(argv[1]);
        std::stringstream text;
        text << in.rdbuf();
        auto script = nlohmann::json::parse(text.str(), nullptr, false);
        if (!in || script.is_discarded() || !script.is_array()) {
            std::cerr << "ai_fake: cannot read the script " << argv[1] << "\n";
            return 2;
        }
        for (const auto& entry : script) {
            auto reply =
                velmora::test::reply_from_json(entry.value("reply", nlohmann::json::object()));
            std::string method = entry.value("method", "POST");
            std::string path = entry.value("path", "/");
            if (entry.value("default", false))
                fake.set_default(method, path, reply);
            else
                fake.script(method, path, reply);
        }
    }
    fake.start();
    std::cout << nlohmann::json{{"port", fake.port()}, {"base_url", fake.base_url()}}.dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    fake.stop();
    return 0;
}
