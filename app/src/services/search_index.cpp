#include "services/search_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

#include "database/fts_merging.h"
#include "database/full_text.h"
#include "database/sync_v1_pull.h"
#include "services/task_wait.h"
#include "util/interruptible_sleep.h"
#include "vl_core/cjk_index.h"
#include "vl_core/log.h"

namespace velmora::services::search_index {

namespace cjk = vl_core::cjk_index;
namespace full_text = database::full_text;
namespace log = vl_core::log;

namespace {

using Clock = std::chrono::steady_clock;

Result<cjk::State> read_state(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    return cjk::read_state(*guard);
}

Result<void> fill(database::DbHandle& db, const HoldProbe& probe) {
    std::int64_t total = 0;
    {
        auto guard = TRY(database::lock_conn(db));
        total = TRY(guard->query_value<std::int64_t>("SELECT count(*) FROM notes"));
    }
    log::info(kLogTarget, "[db] 开始建立中文搜索索引，共 {} 篇笔记", total);
    const database::sync_v1::DeferredCheckpoints deferred(db);
    const auto t0 = Clock::now();
    std::int64_t done = 0, reported = 0;
    while (true) {
        cjk::FillProgress step;
        Clock::duration held{};
        {
            auto guard = TRY(database::lock_conn(db));
            const auto taken = Clock::now();
            step = TRY(cjk::fill_step(*guard, kFillBatch));
            held = Clock::now() - taken;
        }
        if (probe) probe("side index", held);
        std::this_thread::sleep_for(kLockPause);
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

// Up to `batch` entries of a backlog of the side index's log (the log of a
// pull) in one transaction, with the merging of its segments held back: the
// batches each write one segment instead of merging the segments of the
// batches before. The first batch of a pass, the whole of it after an edit
// or two, goes without: the table's own merging then keeps its segments
// few.
Result<std::int64_t> apply_backlog(database::Connection& conn, std::int64_t batch) {
    auto tx = TRY(vl_core::sql::Savepoint::begin_write(conn, "side_index_changes"));
    auto paused =
        TRY(database::FtsMergingPaused::begin(conn, database::FtsMergingPaused::Table::SideIndex));
    const std::int64_t done = TRY(cjk::apply_changes(conn, batch));
    TRY(paused.end());
    TRY(tx.commit());
    return done;
}

// The next slice's size after one of `size` notes held the lock for `held`:
// scaled towards kSliceHold, halved at most, and grown by a quarter at most
// (doubled while a slice holds the lock for less than a quarter of it, as
// at the start). A note's cost varies from slice to slice (FTS5 merges
// segments as it writes them), and a slice grown to the last one's measure
// would overshoot about every other time.
std::int64_t next_slice(std::int64_t size, Clock::duration held) {
    const double ratio = std::chrono::duration<double>(kSliceHold).count() /
                         std::max(std::chrono::duration<double>(held).count(), 1e-4);
    const double most = ratio >= 4.0 ? 2.0 : 1.25;
    const auto scaled =
        static_cast<std::int64_t>(static_cast<double>(size) * std::clamp(ratio, 0.5, most));
    return std::clamp(scaled, kSmallestSlice, kLargestSlice);
}

std::string_view step_name(full_text::PrefixStepKind kind) {
    switch (kind) {
        case full_text::PrefixStepKind::Fill:
            return "fill";
        case full_text::PrefixStepKind::Merge:
            return "merge";
        case full_text::PrefixStepKind::Swap:
            return "swap";
        case full_text::PrefixStepKind::Clear:
            return "clear";
        case full_text::PrefixStepKind::Done:
            break;
    }
    return "done";
}

Result<void> update_side_index(database::DbHandle& db, const GiveWay& give_way,
                               const HoldProbe& probe = {}) {
    cjk::State state = TRY(read_state(db));
    if (!state.present) return {};
    if (state.filled_upto != INT64_MAX) TRY(fill(db, probe));
    std::int64_t batch = kChangesBatch;
    // A backlog (the log of a pull) is worked off with the write-ahead log
    // copied into the file on a thread of its own, as the pull writes it:
    // the batches then do not stop for checkpoints.
    std::optional<database::sync_v1::DeferredCheckpoints> deferred;
    while (true) {
        if (give_way && give_way()) return {};
        Clock::duration held{};
        {
            auto guard = TRY(database::lock_conn(db));
            const auto taken = Clock::now();
            if (!cjk::has_changes(*guard)) return {};
            std::int64_t done = 0;
            if (deferred)
                done = TRY(apply_backlog(guard.conn(), batch));
            else
                done = TRY(cjk::apply_changes(guard.conn(), batch));
            held = Clock::now() - taken;
            if (done < batch) return {};
        }
        if (!deferred) deferred.emplace(db);
        batch = next_slice(batch, held);
        std::this_thread::sleep_for(kLockPause);
    }
}

}  // namespace

Result<void> build_prefix_indexes(database::DbHandle& db, std::stop_token stop,
                                  const HoldProbe& probe) {
    full_text::PrefixBuild build;
    {
        auto guard = TRY(database::lock_conn(db));
        build = TRY(full_text::prefix_build_state(*guard));
    }
    if (!build.due()) return {};
    const database::sync_v1::DeferredCheckpoints deferred(db);
    if (build.needed && build.started) {
        log::info(kLogTarget,
                  "[db] 全文索引继续在后台加入两字、三字前缀索引（已处理 {} / {} 篇笔记），"
                  "建好之前搜索照常使用原有索引",
                  build.filled, build.notes);
    } else if (build.needed) {
        log::info(kLogTarget,
                  "[db] 全文索引开始在后台加入两字、三字前缀索引（共 {} 篇笔记），"
                  "建好之前搜索照常使用原有索引",
                  build.notes);
    }
    const auto t0 = Clock::now();
    std::int64_t slice = kFirstSlice, done = build.filled, reported = done;
    // Notes an earlier start put in the new table: this start's time is not
    // the whole build's then.
    std::int64_t earlier = build.needed && build.started ? build.filled : 0;
    int restarts = 0;
    while (true) {
        if (stop.stop_requested()) return {};
        full_text::PrefixBuildStep step;
        Clock::duration held{};
        {
            auto guard = TRY(database::lock_conn(db));
            const auto taken = Clock::now();
            step = TRY(full_text::prefix_build_step(*guard, slice));
            held = Clock::now() - taken;
        }
        if (probe) probe(step_name(step.kind), held);
        if (step.swapped) {
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (earlier > 0) {
                log::info(kLogTarget,
                          "[db] 全文索引前缀索引已建好并换上：{} 篇笔记，接续此前启动的进度"
                          "（已处理 {} 篇），本次启动用时 {:.1f} 秒",
                          done, earlier, seconds);
            } else {
                log::info(kLogTarget,
                          "[db] 全文索引前缀索引已建好并换上：{} 篇笔记，用时 {:.1f} 秒", done,
                          seconds);
            }
        }
        if (step.finished) break;
        if (step.restarted) {
            // Again and again in one run: the table keeps missing notes
            // (an incomplete build left behind accounts for one start).
            if (++restarts > 2) {
                return fail(AppError::custom("新全文索引反复缺少笔记，暂不换上"));
            }
            log::info(kLogTarget, "[db] 全文索引的新表不完整，从头重建");
            done = reported = earlier = 0;
        }
        done += step.indexed;
        // A line for every tenth of the notes.
        if (build.notes > 0 && (done - reported) * 10 >= build.notes) {
            reported = done;
            log::info(kLogTarget, "[db] 全文索引前缀索引：已处理 {} / {} 篇笔记", done,
                      build.notes);
        }
        // Only a slice of notes tells how many notes fit in the hold.
        if (step.indexed > 0) slice = next_slice(slice, held);
        std::this_thread::sleep_for(kLockPause);
    }
    return {};
}

Result<void> run_pass(database::DbHandle& db, const GiveWay& give_way, const HoldProbe& probe) {
    TRY(build_prefix_indexes(db, {}, probe));
    return update_side_index(db, give_way, probe);
}

void report_side_index(const Result<void>& outcome, std::optional<std::string>& last_said) {
    if (outcome) {
        last_said.reset();
        return;
    }
    std::string text = outcome.error().display();
    if (last_said == text) return;
    log::warn(kLogTarget, "[db] 更新中文搜索索引失败: {}", text);
    last_said = std::move(text);
}

namespace {

// Sleeps until the next pass is due: kPassInterval on, or as soon as a sync
// run in flight now or started meanwhile has ended, so that the log of what
// it wrote is worked off at once. False when a stop was requested.
bool wait_for_next_pass(const std::function<bool()>& syncing, const std::stop_token& stop) {
    const auto due = Clock::now() + kPassInterval;
    bool seen = false;
    while (true) {
        const bool in_flight = syncing();
        if (seen && !in_flight) return true;
        seen = seen || in_flight;
        const auto now = Clock::now();
        if (now >= due) return true;
        const auto wait = std::min<Clock::duration>(kSyncPoll, due - now);
        if (!util::sleep_unless_stopped(wait, stop)) return false;
    }
}

}  // namespace

void run_task(const state::StateRegistry& states, std::stop_token stop) {
    bool prefix_failed = false;
    std::optional<std::string> side_failure;
    while (true) {
        const auto st = task_wait::app_state(states);
        // A poisoned set stops no pass: the index would never catch up.
        const std::function<bool()> syncing = [&st] {
            if (!st) return false;
            auto ids = st->sync_in_flight.lock();
            return ids && !(*ids)->empty();
        };
        if (st) {
            try {
                if (!prefix_failed) {
                    if (auto built = build_prefix_indexes(*st->db, stop); !built) {
                        prefix_failed = true;
                        log::warn(
                            kLogTarget,
                            "[db] 全文索引加入前缀索引失败，继续使用原有索引，下次启动再试: {}",
                            built.error().display());
                    }
                }
                report_side_index(update_side_index(*st->db, syncing), side_failure);
            } catch (const std::exception& e) {
                log::warn(kLogTarget, "[db] 更新中文搜索索引异常: {}", e.what());
            }
        }
        if (!wait_for_next_pass(syncing, stop)) return;
    }
}

}  // namespace velmora::services::search_index
