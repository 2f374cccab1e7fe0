#include "services/ai/import_request.h"

namespace velmora::services::ai_import {

std::expected<ImportOutcome, std::string> read_import_outcome(const nlohmann::json&) {
    return ImportOutcome{};
}
std::string outcome_text(std::string_view, const ImportOutcome&) {
    return {};
}

namespace {
class SteadyClock final : public ImportClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) override {
        cv.wait_until(lock, deadline);
    }
};
}  // namespace

ImportClock& steady_import_clock() {
    static SteadyClock clock;
    return clock;
}

Result<std::string> request_import(state::AppState*, state::EventSink*, std::int64_t,
                                   std::string_view, const ai::CancelSignal&, ImportClock&) {
    return std::unexpected(AppError::custom("not built"));
}
void remove_pending_import(std::string_view) {}
void close_import_request(state::EventSink*, std::string_view) {}
void resolve_import(std::string_view, ImportOutcome) {}
std::size_t pending_import_count() {
    return 0;
}

}  // namespace velmora::services::ai_import
