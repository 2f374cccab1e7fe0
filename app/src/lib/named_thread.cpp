#include "lib/named_thread.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace velmora::lib {

void spawn_named_thread(std::string name, std::function<void()> task) {
    if (name.size() > 15) name.resize(15);  // the kernel's limit for a thread name
    std::thread([name = std::move(name), task = std::move(task)] {
        pthread_setname_np(pthread_self(), name.c_str());
        task();
    }).detach();
}

}  // namespace velmora::lib
