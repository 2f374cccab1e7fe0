// The process-wide resource table.
#include "shell/resources.h"

namespace velmora::shell {

// Shares ownership of resources through a map in which one mutex guards both entries and the id
// counter. Ids count up from 1, so closing 2 and adding again gives 3, not 2.
ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    ResourceId id = next_id_++;
    entries_.emplace(id, std::move(resource));
    return id;
}

// The returned shared_ptr is copied under the lock, so the object survives a close() from another
// thread.
std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
    std::shared_ptr<Resource> dropped;  // released after the lock, in case its destructor is slow
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        dropped = std::move(it->second);
        entries_.erase(it);
    }
    return true;
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ResourceTable& resource_table() {
    static ResourceTable table;
    return table;
}

}  // namespace velmora::shell
