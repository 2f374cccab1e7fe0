// The bridge under load on a real shell: pages make thousands of calls at
// once, answered small and large (the largest fetched from the app scheme,
// the largest failures in several pieces), on the main thread at once or
// from the main loop later, from worker threads, as failures, or dropped
// unanswered, while windows open and close with answers still on their way;
// and answers that come long after their calls, when WebKit has renewed the
// script context it reads messages in. Every page that lives to the end must
// have received each answer exactly as sent; a page that went away must cost
// nothing but its answers. Runs under Xvfb (the "shell_gui.bridge_stress"
// entry) and skips without a display; the sanitizer stage runs it in the
// AddressSanitizer build.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../shell_plugins/display.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/window.h"
#include "test_support.h"

using namespace std::chrono_literals;
using velmora::commands::Invocation;
using velmora::shell::App;

namespace {

// How a call is answered; the page picks it from the call's number.
//   main    at once, inside the message handler
//   idle    from the main loop, a little later
//   worker  from a worker thread after a short pause
//   error   a failure, from a worker thread, twice the size
//   drop    never: the worker lets the call go without an answer
//   late    held until the test lets it go
// When all its calls have settled the page reports them under its tag.
constexpr const char* kStressScript = R"JS((function () {
  const N = @CALLS@, PARALLEL = @PARALLEL@, WAYS = @WAYS@, TAG = @TAG@;
  const SIZES = [0, 1, 17, 1000, 65536, 1048576];
  const FILL = "abcdefghij中文";
  let next = 0, good = 0;
  const bad = [];
  function expected(i, times) {
    return FILL[i % FILL.length].repeat(SIZES[(i * 7) % SIZES.length] * (times || 1));
  }
  async function lane() {
    while (next < N) {
      const i = next++;
      const way = WAYS[i % WAYS.length];
      const size = SIZES[(i * 7) % SIZES.length];
      let outcome;
      try {
        const v = await window.__VL__.invoke("stress:answer", { i: i, way: way, size: size });
        outcome = { ok: v };
      } catch (e) {
        outcome = { err: e };
      }
      let right;
      if (way === "error") right = outcome.err === "failure " + i + " " + expected(i, 2);
      else if (way === "drop") right = outcome.err === "the command ended without an answer";
      else right = outcome.ok && outcome.ok.i === i && outcome.ok.fill === expected(i);
      if (right) good++;
      else bad.push({ i: i, way: way, got: JSON.stringify(outcome).slice(0, 200) });
    }
  }
  const lanes = [];
  for (let k = 0; k < PARALLEL; k++) lanes.push(lane());
  Promise.all(lanes).then(function () {
    return window.__VL__.invoke("stress:report", { tag: TAG, good: good, bad: bad.length,
                                                   examples: bad.slice(0, 5) });
  });
})();
)JS";

const char* const kEveryWay = R"(["main", "idle", "worker", "error", "drop", "worker", "main"])";

