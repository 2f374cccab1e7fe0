// Work that needs the shell's main thread, asked for from any thread by a
// caller that waits for the answer.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "shell/app.h"

namespace velmora::lib {

// Runs `work` on the main thread and waits for its answer; on the main
// thread itself it runs at once. When the main loop ends before it got to
// the work, `stopped` is answered.
template <class T, class Work>
T on_main(Work work, T stopped) {
    if (shell::App::on_main_thread()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    shell::App::run_on_main(
        [promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return stopped;
    }
}

}  // namespace velmora::lib
