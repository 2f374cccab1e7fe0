// Push-job tests through the program's command table: an application state
// on a fresh database, a desktop stand-in that journals window requests and
// notifications in one order, the AI service fake with a model row per
// dialect, and a settable clock registered where the push code looks for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai_fake.h"
#include "database/ai_models.h"
#include "recording_desktop.h"
#include "services/tasks.h"
#include "state/desktop_notifier.h"
#include "state/window_shell.h"
#include "state_fixture.h"

namespace push_test {

using ojson = nlohmann::ordered_json;
using velmora::state::WebviewWindowOptions;
namespace tasks = velmora::services::tasks;

// Window requests and notifications, journalled in the order they came.
class Desktop : public test_support::RecordingDesktop {
  public:
    Desktop() { record_notifications_in_calls(); }
    std::vector<std::string> journal() const { return calls(); }
};

// A clock that reads whatever the test set.
class SetClock {
  public:
    SetClock() {
        auto now = [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
        clock_ = std::make_shared<tasks::Clock>(tasks::Clock{.now = now, .precise = {}});
    }
    void set(const std::string& text) {
        auto at = tasks::parse_date_time(text);
        ASSERT_TRUE(at) << text;
        std::lock_guard lock(mutex_);
        now_ = *at;
    }
    std::shared_ptr<tasks::Clock> clock() const { return clock_; }

  private:
    std::mutex mutex_;
    tasks::DateTime now_;
    std::shared_ptr<tasks::Clock> clock_;
};

// How a model row reaches the fake.
struct Dialect {
    const char* provider;
    const char* base_suffix;  // appended to the fake's base URL
    const char* path;         // where the fake answers
};
inline constexpr Dialect kOpenAi{"openai_compatible_custom", "/v1", "/v1/chat/completions"};
inline constexpr Dialect kAnthropic{"anthropic_official", "", "/v1/messages"};
inline constexpr Dialect kOllama{"ollama", "/v1/", "/api/chat"};

// A whole (non-streamed) answer of the dialect.
inline velmora::test::FakeReply answer_reply(const Dialect& d, const std::string& text) {
    const std::string provider = d.provider;
    if (provider == kOllama.provider) return velmora::test::ollama_chat_reply(text);
    if (provider == kAnthropic.provider) return velmora::test::anthropic_chat_reply(text);
    return velmora::test::openai_chat_reply(text);
}

class PushTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        desktop_ = std::make_shared<Desktop>();
        invoker_.states().manage<velmora::state::WindowShell>(desktop_);
        invoker_.states().manage<velmora::state::DesktopNotifier>(desktop_);
        if (fixed_clock()) invoker_.states().manage<tasks::Clock>(clock_.clock());
        clock_.set("2025-03-14 09:00:00");  // a Friday
        fake_.start();
    }

    // False: the commands read the process's local clock.
    virtual bool fixed_clock() const { return true; }

    std::int64_t add_model(const Dialect& d) {
        velmora::database::ai::AiModelInput in;
        in.name = d.provider;
        in.provider = d.provider;
        in.api_url = fake_.base_url() + d.base_suffix;
        in.model_id = "fake-model";
        auto m = velmora::database::ai::create_ai_model(*state_->db, in);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
        return m ? m->id : 0;
    }

    // A job row written directly; unset columns keep the schema's defaults.
    std::int64_t add_job(const std::string& name, std::optional<std::int64_t> model_id,
                         const std::string& channels = R"(["notification"])",
                         const std::string& prompt = "今天的早报") {
        return exec(
            "INSERT INTO push_jobs (name, prompt, model_id, schedule_time, channels) "
            "VALUES (?1, ?2, ?3, '08:30', ?4)",
            name, prompt, model_id, channels);
    }

    // True once when a command signalled the scheduler since the last look.
    bool woke() { return state_->push_wakeup.wait_for(std::chrono::milliseconds(0)); }

    ojson job(std::int64_t id) { return ok("get_push_job", {{"id", id}}); }

    std::shared_ptr<Desktop> desktop_;
    SetClock clock_;
    velmora::test::AiFake fake_;
};

}  // namespace push_test
