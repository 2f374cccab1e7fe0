// The eight push-job commands through the dispatcher on a fixed clock: the
// defaults a job is stored with, the record's keys in order, the next run
// at each write, the run history and pop-up data, the error texts, and one
// scheduler wake-up per successful write and none after a failed one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "push_fixture.h"

namespace {

using namespace push_test;

// Jobs are created and changed through the commands, while old dates and run logs are written by
// SQL where no command would produce them. The clock stands at Friday 2025-03-14 09:00 unless a
// test moves it, so next runs are compared as full texts. Looking for a wake-up uses it up, so the
// order of the woke calls matters.
class PushCommands : public PushTest {
  protected:
    // Creates a job and gives its id. It uses EXPECT and falls back to 0, because a gtest ASSERT
    // cannot leave a function that returns a value.
    std::int64_t create(ojson input) {
        auto id = ok("create_push_job", {{"input", input}});
        EXPECT_TRUE(id.is_number_integer()) << id.dump();
        return id.is_number_integer() ? id.get<std::int64_t>() : 0;
    }
    // Writes a run log row directly, without running a job. The item count follows from the
    // payload: 1 with one, 0 without.
    std::int64_t add_run(std::int64_t job, const std::string& run_at, const char* status,
                         std::optional<std::string> payload, std::optional<std::string> error) {
        return exec(
            "INSERT INTO push_run_logs (job_id, run_at, status, item_count, payload, error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            job, run_at, std::string(status), std::int64_t{payload ? 1 : 0}, payload, error);
    }
};

TEST_F(PushCommands, CreateStoresTheDefaultsAndAnswersTheRecordInColumnOrder) {
    // Only the three fields without a default are given: name, prompt and schedule_time.
    const auto id = create({{"name", "早报"}, {"prompt", "总结新闻"}, {"schedule_time", "08:30"}});
    EXPECT_TRUE(woke());
    const ojson j = job(id);
    std::vector<std::string> keys;
    // The JSON type keeps the order of insertion, so the list of keys shows the order in which the
    // record was written.
    for (const auto& [key, _] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "name", "prompt", "model_id", "source_kind", "source_config",
                        "schedule_time", "repeat_kind", "repeat_weekdays", "channels", "enabled",
                        "last_run_at", "next_run_at", "created_at", "updated_at"}));
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["name"], "早报");
    EXPECT_EQ(j["prompt"], "总结新闻");
    EXPECT_TRUE(j["model_id"].is_null());
    EXPECT_EQ(j["source_kind"], "none");
    // Source settings and channels are carried as JSON text, not as nested values, so they compare
    // with strings.
    EXPECT_EQ(j["source_config"], "{}");
    EXPECT_EQ(j["schedule_time"], "08:30");
    EXPECT_EQ(j["repeat_kind"], "daily");
    EXPECT_TRUE(j["repeat_weekdays"].is_null());
    EXPECT_EQ(j["channels"], R"(["notification"])");
    EXPECT_EQ(j["enabled"], true);
    EXPECT_TRUE(j["last_run_at"].is_null());
    EXPECT_EQ(j["next_run_at"], "2025-03-15 08:30:00");  // 09:00 now: tomorrow
    EXPECT_TRUE(j["created_at"].is_string());
    // The column holds an integer although the record shows a boolean.
    EXPECT_EQ(value<std::int64_t>("SELECT enabled FROM push_jobs WHERE id = ?1", id), 1);
}