std::string replace(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string stress_script(int calls, int parallel, const std::string& ways,
                          const std::string& tag) {
    std::string s = replace(kStressScript, "@CALLS@", std::to_string(calls));
    s = replace(s, "@PARALLEL@", std::to_string(parallel));
    s = replace(s, "@WAYS@", ways);
    return replace(s, "@TAG@", nlohmann::json(tag).dump());
}

// The text the page expects for call `i`: `size` times one character, the
// character as the page picks it.
std::string fill_text(std::int64_t i, std::size_t size) {
    static const std::u32string fill = U"abcdefghij中文";
    char32_t c = fill[static_cast<std::size_t>(i) % fill.size()];
    std::string one;
    if (c < 0x80) {
        one.push_back(static_cast<char>(c));
    } else {
        one.push_back(static_cast<char>(0xE0 | (c >> 12)));
        one.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        one.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    std::string text;
    text.reserve(one.size() * size);
    for (std::size_t k = 0; k < size; ++k) text += one;
    return text;
}

// The answer the page expects for call `i`: {"i":i,"fill":<the fill>}.
std::string answer_text(std::int64_t i, std::size_t size) {
    return "{\"i\":" + std::to_string(i) + ",\"fill\":\"" + fill_text(i, size) + "\"}";
}

// Worker threads that answer calls after a short pause, in no fixed order.
class Answerers {
  public:
    explicit Answerers(unsigned threads) {
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    ~Answerers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void add(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

  private:
    void run(unsigned seed) {
        std::minstd_rand random(seed + 1);
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct PageReport {
    std::int64_t good = 0, bad = 0;
    std::string examples;
};

class BridgeStress : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* old = std::getenv(var);
            saved_env_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(var, (dir_.path() / var).c_str(), 1);
        }
        velmora::shell::Builder builder;
        builder.invoke_handler([this](Invocation inv) { return handle(std::move(inv)); });
        auto built = builder.build(velmora::shell::app_context(velmora::shell::test_ui_assets()));
        ASSERT_TRUE(built) << built.error().display();
        shell_ = std::move(*built);
        app_ = &shell_->app();
    }

    void TearDown() override {
        if (app_) {
            for (auto* w : app_->windows()) w->destroy();
            answerers_.reset();  // every queued answer has been handed to the main loop
            pump_for(200ms);
        }
        shell_.reset();
        for (const auto& [var, value] : saved_env_) {
            if (value)
                setenv(var.c_str(), value->c_str(), 1);
            else
                unsetenv(var.c_str());
        }
    }

    // The invoke handler: the page's greeting marks its bridge ready, the
    // stress calls are answered as they ask, the report is kept.
    bool handle(Invocation inv) {
        const std::string label = inv.window_label;
        auto* args = std::get_if<nlohmann::json>(&inv.payload);
        if (inv.command == "greet") {
            ready_[label] = true;
            inv.reply(true, "\"hello\"");
            return true;
        }
        if (inv.command == "stress:report" && args) {
            PageReport report;
            report.good = args->value("good", std::int64_t{-1});
            report.bad = args->value("bad", std::int64_t{-1});
            report.examples = args->value("examples", nlohmann::json::array()).dump();
            reports_[label + "/" + args->value("tag", std::string())] = report;
            inv.reply(true, "null");
            return true;
        }
        if (inv.command != "stress:answer" || !args) return false;
        ++answered_[label];
        const std::int64_t i = args->value("i", std::int64_t{-1});
        const std::string way = args->value("way", std::string());
        const std::size_t size = args->value("size", std::size_t{0});
        auto reply = std::move(inv.reply);
        if (way == "main") {
            reply(true, answer_text(i, size));
        } else if (way == "idle") {
            App::run_on_main([reply, i, size] { reply(true, answer_text(i, size)); });
        } else if (way == "worker") {
            answerers_->add([reply, i, size] { reply(true, answer_text(i, size)); });
        } else if (way == "late") {
            held_.push_back([reply, i, size] { reply(true, answer_text(i, size)); });
        } else if (way == "error") {
            answerers_->add([reply, i, size] {
                reply(false,
                      nlohmann::json("failure " + std::to_string(i) + " " + fill_text(i, 2 * size))
                          .dump());
            });
        } else {  // drop: the last copy of the reply goes on the worker
            answerers_->add([reply = std::move(reply)]() mutable { reply = nullptr; });
        }
        return true;
    }

    void pump_for(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            g_usleep(1000);
        }
    }

    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::minutes(3)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            if (!g_main_context_pending(nullptr)) g_usleep(500);
        }
        return true;
    }

    velmora::shell::Window* open(const std::string& label) {
        velmora::shell::WindowConfig config;
        config.label = label;
        config.width = 320;
        config.height = 240;
        auto created = app_->create_window(config);
        EXPECT_TRUE(created) << created.error();
        return created ? *created : nullptr;
    }

    // Opens the window and starts the calls once its page can make them.
    void start(const std::string& label, int calls, int parallel,
               const std::string& ways = kEveryWay, const std::string& tag = "all") {
        velmora::shell::Window* w = open(label);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(pump_until([&] { return ready_[label]; })) << label << " never greeted";
        w->eval_js(stress_script(calls, parallel, ways, tag));
    }

    // Lets `n` held calls go, answered from the workers.
    void answer_held(std::size_t n) {
        for (; n > 0 && !held_.empty(); --n) {
            answerers_->add(std::move(held_.back()));
            held_.pop_back();
        }
    }

    void expect_all_good(const std::string& key, std::int64_t calls) {
        ASSERT_TRUE(pump_until([&] { return reports_.count(key) > 0; }))
            << key << " never reported";
        const PageReport& r = reports_[key];
        EXPECT_EQ(r.good, calls) << key << ": " << r.examples;
        EXPECT_EQ(r.bad, 0) << key << ": " << r.examples;
    }

    test_support::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<velmora::shell::Shell> shell_;
    App* app_ = nullptr;
    std::unique_ptr<Answerers> answerers_ = std::make_unique<Answerers>(4);
    // Main thread only.
    std::map<std::string, bool> ready_;
    std::map<std::string, int> answered_;
    std::map<std::string, PageReport> reports_;
    std::vector<std::function<void()>> held_;
};

TEST_F(BridgeStress, EveryLivingPageGetsEachAnswerWhileWindowsComeAndGo) {
    constexpr int kCalls = 3000;
    start("steady-1", kCalls, 64);
    start("steady-2", kCalls, 16);

    // Windows that go while their calls are in flight: destroyed outright,
    // closed as a user closes them, or left to run out.
    for (int round = 0; round < 6; ++round) {
        const std::string label = "churn-" + std::to_string(round);
        start(label, kCalls, 32);
        const int threshold = 50 + round * 40;
        ASSERT_TRUE(pump_until([&] { return answered_[label] >= threshold; })) << label;
        velmora::shell::Window* w = app_->window(label);
        ASSERT_NE(w, nullptr);
        if (round % 2 == 0)
            w->destroy();
        else
            w->close();
        pump_for(20ms);
        EXPECT_EQ(app_->window(label), nullptr) << label;
    }

    expect_all_good("steady-1/all", kCalls);
    expect_all_good("steady-2/all", kCalls);
}

// WebKit reads each message in a script context of its own, drops it after
// about ten seconds without messages and makes a new one for the next
// message or reply. Answers held past that, let go with no context of
// WebKit's left, then while new calls come in, each time followed by
// another such pause in which WebKit lets the newer context go.
TEST_F(BridgeStress, AnswersThatComeAfterWebKitRenewedItsMessageContext) {
    constexpr auto kPastTheContext = 13s;
    constexpr int kHeld = 60;
    start("late", kHeld, kHeld, R"(["late"])", "held");
    ASSERT_TRUE(pump_until([&] { return held_.size() == kHeld; }));
    pump_for(kPastTheContext);

    answer_held(20);
    pump_for(kPastTheContext);

    constexpr int kCalls = 600;
    app_->window("late")->eval_js(stress_script(kCalls, 16, kEveryWay, "meanwhile"));
    ASSERT_TRUE(pump_until([&] { return answered_["late"] >= kHeld + 100; }));
    answer_held(20);
    expect_all_good("late/meanwhile", kCalls);
    pump_for(kPastTheContext);

    answer_held(20);
    expect_all_good("late/held", kHeld);
}

}  // namespace
