#include "services/search_index.h"

#include <cstdint>

#include "lib/interruptible_sleep.h"
#include "services/task_wait.h"
#include "vl_core/cjk_index.h"
#include "vl_core/log.h"

namespace velmora::services::search_index {

namespace cjk = vl_core::cjk_index;
namespace log = vl_core::log;

namespace {

using Clock = std::chrono::steady_clock;

Result<cjk::State> read_state(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    return cjk::read_state(*guard);
}

Result<void> fill(database::DbHandle& db) {
    std::int64_t total = 0;
    {
        auto guard = TRY(database::lock_conn(db));
        total = TRY(guard->query_value<std::int64_t>("SELECT count(*) FROM notes"));
    }
    log::info(kLogTarget, "[db] 开始建立中文搜索索引，共 {} 篇笔记", total);
    const auto t0 = Clock::now();
    std::int64_t done = 0, reported = 0;
    while (true) {
        cjk::FillProgress step;
        {
            auto guard = TRY(database::lock_conn(db));
            step = TRY(cjk::fill_step(*guard, kFillBatch));
        }
        done += step.indexed;
        // Nothing indexed without the end: the file was swapped meanwhile.
        if (step.finished || step.indexed == 0) break;
        // A line for every tenth of the notes.
        if (total > 0 && (done - reported) * 10 >= total) {
            reported = done;
            log::info(kLogTarget, "[db] 中文搜索索引：已处理 {} / {} 篇笔记", done, total);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    log::info(kLogTarget, "[db] 中文搜索索引已建立：{} 篇笔记，用时 {:.1f} 秒", done, seconds);
    return {};
}

}  // namespace

Result<void> run_pass(database::DbHandle& db, const GiveWay& give_way) {
    cjk::State state = TRY(read_state(db));
    if (!state.present) return {};
    if (state.filled_upto != INT64_MAX) TRY(fill(db));
    while (true) {
        if (give_way && give_way()) return {};
        auto guard = TRY(database::lock_conn(db));
        if (!cjk::has_changes(*guard)) return {};
        TRY(cjk::apply_changes(*guard, kChangesBatch));
    }
}

void run_task(const state::StateRegistry& states, std::stop_token stop) {
    while (true) {
        if (auto st = task_wait::app_state(states)) {
            // A poisoned set stops no pass: the index would never catch up.
            auto syncing = [&st] {
                auto ids = st->sync_in_flight.lock();
                return ids && !(*ids)->empty();
            };
            try {
                if (auto done = run_pass(*st->db, syncing); !done) {
                    log::warn(kLogTarget, "[db] 更新中文搜索索引失败: {}", done.error().display());
                }
            } catch (const std::exception& e) {
                log::warn(kLogTarget, "[db] 更新中文搜索索引异常: {}", e.what());
            }
        }
        if (!lib::sleep_unless_stopped(kPassInterval, stop)) return;
    }
}

}  // namespace velmora::services::search_index