TEST_F(PushCommands, EveryFieldIsStoredAsGivenAndNullTakesTheDefault) {
    // The odd values are deliberate: an empty name, a blank prompt, settings that are not JSON and
    // a time without leading zeros are all stored unchanged, and the unknown key is ignored.
    const auto id = create({{"name", ""},
                            {"prompt", " "},
                            {"model_id", 77},
                            {"source_kind", "rss"},
                            {"source_config", "not json"},
                            {"schedule_time", "8:5"},
                            {"repeat_kind", "weekly"},
                            {"repeat_weekdays", "1,3"},
                            {"channels", "popup"},
                            {"enabled", true},
                            {"unknown_key", 1}});
    ojson j = job(id);
    EXPECT_EQ(j["name"], "");
    EXPECT_EQ(j["prompt"], " ");
    EXPECT_EQ(j["model_id"], 77);
    EXPECT_EQ(j["source_kind"], "rss");
    EXPECT_EQ(j["source_config"], "not json");
    EXPECT_EQ(j["schedule_time"], "8:5");
    EXPECT_EQ(j["repeat_weekdays"], "1,3");
    EXPECT_EQ(j["channels"], "popup");
    // The time "8:5" is read as 08:05 although it is stored as written. Of the weekdays 1 and 3,
    // Monday the 17th comes before Wednesday the 19th.
    EXPECT_EQ(j["next_run_at"], "2025-03-17 08:05:00");  // Friday: next Monday

    // An explicit null in an optional field gives the same result as leaving it out.
    const auto nulls = create({{"name", "n"},
                               {"prompt", "p"},
                               {"schedule_time", "08:30"},
                               {"source_kind", nullptr},
                               {"channels", nullptr},
                               {"enabled", nullptr}});
    j = job(nulls);
    EXPECT_EQ(j["source_kind"], "none");
    EXPECT_EQ(j["channels"], R"(["notification"])");
    EXPECT_EQ(j["enabled"], true);
}

TEST_F(PushCommands, NextRunAtEachWrite) {
    // Half an hour before the scheduled time, so the first run still falls on the same day.
    clock_.set("2025-03-14 08:00:00");
    const auto today = create({{"name", "a"}, {"prompt", "p"}, {"schedule_time", "08:30"}});
    EXPECT_EQ(job(today)["next_run_at"], "2025-03-14 08:30:00");

    // Disabled, or a time that does not read: stored without a next run.
    const auto off =
        create({{"name", "b"}, {"prompt", "p"}, {"schedule_time", "08:30"}, {"enabled", false}});
    // The time is valid here, so only the disabled flag keeps the next run empty.
    EXPECT_TRUE(job(off)["next_run_at"].is_null());
    const auto bad = create({{"name", "c"}, {"prompt", "p"}, {"schedule_time", "25:00"}});
    EXPECT_TRUE(job(bad)["next_run_at"].is_null());
    // A time that cannot be read does not disable the job. It stays enabled without a next run, so
    // the two columns have to be looked at separately.
    EXPECT_EQ(job(bad)["enabled"], true);

    // Enabling computes it from the stored schedule on the present clock.
    clock_.set("2025-03-14 10:00:00");
    EXPECT_EQ(ok("set_push_job_enabled", {{"id", off}, {"enabled", true}}), true);
    // At 10:00 the 08:30 slot has passed, so the run moves to the next day. The row had no next
    // run before, so this value was worked out on enabling.
    EXPECT_EQ(job(off)["next_run_at"], "2025-03-15 08:30:00");
    EXPECT_EQ(job(off)["enabled"], true);
    EXPECT_EQ(ok("set_push_job_enabled", {{"id", off}, {"enabled", false}}), true);
    // Disabling also clears the next run and does not only flip the flag.
    EXPECT_TRUE(job(off)["next_run_at"].is_null());
    EXPECT_EQ(job(off)["enabled"], false);

    // An update replaces every field: absent ones go back to their defaults,
    // last_run_at stays.
    exec(
        "UPDATE push_jobs SET last_run_at = '2025-03-13 08:30:00', channels = '[\"popup\"]' "
        "WHERE id = ?1",
        today);
    // Leaves out channels, which was just set to popup, so the default must come back. The kind of
    // repeat is missing too and becomes daily, which makes the given weekday 2 irrelevant.
    EXPECT_EQ(ok("update_push_job", {{"id", today},
                                     {"input",
                                      {{"name", "a2"},
                                       {"prompt", "p2"},
                                       {"schedule_time", "09:15"},
                                       {"repeat_weekdays", "2"}}}}),
              true);
    const ojson j = job(today);
    EXPECT_EQ(j["name"], "a2");
    EXPECT_EQ(j["channels"], R"(["notification"])");
    EXPECT_EQ(j["next_run_at"], "2025-03-15 09:15:00");  // daily: weekdays ignored
    EXPECT_EQ(j["last_run_at"], "2025-03-13 08:30:00");
    EXPECT_EQ(
        ok("update_push_job",
           {{"id", today},
            {"input",
             {{"name", "a2"}, {"prompt", "p2"}, {"schedule_time", "09:15"}, {"enabled", false}}}}),
        true);
    // An update with enabled set to false clears the next run in the same way as the separate
    // command.
    EXPECT_TRUE(job(today)["next_run_at"].is_null());
}

