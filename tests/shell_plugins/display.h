// Tests that need an X display: GTK is initialised once, and the test is
// skipped where there is no display (the "shell_plugins_display" CTest entry
// runs them under Xvfb).
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace test_support {

inline bool display_available() {
    static const bool ok = [] {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

}  // namespace test_support

#define REQUIRE_DISPLAY()                                                     \
    do {                                                                      \
        if (!test_support::display_available()) GTEST_SKIP() << "no display"; \
    } while (0)
