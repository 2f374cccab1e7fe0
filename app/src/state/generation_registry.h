// The cancel flags of the running chat generations, by conversation id (the
// writing assistant uses the key -1). A turn registers its own flag for as
// long as it runs; the cancel command raises every flag of a conversation
// at that moment and remembers nothing, so the next turn starts afresh.
// The lock is held only while the map is read or changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "error.h"
#include "services/ai/cancel.h"
#include "vl_core/locked.h"

namespace velmora::state {

// A boolean cell, false at first, whose raising wakes every waiter. The
// registry and the running command each hold one reference; observers
// read it or wait on it through a const reference.
using CancelFlag = services::ai::CancelSignal;

class GenerationRegistry {
  public:
    // A new flag, appended to the conversation's list.
    Result<std::shared_ptr<CancelFlag>> register_generation(std::int64_t key);
    // Removes this very flag (by identity) from the list; an emptied list
    // leaves the map.
    Result<void> unregister_generation(std::int64_t key, const std::shared_ptr<CancelFlag>& flag);
    // Raises every flag registered under the key; none registered is no error.
    Result<void> cancel(std::int64_t key);
    // The flags registered under the key, in the order they started.
    Result<std::vector<std::shared_ptr<CancelFlag>>> flags(std::int64_t key);

  private:
    vl_core::Locked<std::map<std::int64_t, std::vector<std::shared_ptr<CancelFlag>>>> map_;
};

// A registration for the scope of one turn: registers at construction (see
// `flag` for the outcome) and unregisters when destroyed.
class GenerationTicket {
  public:
    GenerationTicket(GenerationRegistry& registry, std::int64_t key);
    GenerationTicket(const GenerationTicket&) = delete;
    GenerationTicket& operator=(const GenerationTicket&) = delete;
    ~GenerationTicket();

    // The turn's flag, or the registration's failure.
    const Result<std::shared_ptr<CancelFlag>>& flag() const { return flag_; }

  private:
    GenerationRegistry& registry_;
    std::int64_t key_;
    Result<std::shared_ptr<CancelFlag>> flag_;
};

}  // namespace velmora::state