TEST_F(PushCommands, ListsDeletesAndUnknownIds) {
    const auto first = create({{"name", "a"}, {"prompt", "p"}, {"schedule_time", "08:30"}});
    const auto second = create({{"name", "b"}, {"prompt", "p"}, {"schedule_time", "08:30"}});
    // Makes the second job the oldest. Sorting by id alone would put it in the middle; sorting by
    // creation time puts it last.
    exec("UPDATE push_jobs SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", second);
    const auto third = create({{"name", "c"}, {"prompt", "p"}, {"schedule_time", "08:30"}});
    const ojson list = ok("list_push_jobs");
    ASSERT_EQ(list.size(), 3u);
    // Newest first; the same second falls back to the id.
    EXPECT_EQ(list[0]["id"], third);
    EXPECT_EQ(list[1]["id"], first);
    EXPECT_EQ(list[2]["id"], second);
    // A list entry is the same full record that get_push_job gives, not a shortened one.
    EXPECT_EQ(list[0], job(third));

    const ojson input = {{"name", "x"}, {"prompt", "p"}, {"schedule_time", "08:30"}};
    // An update that matches no row answers false, while reading the same id is an error.
    EXPECT_EQ(ok("update_push_job", {{"id", 999}, {"input", input}}), false);
    // Switching off an unknown job needs nothing from the row and answers false. Switching it on
    // needs the stored schedule, so the missing job becomes an error below.
    EXPECT_EQ(ok("set_push_job_enabled", {{"id", 999}, {"enabled", false}}), false);
    EXPECT_EQ(error("get_push_job", {{"id", 999}}), "未找到: 推送 #999 不存在");
    EXPECT_EQ(error("set_push_job_enabled", {{"id", 999}, {"enabled", true}}),
              "未找到: 推送 #999 不存在");

    const auto run = add_run(first, "2025-03-14 08:30:00", "success", "答案", std::nullopt);
    EXPECT_EQ(ok("delete_push_job", {{"id", first}}), true);
    // The second delete finds no row and answers false without failing.
    EXPECT_EQ(ok("delete_push_job", {{"id", first}}), false);
    // The only run belonged to the deleted job, so a count of 0 shows that its history went with
    // it.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM push_run_logs"), 0);
    EXPECT_EQ(error("get_push_popup_data", {{"logId", run}}),
              "未找到: 推送记录 #" + std::to_string(run) + " 不存在");
}

