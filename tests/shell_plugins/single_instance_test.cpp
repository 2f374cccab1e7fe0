// The single-instance socket: a second process hands its command line and
// working folder to the first. The second process is this test program run
// again with only the helper test selected.
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "fake_app.h"
#include "shell/plugin_single_instance.h"

namespace si = velmora::shell::single_instance;
using velmora::shell::LaunchInfo;

namespace {

std::string fs_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string unique_name(const char* what) {
    return fmt::format("com.orvane.vl.test.{}.{}.{}", what, getpid(), g_random_int());
}

// A FakeApp whose application data folder (the home folder the plugin names
// its socket from) is the given one.
class HomeHandle : public test_support::TestAppHandle {
  public:
    explicit HomeHandle(std::filesystem::path home) : home_(std::move(home)) {}
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return home_;
    }

  private:
    std::filesystem::path home_;
};

class HomeApp : public test_support::FakeApp {
  public:
    explicit HomeApp(std::filesystem::path home) : home_handle_(std::move(home)) {}
    velmora::state::AppHandle& handle() override { return home_handle_; }

  private:
    HomeHandle home_handle_;
};

// Runs this test program as a second launch in `cwd`; its exit code. A
// "plugin" launch uses `home` as its application home folder.
int run_helper(const std::string& mode, const std::string& target, const std::string& cwd,
               std::vector<std::string> extra_args = {}, const std::string& home = "/") {
    std::vector<std::string> argv = {fs_exe(), "--gtest_filter=SingleInstanceHelper.Run"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    // A launch that hands over ends at once, past every destructor: the
    // folders it makes go below one that this side removes.
    test_support::TempDir helper_tmp;
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "TMPDIR", helper_tmp.path().c_str(), TRUE);
    env = g_environ_setenv(env, "VL_SI_HELPER", mode.c_str(), TRUE);
    env = g_environ_setenv(env, "VL_SI_TARGET", target.c_str(), TRUE);
    env = g_environ_setenv(env, "VL_SI_HOME", home.c_str(), TRUE);
    int status = -1;
    GError* error = nullptr;
    gboolean ok = g_spawn_sync(cwd.c_str(), c_argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                               nullptr, nullptr, &status, &error);
    g_strfreev(env);
    if (!ok) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchInfo> launches;

    void add(LaunchInfo l) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(l));
        changed.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return launches.size() >= n; });
    }
};

}  // namespace

// The second process's side; skipped unless this program was started as the helper.
TEST(SingleInstanceHelper, Run) {
    const char* mode = std::getenv("VL_SI_HELPER");
    if (!mode) GTEST_SKIP() << "only run as a second launch";
    std::string target = std::getenv("VL_SI_TARGET");
    if (std::strcmp(mode, "send") == 0) {
        auto sent = si::send_to_running(target, si::current_launch());
        std::_Exit(sent ? 0 : 3);
    }
    if (std::strcmp(mode, "plugin") == 0) {
        HomeApp app(std::getenv("VL_SI_HOME"));
        app.mutable_context().identifier = target;
        velmora::shell::SingleInstancePlugin plugin([](auto&, auto, auto) {});
        plugin.on_ready(app);  // ends the process when it handed over
        std::_Exit(4);
    }
    if (std::strcmp(mode, "other-user") == 0) {
        // Another user's process that skips the sender's own check.
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(5);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, target.data(), target.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + target.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::_Exit(6);
        std::string message = si::encode({{"intruder"}, "/"});
        // The listener may already have dropped the connection: no SIGPIPE.
        (void)!send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char ack = 0;
        std::_Exit(read(fd, &ack, 1) == 1 ? 7 : 0);  // 0: no answer, as it must be
    }
    std::_Exit(9);
}

