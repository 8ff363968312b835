// Whether a run waits for Enter before its console window closes: the
// decision alone, on any platform. The wait itself needs a window that
// Windows opened for the process, which no headless test has.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform.h"

namespace {

struct console_case {
    const char* what;
    std::uint32_t processes;
    bool input_is_console;
    bool output_is_console;
    bool waits;
};

TEST(console_window, waits_only_for_a_window_of_its_own_with_both_streams_on_it) {
    const console_case cases[] = {
        {"double-click or dropped files: the window is its own", 1, true, true, true},
        {"started from cmd: cmd shares the console", 2, true, true, false},
        {"cmd and a pipeline's other program", 3, true, true, false},
        {"standard input redirected", 1, false, true, false},
        {"standard output redirected", 1, true, false, false},
        {"both redirected (a scheduler)", 1, false, false, false},
        {"no console at all", 0, false, false, false},
        {"no console, yet both streams called consoles", 0, true, true, false},
    };
    for (const console_case& c : cases)
        EXPECT_EQ(should_wait_before_closing(c.processes, c.input_is_console, c.output_is_console),
                  c.waits)
            << c.what;
}

// Elsewhere a terminal's window is never the process's own.
#ifndef _WIN32
TEST(console_window, a_posix_terminal_is_never_waited_for) {
    const console_facts console = inspect_console();
    EXPECT_FALSE(should_wait_before_closing(console.process_count, console.input_is_console,
                                            console.output_is_console));
    EXPECT_EQ(console.process_count, 0u);
}
#endif

}  // namespace