TEST_F(PushCommands, RunHistoryNewestFirstWithItsLimit) {
    const auto id = add_job("早报", std::nullopt);
    const auto other = add_job("晚报", std::nullopt);
    // Another job's run with the latest date of all. It would come first if the history were not
    // limited to the asked job.
    add_run(other, "2025-03-20 08:30:00", "success", "别的", std::nullopt);
    // Integer division puts runs 0 and 1 on the 1st, 22 and 23 on the 12th, and run 24 alone on
    // the 13th. Even runs succeed with a payload; odd ones fail with an error.
    for (int i = 0; i < 25; ++i) {
        // Two runs per second, so the id decides within a second.
        add_run(id, fmt::format("2025-03-{:02} 08:30:00", 1 + i / 2), i % 2 ? "failed" : "success",
                i % 2 ? std::nullopt : std::optional<std::string>("答案"),
                i % 2 ? std::optional<std::string>("错误") : std::nullopt);
    }
    const ojson runs = ok("list_push_run_logs", {{"jobId", id}});
    // Of 25 runs, 20 come back when no limit is given.
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs[0]["run_at"], "2025-03-13 08:30:00");
    // Entries 1 and 2 are runs 23 and 22, which share the same second, so the higher id has to
    // come first.
    EXPECT_GT(runs[1]["id"].get<std::int64_t>(), runs[2]["id"].get<std::int64_t>());
    EXPECT_EQ(runs[1]["run_at"], runs[2]["run_at"]);
    // Comparing as text is enough, because the dates have fixed width with leading zeros and so
    // sort in time order.
    for (std::size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i - 1]["run_at"].get<std::string>(), runs[i]["run_at"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, _] : runs[1].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "job_id", "run_at", "status", "item_count",
                                              "payload", "error"}));
    // Entry 1 is run 23, an odd one, hence failed, with no payload and an item count of 0.
    EXPECT_EQ(runs[1]["status"], "failed");
    EXPECT_EQ(runs[1]["item_count"], 0);
    EXPECT_TRUE(runs[1]["payload"].is_null());
    EXPECT_EQ(runs[1]["error"], "错误");

    // A null limit means the default of 20, the same as none.
    EXPECT_EQ(ok("list_push_run_logs", {{"jobId", id}, {"limit", nullptr}}).size(), 20u);
    EXPECT_EQ(ok("list_push_run_logs", {{"jobId", id}, {"limit", 3}}).size(), 3u);
    EXPECT_EQ(ok("list_push_run_logs", {{"jobId", id}, {"limit", 0}}).size(), 0u);
    // A negative limit means no limit and returns all 25 runs, whereas 0 returns none.
    EXPECT_EQ(ok("list_push_run_logs", {{"jobId", id}, {"limit", -1}}).size(), 25u);
    // An unknown job has an empty history; it is not reported as missing.
    EXPECT_EQ(ok("list_push_run_logs", {{"jobId", 999}}).size(), 0u);
}

TEST_F(PushCommands, PopupDataShowsThePayloadElseTheErrorElseNoContent) {
    const auto id = add_job("早报", std::nullopt);
    // Carries both a payload and an error, so the answer below shows that the payload wins even
    // then.
    const auto done = add_run(id, "2025-03-14 08:30:00", "success", "今日要闻", "也有错误");
    const auto failed =
        add_run(id, "2025-03-14 08:31:00", "failed", std::nullopt, "AI 未返回有效内容");
    // With neither payload nor error the pop-up falls back to a fixed text, so its content is
    // never null here.
    const auto empty = add_run(id, "2025-03-14 08:32:00", "failed", std::nullopt, std::nullopt);
    EXPECT_EQ(ok("get_push_popup_data", {{"logId", done}}),
              (ojson{{"name", "早报"},
                     {"content", "今日要闻"},
                     {"status", "success"},
                     {"run_at", "2025-03-14 08:30:00"}}));
    EXPECT_EQ(ok("get_push_popup_data", {{"logId", failed}})["content"], "AI 未返回有效内容");
    EXPECT_EQ(ok("get_push_popup_data", {{"logId", empty}})["content"], "（无内容）");
    EXPECT_EQ(error("get_push_popup_data", {{"logId", 4242}}), "未找到: 推送记录 #4242 不存在");
}

