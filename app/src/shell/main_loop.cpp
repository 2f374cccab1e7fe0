// Work on the main thread: App::run_on_main from any thread, and the app's
// block_on, which waits for a worker while the main loop keeps running so
// windows go on drawing and receiving events.
#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

#include "shell/shell_app.h"

namespace velmora::shell {

namespace {

std::atomic<std::thread::id> g_main_thread{};

}  // namespace

// Called once by the builder, on the thread that will run the main loop.
void set_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

void App::run_on_main(std::function<void()> task) {
    using Task = std::function<void()>;
    auto* heap = new Task(std::move(task));
    auto call = [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
    };
    auto free_task = [](gpointer data) { delete static_cast<Task*>(data); };
    if (on_main_thread()) {
        // Called at once; the destroy notify frees the task afterwards.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, call, heap, free_task);
        return;
    }
    // Not g_main_context_invoke_full here: from a thread without a context
    // of its own it takes the default context whenever the main thread
    // happens not to hold it, and runs the task right there, on the wrong
    // thread. An idle source always runs where the main loop runs; its
    // destroy notify frees the task, also when the loop never gets to it.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, call, heap, free_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool App::on_main_thread() {
    std::thread::id main = g_main_thread.load();
    // Before the builder has named the main thread (tests that drive the
    // default context themselves): the thread that holds that context.
    if (main == std::thread::id()) return g_main_context_is_owner(g_main_context_default());
    return std::this_thread::get_id() == main;
}

void ShellApp::block_on(std::function<void()> work) {
    if (!on_main_thread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A failure inside `work` is not caught here: it stays a fatal error of
    // the worker thread, where it happened.
    std::thread worker([done, work = std::move(work)] {
        pthread_setname_np(pthread_self(), "block-on");
        work();
        done->store(true);
        g_main_context_wakeup(nullptr);
    });
    while (!done->load()) g_main_context_iteration(nullptr, TRUE);
    worker.join();
}

}  // namespace velmora::shell
