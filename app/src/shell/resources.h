// The shell's resource table: objects that the pages hold by a numeric id
// (stores, images, menus and their items, tray icons). A page creates them
// through a plugin command, refers to them by id in later calls and drops
// them with "plugin:resources|close". Native code uses the same objects by
// pointer. Safe from any thread; what a resource does when it is dropped
// (a GTK widget it releases) happens on the thread that drops the last
// reference, which for every path the pages reach is the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::shell {

using ResourceId = std::uint32_t;

class Resource {
  public:
    virtual ~Resource() = default;
};

class ResourceTable {
  public:
    // Takes `resource` into the table under a new id (never 0, never reused).
    ResourceId add(std::shared_ptr<Resource> resource);

    // The resource under `id` when it is there and of type T.
    template <class T>
    std::shared_ptr<T> get(ResourceId id) const {
        return std::dynamic_pointer_cast<T>(find(id));
    }
    std::shared_ptr<Resource> find(ResourceId id) const;

    // Drops the table's reference; false when there was none under `id`.
    // Native holders of the object keep it alive.
    bool close(ResourceId id);

    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<ResourceId, std::shared_ptr<Resource>> entries_;  // guarded by mutex_
    ResourceId next_id_ = 1;                                   // guarded by mutex_
};

// The one table of the process, shared by every plugin.
ResourceTable& resource_table();

}  // namespace velmora::shell
