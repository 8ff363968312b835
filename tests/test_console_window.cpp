// Whether a run waits for Enter before its window closes, seen from
// outside: a POSIX terminal is never a window of the run's own, so a run
// at one ends as soon as it is done, whatever it finds there. The window
// Windows opens for a double-click, which does wait, and the console cmd
// shares, which does not, are met by the console tests under wine.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "end_to_end_support.h"

namespace {

struct terminal_run {
    int status = -1;
    bool ended = false;  // by itself, with nothing typed
    std::string shown;   // everything the run wrote to the terminal
};

// Runs the binary with `argument` in `dir` at a fresh pseudo-terminal in
// raw mode (both standard streams and input on it, the bytes as written),
// types nothing, and waits up to 20 s for it to end.
terminal_run run_at_terminal(const fs::path& dir, const fs::path& binary,
                             const std::string& argument) {
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, &raw, nullptr);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(binary.c_str(), "code2option", argument.c_str(), nullptr);
        _exit(127);
    }
    terminal_run result;
    if (child < 0) return result;
    const auto start = std::chrono::steady_clock::now();
    int raw_status = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 20) > 0) {
            char block[4096];
            const ssize_t got = read(terminal, block, sizeof block);
            if (got > 0) result.shown.append(block, static_cast<std::size_t>(got));
        }
        if (waitpid(child, &raw_status, WNOHANG) == child) {
            result.ended = true;
            break;
        }
    }
    // What the run wrote just before it ended.
    for (pollfd ready{terminal, POLLIN, 0}; poll(&ready, 1, 0) > 0;) {
        char block[4096];
        const ssize_t got = read(terminal, block, sizeof block);
        if (got <= 0) break;
        result.shown.append(block, static_cast<std::size_t>(got));
    }
    if (!result.ended) {
        kill(child, SIGKILL);
        waitpid(child, &raw_status, 0);
    }
    close(terminal);
    result.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
    return result;
}

TEST(console_window, a_run_at_a_terminal_ends_without_asking_for_enter) {
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    const terminal_run r = run_at_terminal(box.work, box.binary, "codes.txt");
    EXPECT_TRUE(r.ended) << "the run was still waiting after 20 s; it showed: " << r.shown;
    EXPECT_EQ(r.shown, processing + "codes.txt\r\n" + summary(3));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_records);
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
}

}  // namespace