TEST(SingleInstance, ASecondProcessHandsOverItsArgumentsAndFolder) {
    test_support::TempDir cwd;
    Received received;
    std::string name = unique_name("listen");
    auto listener = si::Listener::listen(name, [&](LaunchInfo l) { received.add(std::move(l)); });
    ASSERT_TRUE(listener) << listener.error().text;

    ASSERT_EQ(run_helper("send", name, cwd.path().string(), {"notes.md", "--start-minimized"}), 0);
    ASSERT_TRUE(received.wait_for(1));
    const LaunchInfo& l = received.launches[0];
    ASSERT_GE(l.args.size(), 4u);
    EXPECT_EQ(l.args[0], fs_exe());
    EXPECT_EQ(l.args[1], "--gtest_filter=SingleInstanceHelper.Run");
    EXPECT_EQ(l.args[2], "notes.md");
    EXPECT_EQ(l.args[3], "--start-minimized");
    EXPECT_EQ(l.cwd, cwd.path().string());

    // A second listener on the same name is refused: the name is taken.
    auto again = si::Listener::listen(name, [](LaunchInfo) {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, si::Listener::Failure::NameTaken);
}

TEST(SingleInstance, NobodyListening) {
    auto sent = si::send_to_running(unique_name("nobody"), {{"x"}, "/"});
    EXPECT_FALSE(sent);
}

// A socket bound to `name` that accepts and never answers: the end of an
// instance that is being torn down.
int mute_listener(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, AProbeIsAnsweredWithoutAHandOver) {
    Received received;
    std::string name = unique_name("probe");
    auto listener = si::Listener::listen(name, [&](LaunchInfo l) { received.add(std::move(l)); });
    ASSERT_TRUE(listener) << listener.error().text;
    EXPECT_TRUE(si::instance_answers(name));
    // A launch after the probe is the first thing the callback sees.
    ASSERT_TRUE(si::send_to_running(name, {{"velmora", "a.md"}, "/"}));
    ASSERT_TRUE(received.wait_for(1));
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args.at(1), "a.md");

    EXPECT_FALSE(si::instance_answers(unique_name("nobody")));
    // A name whose holder accepts and says nothing does not answer either.
    std::string mute = unique_name("mute");
    int fd = mute_listener(mute);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(si::instance_answers(mute));
    close(fd);
}

TEST(SingleInstancePlugin, ANameWhoseHolderEndsWithoutAnsweringIsTakenOver) {
    // The holder takes the plugin's hand-over attempt and then goes away
    // without a word, as an instance that was killed does.
    std::string identifier = unique_name("takeover");
    test_support::TempDir home;
    const std::string name = si::socket_name(identifier, getuid(), home.path());
    int fd = mute_listener(name);
    ASSERT_GE(fd, 0);
    std::thread dying([fd] {
        int conn = accept(fd, nullptr, nullptr);
        close(fd);  // the name is free before the connection ends
        if (conn >= 0) close(conn);
    });
    HomeApp app(home.path());
    app.mutable_context().identifier = identifier;
    std::vector<std::vector<std::string>> calls;
    velmora::shell::SingleInstancePlugin plugin(
        [&](auto&, std::vector<std::string> args, auto) { calls.push_back(std::move(args)); });
    plugin.on_ready(app);  // does not end this process: nobody took the launch
    dying.join();

    // The plugin listens on the name now: a later launch reaches it.
    EXPECT_EQ(run_helper("plugin", identifier, "/", {"d.md"}, home.path().string()), 0);
    ASSERT_TRUE(test_support::iterate_until([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].at(2), "d.md");
}

TEST(SingleInstance, AnotherUsersConnectionIsIgnored) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Received received;
    std::string name = unique_name("user");
    auto listener = si::Listener::listen(name, [&](LaunchInfo l) { received.add(std::move(l)); });
    ASSERT_TRUE(listener);
    EXPECT_EQ(run_helper("other-user", name, "/"), 0);
    // The same user still gets through afterwards, and only its launch arrived.
    ASSERT_EQ(run_helper("send", name, "/"), 0);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.launches.size(), 1u);
    EXPECT_NE(received.launches[0].args.at(0), "intruder");
}

