// The application home folder as the environment names it. The machine-bound
// key reads its context override from here.
#include "util/app_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

class AppHomeTest : public ::testing::Test {
  protected:
    static constexpr const char* kVars[] = {"XDG_DATA_HOME", "HOME", "TMPDIR"};

    void SetUp() override {
        for (const char* name : kVars) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
        }
    }
    void TearDown() override {
        for (const char* name : kVars) {
            auto it = saved_.find(name);
            if (it == saved_.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
    }
    // Sets the three variables; none means unset.
    static std::string home_with(std::optional<std::string> xdg, std::optional<std::string> home,
                                 std::optional<std::string> tmp) {
        const std::optional<std::string>* values[] = {&xdg, &home, &tmp};
        for (int i = 0; i < 3; ++i) {
            if (*values[i])
                setenv(kVars[i], (*values[i])->c_str(), 1);
            else
                unsetenv(kVars[i]);
        }
        return velmora::util::app_home_dir().string();
    }

    std::map<std::string, std::string> saved_;
};

TEST_F(AppHomeTest, FollowsTheDataHomeRules) {
    using std::nullopt;
    EXPECT_EQ(home_with("/x/data", "/home/u", "/t"), "/x/data/com.orvane.vl");
    EXPECT_EQ(home_with(nullopt, "/home/u", "/t"), "/home/u/.local/share/com.orvane.vl");
    // An empty or relative XDG_DATA_HOME counts as unset, and so does HOME.
    EXPECT_EQ(home_with("", "/home/u", "/t"), "/home/u/.local/share/com.orvane.vl");
    EXPECT_EQ(home_with("rel/data", "/home/u", "/t"), "/home/u/.local/share/com.orvane.vl");
    EXPECT_EQ(home_with(nullopt, "", "/t"), "/t/com.orvane.vl");
    EXPECT_EQ(home_with(nullopt, "home/u", "/t"), "/t/com.orvane.vl");
    EXPECT_EQ(home_with(nullopt, nullopt, nullopt), "/tmp/com.orvane.vl");
    // Computed afresh at every call.
    EXPECT_EQ(home_with("/a", nullopt, nullopt), "/a/com.orvane.vl");
    EXPECT_EQ(home_with("/b", nullopt, nullopt), "/b/com.orvane.vl");
}

}  // namespace
