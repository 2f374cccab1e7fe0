// The search index task: fills the side index of the Chinese, Japanese and
// Korean search (vl_core::cjk_index) after a file gets one, in batches with
// progress lines in the log, and works off its change log after writes,
// ours and other programs'. Searches are right without it (they test what
// the index does not hold yet directly); the task keeps them fast.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "database/mod.h"
#include "error.h"
#include "state/registry.h"

namespace velmora::services::search_index {

inline constexpr const char* kLogTarget = "velmora_lib::services::search_index";

// Notes indexed per hold of the connection lock, and log entries worked off
// per hold: each hold stays well under a tenth of a second.
inline constexpr std::int64_t kFillBatch = 200;
inline constexpr std::int64_t kChangesBatch = 100;

inline constexpr std::chrono::seconds kPassInterval{2};

// Whether the log's work gives way for now.
using GiveWay = std::function<bool()>;

// One pass: the whole fill when one is due, then the log until it is empty
// or, before each of its batches, `give_way` says to stop (the rest waits
// for a later pass). Takes the lock once per batch.
Result<void> run_pass(database::DbHandle& db, const GiveWay& give_way = {});

// Runs a pass every kPassInterval until a stop is requested (the program
// never asks); a failing pass is logged and the next one comes as usual.
// The log waits while a sync run is in flight: a pull writes its notes in
// batches of hundreds and logs every new one, and working them off between
// its batches would take the connection and the processor from it; the
// searches are right meanwhile, testing the logged notes directly.
void run_task(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::search_index
