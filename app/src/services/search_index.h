// The search index task: gives a large file notes_fts's prefix indexes
// (database::full_text) in slices while the old table answers, fills the
// side index of the Chinese, Japanese and Korean search (vl_core::cjk_index)
// after a file gets one, in batches with progress lines in the log, and
// works off its change log after writes, ours and other programs'. Searches
// are right without either (they test what the side index does not hold yet
// directly, and the old table gives the same answers); the task keeps them
// fast.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/registry.h"

namespace velmora::services::search_index {

inline constexpr const char* kLogTarget = "velmora_lib::services::search_index";

// Notes indexed per hold of the connection lock, and the log entries the
// first hold of a pass works off (the later ones take as many as fit in
// kSliceHold, as the prefix build's slices do): each hold stays around a
// tenth of a second.
inline constexpr std::int64_t kFillBatch = 200;
inline constexpr std::int64_t kChangesBatch = 100;

// The pause after each hold of the lock by the task's loops. The lock is
// not fair: a loop that takes it again at once can keep a command that
// waits for it out for seconds; in the pause the command takes it.
inline constexpr std::chrono::milliseconds kLockPause{5};

// The prefix build's slices and the batches of the log: as many notes as
// take about kSliceHold with the lock held (from kFirstSlice or
// kChangesBatch, between kSmallestSlice and kLargestSlice).
inline constexpr std::chrono::milliseconds kSliceHold{100};
inline constexpr std::int64_t kFirstSlice = 64;
inline constexpr std::int64_t kSmallestSlice = 8;
inline constexpr std::int64_t kLargestSlice = 4096;

inline constexpr std::chrono::seconds kPassInterval{2};
// How often the task, between two passes, looks whether a sync run is in
// flight or has ended.
inline constexpr std::chrono::milliseconds kSyncPoll{50};

// Told of every hold of the connection lock by the builds: what the step
// did ("fill", "merge", "swap" or "clear" of the prefix build, "side index"
// for a batch of the side index's fill) and how long it held the lock,
// once the lock is free again. For measurements; the task passes none.
using HoldProbe =
    std::function<void(std::string_view step, std::chrono::steady_clock::duration held)>;

// notes_fts's prefix indexes where a file still needs them: the new table
// filled slice by slice, with progress lines, then put in place; also the
// removal of what an earlier build left behind. Nothing when none is due;
// a stop request ends it between two slices.
Result<void> build_prefix_indexes(database::DbHandle& db, std::stop_token stop = {},
                                  const HoldProbe& probe = {});

// Whether the side index's log gives way for now.
using GiveWay = std::function<bool()>;

// One pass: the prefix build when one is due, the whole fill of the side
// index when one is due, then its log until it is empty or, before each of
// its batches, `give_way` says to stop (the rest waits for a later pass).
// Takes the lock once per slice or batch.
Result<void> run_pass(database::DbHandle& db, const GiveWay& give_way = {},
                      const HoldProbe& probe = {});

// The task's line for a pass of the side index that failed: said when its
// text differs from the last one said, and after a pass that worked (which
// clears `last_said`), so that a failure every pass (a read-only data
// folder) is one line, not one every kPassInterval.
void report_side_index(const Result<void>& outcome, std::optional<std::string>& last_said);

// Runs a pass every kPassInterval until a stop is requested (the program
// never asks); a failing pass is logged and the next one comes as usual,
// without the prefix build once that failed: the old table keeps answering
// until the next start tries again. The side index's log waits while a
// sync run is in flight: a pull writes its notes in batches of hundreds and
// logs every new one, and working them off between its batches would take
// the connection and the processor from it; the searches are right
// meanwhile, testing the logged notes directly. The pass after a sync run
// comes as soon as the run has ended.
void run_task(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::search_index
