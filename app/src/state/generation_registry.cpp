/*
 * Keeps a list of flags per key behind one lock, so turns sharing a key can be cancelled together
 * while each withdraws only its own flag. A ticket ties registering and withdrawing to a scope.
 */
#include "state/generation_registry.h"

#include <algorithm>

namespace velmora::state {

Result<std::shared_ptr<CancelFlag>> GenerationRegistry::register_generation(std::int64_t key) {
    auto flag = std::make_shared<CancelFlag>();
    auto map = map_.lock();
    if (!map) return fail(AppError::poisoned_lock());
    (**map)[key].push_back(flag);
    return flag;
}

Result<void> GenerationRegistry::unregister_generation(std::int64_t key,
                                                       const std::shared_ptr<CancelFlag>& flag) {
    auto map = map_.lock();
    if (!map) return fail(AppError::poisoned_lock());
    auto it = (*map)->find(key);
    if (it == (*map)->end()) return {};
    auto& list = it->second;
    // With flags A and B under key 7, removing A leaves B registered; removing B then drops key 7.
    auto own = std::find(list.begin(), list.end(), flag);
    if (own != list.end()) list.erase(own);
    if (list.empty()) (*map)->erase(it);
    return {};
}

Result<void> GenerationRegistry::cancel(std::int64_t key) {
    auto map = map_.lock();
    if (!map) return fail(AppError::poisoned_lock());
    auto it = (*map)->find(key);
    if (it == (*map)->end()) return {};
    // Raised flags stay listed until unregistered.
    for (const auto& flag : it->second) flag->cancel();
    return {};
}

Result<std::vector<std::shared_ptr<CancelFlag>>> GenerationRegistry::flags(std::int64_t key) {
    auto map = map_.lock();
    if (!map) return fail(AppError::poisoned_lock());
    auto it = (*map)->find(key);
    if (it == (*map)->end()) return std::vector<std::shared_ptr<CancelFlag>>{};
    // The copy is made under the lock and keeps its flags alive after they are unregistered.
    return it->second;
}

GenerationTicket::GenerationTicket(GenerationRegistry& registry, std::int64_t key)
    : registry_(registry), key_(key), flag_(registry.register_generation(key)) {}

GenerationTicket::~GenerationTicket() {
    // A failed registration left nothing to withdraw, and a destructor cannot return the result.
    if (flag_) (void)registry_.unregister_generation(key_, *flag_);
}

}  // namespace velmora::state
