// The next run of a push job against a given present: time texts that read
// and those that do not, the exact-second boundary, weekly sets and the
// nine days looked at.
#include "services/push/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace tasks = velmora::services::tasks;
using velmora::services::push::schedule_calc::next_run_at;

struct Case {
    const char* now;  // 2025-03-14 is a Friday
    const char* time;
    const char* kind;
    std::optional<std::string> weekdays;
    std::optional<std::string> expected;
};

TEST(NextRunAt, Table) {
    const std::optional<std::string> none;
    const Case cases[] = {
        // Time texts.
        {"2025-03-14 09:00:00", "9:5", "daily", none, "2025-03-14 09:05:00"},
        {"2025-03-14 09:00:00", "  08:30 ", "daily", none, "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30:59", "daily", none, "2025-03-15 08:30:00"},
        {"2025-03-14 08:00:00", "08:30", "daily", none, "2025-03-14 08:30:00"},
        {"2025-03-14 09:00:00", "00:00", "daily", none, "2025-03-15 00:00:00"},
        {"2025-03-14 09:00:00", "23:59", "daily", none, "2025-03-14 23:59:00"},
        {"2025-03-14 09:00:00", "8 :30", "daily", none, none},
        {"2025-03-14 09:00:00", "8: 30", "daily", none, none},
        {"2025-03-14 09:00:00", "24:00", "daily", none, none},
        {"2025-03-14 09:00:00", "12:60", "daily", none, none},
        {"2025-03-14 09:00:00", "25:00", "daily", none, none},
        {"2025-03-14 09:00:00", "8", "daily", none, none},
        {"2025-03-14 09:00:00", ":30", "daily", none, none},
        {"2025-03-14 09:00:00", "-1:30", "daily", none, none},
        {"2025-03-14 09:00:00", "", "daily", none, none},
        {"2025-03-14 09:00:00", "早上", "daily", none, none},
        {"2025-03-14 09:00:00", "99999999999:00", "daily", none, none},
        // The exact second: a candidate equal to the present is skipped.
        {"2025-03-14 08:30:00", "08:30", "daily", none, "2025-03-15 08:30:00"},
        {"2025-03-14 08:29:59", "08:30", "daily", none, "2025-03-14 08:30:00"},
        // Weekly sets.
        {"2025-03-14 09:00:00", "08:30", "weekly", "1,3,5", "2025-03-17 08:30:00"},
        {"2025-03-14 08:00:00", "08:30", "weekly", "1,3,5", "2025-03-14 08:30:00"},
        {"2025-03-11 09:00:00", "08:30", "weekly", "1,3", "2025-03-12 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", " 1 , 3 ", "2025-03-17 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", "0,8,x", "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", "x,9", "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", "", "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", none, "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", "3,3", "2025-03-19 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "weekly", "7", "2025-03-16 08:30:00"},
        // The same weekday a week later is the eighth candidate of nine.
        {"2025-03-14 09:00:00", "08:30", "weekly", "5", "2025-03-21 08:30:00"},
        {"2025-03-14 08:30:00", "08:30", "weekly", "5", "2025-03-21 08:30:00"},
        // Only "weekly" exactly filters; a daily job ignores its weekdays.
        {"2025-03-14 09:00:00", "08:30", "Weekly", "3", "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "daily", "3", "2025-03-15 08:30:00"},
        {"2025-03-14 09:00:00", "08:30", "monthly", "3", "2025-03-15 08:30:00"},
        // Across the end of a month, a year and a leap day.
        {"2025-12-31 23:59:30", "00:00", "daily", none, "2026-01-01 00:00:00"},
        {"2024-02-28 09:00:00", "08:30", "daily", none, "2024-02-29 08:30:00"},
    };
    for (const Case& c : cases) {
        auto now = tasks::parse_date_time(c.now);
        ASSERT_TRUE(now) << c.now;
        EXPECT_EQ(next_run_at(c.time, c.kind, c.weekdays, *now), c.expected)
            << "now " << c.now << ", time '" << c.time << "', kind " << c.kind << ", weekdays '"
            << c.weekdays.value_or("<none>") << "'";
    }
}

TEST(NextRunAt, TheJobFunctionReadsTheGivenClock) {
    tasks::Clock clock{.now = [] { return *tasks::parse_date_time("2025-03-14 08:29:59"); },
                       .precise = {}};
    EXPECT_EQ(velmora::services::push::next_run_for_job("08:30", "daily", std::nullopt, clock),
              "2025-03-14 08:30:00");
}

}  // namespace