TEST_F(PushCommands, OneWakeUpPerSuccessfulWriteAndNoneAfterAFailure) {
    const ojson input = {{"name", "a"}, {"prompt", "p"}, {"schedule_time", "08:30"}};
    EXPECT_FALSE(woke());
    const auto id = create(input);
    EXPECT_TRUE(woke());
    // The look itself consumes the permit, so a second look finds nothing. The loop below relies
    // on this: a signal from one write cannot pass for that of the next.
    EXPECT_FALSE(woke());  // one permit, used up

    struct Write {
        const char* command;
        ojson args;
    };
    // The order matters. The job must still exist when it is switched on, since that fails for a
    // missing row, so its deletion comes last.
    const Write writes[] = {
        {"update_push_job", {{"id", id}, {"input", input}}},
        {"update_push_job", {{"id", 999}, {"input", input}}},  // no row, still a write
        {"set_push_job_enabled", {{"id", id}, {"enabled", false}}},
        {"set_push_job_enabled", {{"id", id}, {"enabled", true}}},
        {"delete_push_job", {{"id", 999}}},
        {"delete_push_job", {{"id", id}}},
    };
    for (const Write& w : writes) {
        ok(w.command, w.args);
        EXPECT_TRUE(woke()) << w.command << " " << w.args.dump();
    }

    // Reads never signal.
    ok("list_push_jobs");
    ok("list_push_run_logs", {{"jobId", 1}});
    EXPECT_FALSE(woke());

    // Failures of arguments, of a lookup and of the database never signal.
    EXPECT_EQ(error("create_push_job", {}),
              "invalid args `input` for command `create_push_job`: command create_push_job "
              "missing required key input");
    // Here the input is present but incomplete, so the text names the missing field and not the
    // missing argument.
    EXPECT_EQ(error("create_push_job", {{"input", {{"name", "a"}, {"prompt", "p"}}}}),
              "invalid args `input` for command `create_push_job`: missing field `schedule_time`");
    // Arguments are read before the job is looked up, so the missing name is reported whatever the
    // id.
    EXPECT_EQ(error("update_push_job", {{"id", 1}, {"input", {{"prompt", "p"}}}}),
              "invalid args `input` for command `update_push_job`: missing field `name`");
    // Text is not converted to a boolean. Only the start is compared, which leaves the rest of the
    // parser's wording open.
    EXPECT_TRUE(
        error("create_push_job",
              {{"input",
                {{"name", "a"}, {"prompt", "p"}, {"schedule_time", "08:30"}, {"enabled", "yes"}}}})
            .starts_with("invalid args `input` for command `create_push_job`: invalid type"));
    EXPECT_EQ(error("set_push_job_enabled", {{"id", 5}}),
              "invalid args `enabled` for command `set_push_job_enabled`: command "
              "set_push_job_enabled missing required key enabled");
    // The arguments are valid this time, so the failure comes from looking up the job.
    EXPECT_EQ(error("set_push_job_enabled", {{"id", 5}, {"enabled", true}}),
              "未找到: 推送 #5 不存在");
    // A trigger makes the insert itself fail while the arguments stay valid, which reaches the
    // error path of the write. Its message comes back after the database prefix.
    exec(
        "CREATE TRIGGER no_more_jobs BEFORE INSERT ON push_jobs BEGIN "
        "SELECT RAISE(ABORT, 'disk is full'); END");
    EXPECT_EQ(error("create_push_job", {{"input", input}}), "数据库错误: disk is full");
    // One look covers all the failures above, because a signal from any of them would still be
    // waiting.
    EXPECT_FALSE(woke());
    // Poisoning comes last, as database commands fail from here on. Deleting an unknown id
    // normally succeeds and signals, so both the error and the missing wake-up are due to the
    // poisoned lock.
    poison_db();
    EXPECT_EQ(error("delete_push_job", {{"id", 1}}), "poisoned lock: another task failed inside");
    EXPECT_FALSE(woke());
}

}  // namespace
