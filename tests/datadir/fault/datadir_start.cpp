// The data-directory steps of a start, without a desktop: a pending or
// interrupted move of the data directory, run by the same start-up step as
// in the program (the splash window and its pauses do nothing here), then the
// resolution of the data directory. Prints the directory the start would open
// the database in. The fault-injection test kills this process at each step
// of a move and then starts it again.
//   datadir_start <default folder>
#include <cstdio>
#include <filesystem>

#include "services/data_dir.h"
#include "services/data_dir_migration.h"

namespace dd = velmora::services::data_dir;

namespace {

class NoSink : public velmora::state::EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

class HeadlessHost : public dd::MigrationHost {
  public:
    std::expected<void, std::string> open_splash() override { return {}; }
    void close_splash() override {}
    void pause(std::chrono::milliseconds) override {}
    void run_blocking(const std::function<void()>& work) override { work(); }
    velmora::state::EventSink* events() override { return &sink_; }

  private:
    NoSink sink_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: datadir_start <default folder>\n");
        return 2;
    }
    const std::filesystem::path default_dir(argv[1]);
    HeadlessHost host;
    dd::run_startup_migration(host, default_dir);
    auto resolved = dd::resolve_data_dir(default_dir);
    if (!resolved) {
        std::fprintf(stderr, "%s\n", resolved.error().display().c_str());
        return 1;
    }
    std::printf("%s\n", resolved->current_dir.c_str());
    return 0;
}
