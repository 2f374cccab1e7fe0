// The registry of shared state objects (AppState, UpdaterState, ...), looked
// up by type. The first object registered for a type stays; later ones are
// dropped. Lookups are safe from any thread.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velmora::state {

class StateRegistry {
  public:
    // Registers `value` unless an object of type T is already there; true when it was taken.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered object of type T, or null while none is registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> objects_;
};

}  // namespace velmora::state