TEST(SingleInstance, MessagesThatAreNotALaunchAreRejected) {
    EXPECT_FALSE(si::decode("not json"));
    EXPECT_FALSE(si::decode(R"({"args": "a", "cwd": "/"})"));
    EXPECT_FALSE(si::decode(R"({"args": [1], "cwd": "/"})"));
    EXPECT_FALSE(si::decode(R"({"args": []})"));
    auto ok = si::decode(si::encode({{"a", "日本"}, "/tmp"}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->args, (std::vector<std::string>{"a", "日本"}));
}

TEST(SingleInstance, TheSocketNameDependsOnTheHomeFolder) {
    std::string a = si::socket_name("com.orvane.vl", 1000,
                                    std::filesystem::path("/home/a/.local/share/com.orvane.vl"));
    std::string b = si::socket_name("com.orvane.vl", 1000,
                                    std::filesystem::path("/home/b/.local/share/com.orvane.vl"));
    EXPECT_TRUE(a.starts_with("com.orvane.vl.single-instance.1000."));
    EXPECT_EQ(a.size(), std::string("com.orvane.vl.single-instance.1000.").size() + 16);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, si::socket_name("com.orvane.vl", 1000,
                                 std::filesystem::path("/home/a/.local/share/com.orvane.vl")));
    EXPECT_NE(a, si::socket_name("com.orvane.vl", 1001,
                                 std::filesystem::path("/home/a/.local/share/com.orvane.vl")));
    EXPECT_EQ(si::socket_name("com.orvane.vl", 1000, std::nullopt),
              "com.orvane.vl.single-instance.1000");
}

TEST(SingleInstancePlugin, ALaterLaunchEndsAndTheFirstGetsItOnTheMainThread) {
    test_support::TempDir cwd;
    std::string identifier = unique_name("plugin");
    test_support::TempDir home;
    HomeApp app(home.path());
    app.mutable_context().identifier = identifier;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    bool on_main = false;
    const auto main_thread = std::this_thread::get_id();  // the one iterating the main context
    velmora::shell::SingleInstancePlugin plugin(
        [&](velmora::shell::App& a, std::vector<std::string> args, std::string dir) {
            on_main = std::this_thread::get_id() == main_thread && &a == &app;
            calls.emplace_back(std::move(args), std::move(dir));
        });
    plugin.on_ready(app);

    EXPECT_EQ(run_helper("plugin", identifier, cwd.path().string(), {"a.md"}, home.path().string()),
              0);
    ASSERT_TRUE(test_support::iterate_until([&] { return !calls.empty(); }));
    EXPECT_TRUE(on_main);
    EXPECT_EQ(calls[0].first.at(2), "a.md");
    EXPECT_EQ(calls[0].second, cwd.path().string());
}

TEST(SingleInstancePlugin, ALaunchWithAnotherHomeFolderRunsOnItsOwn) {
    std::string identifier = unique_name("homes");
    test_support::TempDir home;
    test_support::TempDir other_home;
    HomeApp app(home.path());
    app.mutable_context().identifier = identifier;
    std::vector<std::vector<std::string>> calls;
    velmora::shell::SingleInstancePlugin plugin(
        [&](auto&, std::vector<std::string> args, auto) { calls.push_back(std::move(args)); });
    plugin.on_ready(app);

    // The helper listens on its own name instead of handing over, and so
    // reaches the end of its helper body (exit code 4).
    EXPECT_EQ(run_helper("plugin", identifier, "/", {"b.md"}, other_home.path().string()), 4);
    // A launch with the same home folder after it hands over; once that one
    // has arrived, an earlier one would have too.
    EXPECT_EQ(run_helper("plugin", identifier, "/", {"c.md"}, home.path().string()), 0);
    ASSERT_TRUE(test_support::iterate_until([&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(2), "c.md");
}
