// Windows names under wine: names outside the ANSI code page, names typed
// at a console, long paths, dropped files, and Ctrl-C at a console. Runs
// code2option.exe through the wine wrapper with LC_ALL=C.UTF-8, as a user
// does, each case in a fresh temporary directory.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_support.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string r18 = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
const std::string code = "1 2 3 4 5 6 7 8\r\n";
// The caller's own wine prefix, as run_under_wine.sh names it, and wine's
// temporary directory in it (the profile folder is named after the user).
const std::string wine_prefix = WINE_PREFIX_BASE "-"s + std::to_string(getuid());
const fs::path windows_temp = fs::path(wine_prefix) / "drive_c/users" /
                              (getpwuid(getuid()) != nullptr ? getpwuid(getuid())->pw_name : "") /
                              "Temp";

// The Windows name of a path on the Unix side: wine's drive Z: is "/".
std::string windows_path(const fs::path& path) {
    std::string name = "Z:" + path.string();
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

// A run at a console: what run_result holds, and whether the run asked for
// Enter before it ended, and was still running when Enter was typed.
struct console_result : run_result {
    bool asked_for_enter = false;
    bool waited_for_enter = false;
};

const std::string press_enter = "Press Enter to close this window.";

// Runs `command` with `arguments` by `sh -c` (itself started by
// `launcher`), `input` piped in, both output streams kept.
run_result run_redirected(const std::string& launcher, std::string command,
                          const std::vector<std::string>& arguments, const std::string& input) {
    temp_dir io;
    write_file(io.path / "stdin", input);
    for (const std::string& argument : arguments) command.append(" ").append(quote(argument));
    command += " <" + quote((io.path / "stdin").string()) + " >" +
               quote((io.path / "stdout").string()) + " 2>" + quote((io.path / "stderr").string());
    int raw = std::system((launcher + "sh -c " + quote(command)).c_str());
    run_result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(io.path / "stdout");
    result.err = read_file(io.path / "stderr");
    return result;
}

// Runs code2option.exe in `dir` with `arguments`, `input` piped in.
run_result run_piped(const fs::path& dir, const std::vector<std::string>& arguments,
                     const std::string& input) {
    return run_redirected("",
                          "cd " + quote(dir.string()) + " && LC_ALL=C.UTF-8 " CODE2OPTION_BINARY,
                          arguments, input);
}

// What a console run does: type a line once the prompt shows; interrupt
// the run by a signal to the process, when a condition holds or else a
// delay after "// Processing..." shows (the pass is done by then).
//
// Ctrl-C is SIGINT to the process alone, which wine hands to the console
// control handlers as the one CTRL_C_EVENT Windows sends. A ^C typed at
// the pseudo-terminal would signal the terminal's whole foreground group,
// wine's console host with it.
struct console_action {
    std::string typed;                          // with the Enter key added
    int interrupt_after_ms = -1;                // no interruption when negative
    int signal = SIGINT;                        // SIGINT: Ctrl-C
    std::function<bool()> interrupt_when = {};  // instead of the delay, from the start
    // Instead of the signal: how the process is interrupted (taskkill).
    std::function<void(pid_t)> interrupt_by = {};
    // How long the run is left waiting for Enter, once it asks, before
    // Enter is typed.
    int enter_after_ms = 0;
};

// Runs code2option.exe at a pseudo-terminal, so that wine gives it a real
// console. Returns what the console showed (escape sequences and all).
// The run asked for Enter: it is typed once the action's delay has passed,
// and whether the process was still waiting then is noted.
void answer_enter(pid_t child, int terminal, const console_action& action, console_result& result) {
    std::this_thread::sleep_for(milliseconds(action.enter_after_ms));
    int raw = 0;
    result.waited_for_enter = waitpid(child, &raw, WNOHANG) == 0;
    if (!result.waited_for_enter) {
        // Ended meanwhile: its status is kept for the caller's wait.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return;
    }
    if (write(terminal, "\r", 1) != 1) result.waited_for_enter = false;
}

console_result run_at_console(const fs::path& dir, const std::vector<std::string>& arguments,
                              const console_action& action) {
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> argv{const_cast<char*>(CODE2OPTION_BINARY)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(CODE2OPTION_BINARY, argv.data());
        _exit(127);
    }
    console_result result;
    if (child < 0) return result;
    auto start = std::chrono::steady_clock::now();
    auto processing_seen = start;
    bool typed = action.typed.empty();
    const bool to_interrupt = action.interrupt_after_ms >= 0;
    // An interrupted run ends at once, or, under wine, at times after a
    // stall of about 30 s; one that has not within 40 s never will.
    std::optional<std::chrono::steady_clock::time_point> signalled;
    while (
        std::chrono::steady_clock::now() - start < std::chrono::seconds(60) &&
        !(signalled && std::chrono::steady_clock::now() - *signalled > std::chrono::seconds(40))) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 5) > 0) {
            char block[4096];
            ssize_t got = read(terminal, block, sizeof block);
            if (got <= 0) break;  // the console is gone: the process ended
            result.out.append(block, static_cast<std::size_t>(got));
        }
        if (!typed && result.out.find("name;") != std::string::npos) {
            // Wine discards what was typed before its console took the
            // terminal; the prompt shows just before that.
            std::this_thread::sleep_for(milliseconds(1000));
            std::string line = action.typed + "\r";
            typed = write(terminal, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
        if (processing_seen == start && result.out.find("Processing") != std::string::npos)
            processing_seen = std::chrono::steady_clock::now();
        if (!result.asked_for_enter && result.out.find(press_enter) != std::string::npos) {
            result.asked_for_enter = true;
            answer_enter(child, terminal, action, result);
        }
        if (to_interrupt && !signalled &&
            (action.interrupt_when
                 ? action.interrupt_when()
                 : processing_seen != start && std::chrono::steady_clock::now() - processing_seen >=
                                                   milliseconds(action.interrupt_after_ms))) {
            if (action.interrupt_by) {
                action.interrupt_by(child);
                signalled = std::chrono::steady_clock::now();
            } else if (kill(child, action.signal) == 0) {
                signalled = std::chrono::steady_clock::now();
            }
        }
    }
    // The console closes a moment before the process has ended.
    int raw = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 100 && (ended = waitpid(child, &raw, WNOHANG)) == 0; ++wait)
        std::this_thread::sleep_for(milliseconds(100));
    close(terminal);
    if (ended < 0) return result;  // reaped while it waited for Enter
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &raw, 0);
        result.err = "did not end: killed";
    }
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// What the tool left in the Windows temporary folder for a code file named
// `code_file` (its temporary files there are named "codes.txt.XXXX").
std::set<std::string> leftovers_in_windows_temp(const std::string& code_file = "codes.txt") {
    std::set<std::string> names;
    if (!fs::exists(windows_temp)) return names;
    for (const std::string& name : list_names(windows_temp))
        if (name.starts_with(code_file + ".")) names.insert(name);
    return names;
}

// What `list` gives once it gives `expected`, or after five seconds. Windows
// removes a file marked to go with its handle before the process is seen
// to end; wine's server removes it a moment after the Unix process has
// gone, later when the server is slow.
std::set<std::string> once_settled(const std::function<std::set<std::string>()>& list,
                                   const std::set<std::string>& expected) {
    std::set<std::string> names = list();
    for (int wait = 0; wait < 50 && names != expected; ++wait) {
        std::this_thread::sleep_for(milliseconds(100));
        names = list();
    }
    return names;
}

// ---- Names the ANSI code page cannot hold ----------------------------------

struct name_case {
    const char* what;
    std::string folder;  // under the sandbox; the run starts there
    std::string file;    // the code file, in `folder`
    std::string argument;
    std::string echoed;                        // the name as standard output shows it (pipe)
    std::vector<std::string> bystanders = {};  // files beside it that must stay
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.what; }

class name_table : public testing::TestWithParam<name_case> {};

TEST_P(name_table, converts_the_named_file_and_no_other) {
    const name_case& c = GetParam();
    temp_dir box;
    fs::path dir = box.path / c.folder;
    fs::create_directories((dir / c.file).parent_path());
    write_file(dir / c.file, code);
    std::set<std::string> names{fs::path(c.file).filename().string()};
    for (const std::string& bystander : c.bystanders) {
        write_file(dir / bystander, code);
        names.insert(bystander);
    }
    run_result r = run_piped(dir, {c.argument}, "");
    EXPECT_EQ(r.out, processing + c.echoed + "\r\n" + summary(1)) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(dir / c.file), r18) << c.what;
    for (const std::string& bystander : c.bystanders)
        EXPECT_EQ(read_file(dir / bystander), code) << c.what << ": " << bystander;
    EXPECT_EQ(list_names((dir / c.file).parent_path()), names) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    names, name_table,
    testing::Values(
        name_case{"a folder outside the code page", "Ελλάδα", "codes.txt", "codes.txt",
                  "codes.txt"},
        name_case{"a path through that folder", ".", "Ελλάδα/codes.txt", "Ελλάδα\\codes.txt",
                  "Ελλάδα\\codes.txt"},
        // The C runtime's argv would map Ł to L and ź to z: Lódz.txt.
        name_case{"a name with a look-alike beside it",
                  ".",
                  "Łódź.txt",
                  "Łódź.txt",
                  "Łódź.txt",
                  {"Lódz.txt"}},
        name_case{"Greek letters", ".", "αβγ.txt", "αβγ.txt", "αβγ.txt", {"aß?.txt"}},
        name_case{"Chinese characters", ".", "漢字.txt", "漢字.txt", "漢字.txt", {"??.txt"}},
        // A name the code page holds is echoed in it, as it always was.
        name_case{"a name the code page holds", ".", "café.txt", "café.txt", "caf\xe9.txt"}),
    [](const testing::TestParamInfo<name_case>& info) { return name_of_case(info.param.what); });

TEST(names, a_name_that_does_not_exist_opens_no_look_alike) {
    temp_dir box;
    write_file(box.path / "Lódz.txt", code);
    run_result r = run_piped(box.path, {"Łódź.txt"}, "");
    EXPECT_EQ(r.out, "could not open file Łódź.txt\r\n" + summary(0));
    EXPECT_TRUE(r.err.starts_with("code2option: Łódź.txt: ")) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(box.path / "Lódz.txt"), code);
    EXPECT_EQ(list_names(box.path), std::set<std::string>{"Lódz.txt"});
}

// ---- Names at the prompt, piped --------------------------------------------

struct prompt_case {
    const char* what;
    std::string file;   // the code file, under the sandbox (may be in a folder)
    std::string input;  // standard input; "@" stands for the sandbox's Windows path
    std::string echoed;
    bool opens = true;
};

void PrintTo(const prompt_case& c, std::ostream* os) { *os << c.what; }

class prompt_table : public testing::TestWithParam<prompt_case> {};

std::string with_sandbox(std::string text, const fs::path& box) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, windows_path(box));
    return text;
}

TEST_P(prompt_table, takes_the_name_as_typed) {
    const prompt_case& c = GetParam();
    temp_dir box;
    fs::create_directories((box.path / c.file).parent_path());
    write_file(box.path / c.file, code);
    run_result r = run_piped(box.path, {}, with_sandbox(c.input, box.path));
    const std::string prompt = "// Input bouwkampcode or tablecode file name; ";
    std::string echoed = with_sandbox(c.echoed, box.path);
    if (c.opens) {
        EXPECT_EQ(r.out, prompt + processing + echoed + "\r\n" + summary(1)) << c.what;
        EXPECT_EQ(read_file(box.path / c.file), r18) << c.what;
    } else {
        EXPECT_EQ(r.out, prompt + "could not open file " + echoed + "\r\n" + summary(0)) << c.what;
        EXPECT_EQ(read_file(box.path / c.file), code) << c.what;
    }
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(list_names((box.path / c.file).parent_path()),
              std::set<std::string>{fs::path(c.file).filename().string()})
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    prompt, prompt_table,
    testing::Values(
        // Piped names are in the ANSI code page (1252 here), as they were.
        prompt_case{"a piped name in the code page", "café.txt", "caf\xe9.txt\r\n", "caf\xe9.txt"},
        prompt_case{"a dropped file with a space", "my dir/my codes.txt",
                    "\"@\\my dir\\my codes.txt\" and more\r\n", "@\\my dir\\my codes.txt"},
        prompt_case{"a dropped relative name after blank lines", "my codes.txt",
                    "\r\n  \"my codes.txt\"\r\n", "my codes.txt"},
        prompt_case{"no closing quote: the first word, quote and all", "my codes.txt",
                    "\"my codes.txt\r\n\"\r\n", "\"my", false}),
    [](const testing::TestParamInfo<prompt_case>& info) { return name_of_case(info.param.what); });

// ---- Long paths --------------------------------------------------------------

// A code file whose Windows path, absolute, is `length` characters long.
fs::path make_long_path(const fs::path& base, std::size_t length) {
    fs::path dir = base;
    const std::string file = "c.txt";
    while (windows_path(dir).size() + 1 + 100 + 1 + file.size() < length)
        dir /= std::string(100, 'd');
    std::size_t rest = length - windows_path(dir).size() - 2 - file.size();
    if (rest > 0) dir /= std::string(rest, 'e');
    fs::create_directories(dir);
    return dir / file;
}

TEST(long_paths, convert_by_rename_and_leave_nothing_beside) {
    for (std::size_t length : {250u, 262u, 300u, 400u}) {
        for (bool relative : {false, true}) {
            temp_dir box;
            fs::path file = make_long_path(box.path, length);
            ASSERT_EQ(windows_path(file).size(), length);
            write_file(file, code);
            struct stat before {};
            ASSERT_EQ(stat(file.c_str(), &before), 0);
            std::string name = windows_path(file);
            if (relative) name = name.substr(windows_path(box.path).size() + 1);
            run_result r = run_piped(box.path, {name}, "");
            std::string what = std::to_string(length) + (relative ? " relative" : " absolute");
            EXPECT_EQ(r.out, processing + name + "\r\n" + summary(1)) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(read_file(file), r18) << what;
            EXPECT_EQ(list_names(file.parent_path()), std::set<std::string>{"c.txt"}) << what;
            // A new file took the name: the temporary file fitted beside it,
            // and no copy in place was needed.
            struct stat after {};
            ASSERT_EQ(stat(file.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino) << what;
        }
    }
}

// ---- At a console ------------------------------------------------------------

TEST(console, a_typed_name_opens_the_file_shown) {
    struct typed_case {
        std::string file;
        std::string typed;
    };
    for (const typed_case& c :
         {typed_case{"café.txt", "café.txt"}, typed_case{"漢字.txt", "漢字.txt"},
          typed_case{"my dir/my codes.txt", "\"my dir\\my codes.txt\""}}) {
        temp_dir box;
        fs::create_directories((box.path / c.file).parent_path());
        write_file(box.path / c.file, code);
        console_result r = run_at_console(box.path, {}, {c.typed});
        EXPECT_EQ(r.err, "") << c.typed;
        EXPECT_EQ(r.status, 0) << c.typed;
        EXPECT_EQ(read_file(box.path / c.file), r18) << c.typed << "\n" << r.out;
        // Wine draws its console with escape sequences; the echoed name is
        // there in UTF-8 all the same.
        std::string echoed =
            c.typed.front() == '"' ? c.typed.substr(1, c.typed.size() - 2) : c.typed;
        EXPECT_NE(r.out.find(echoed + "\r\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1 bouwkamp files"), std::string::npos) << r.out;
        EXPECT_EQ(list_names((box.path / c.file).parent_path()),
                  std::set<std::string>{fs::path(c.file).filename().string()});
    }
}

// `lines` numbered codes, and what the tool makes of them.
struct numbered_conversion {
    std::string codes;
    std::string records;
    explicit numbered_conversion(int lines) {
        for (int k = 0; k < lines; ++k) codes += std::to_string(k) + " 2 3 4 5 6 7 8\r\n";
        temp_dir reference;
        write_file(reference.path / "codes.txt", codes);
        if (run_piped(reference.path, {"codes.txt"}, "").status == 0)
            records = read_file(reference.path / "codes.txt");
    }
};

// Large enough that the record pass and the copy in place take a while
// under wine, so that an interruption can fall inside them.
const numbered_conversion& large() {
    static const numbered_conversion made(4000000);
    return made;
}

// The large code file's name: its own, so that the temporary folder, which
// tests running meanwhile share, is checked for its files alone.
const std::string large_name = "large-codes.txt";

// A sandbox with the large code file, and another hard link to it where
// the file is to be overwritten in place.
struct interrupted_run {
    temp_dir box;
    std::set<std::string> names{large_name};
    bool in_place;
    explicit interrupted_run(bool in_place) : in_place(in_place) {
        write_file(box.path / large_name, large().codes);
        if (in_place) {
            fs::create_hard_link(box.path / large_name, box.path / "link.txt");
            names.insert("link.txt");
        }
    }
    // The file whole, old or new, and nothing left beside it or in the
    // temporary directory. Returns the file's content.
    std::string expect_whole(const std::string& what) const {
        std::string now = read_file(box.path / large_name);
        EXPECT_TRUE(now == large().codes || now == large().records) << what << ": the file is torn";
        // Compared whole, not shown: the files are large.
        if (in_place) {
            EXPECT_TRUE(read_file(box.path / "link.txt") == now) << what;
        }
        EXPECT_EQ(once_settled([this] { return list_names(box.path); }, names), names) << what;
        EXPECT_EQ(once_settled([] { return leftovers_in_windows_temp(large_name); }, {}),
                  std::set<std::string>{})
            << what;
        return now;
    }
};

const char* method_name(bool in_place) { return in_place ? "in place" : "by rename"; }

// The copy over the code file has begun: its first bytes are converted.
bool copy_in_place_has_begun(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in && large().records.starts_with(head);
}

TEST(console, ctrl_c_during_the_copy_in_place_waits_for_its_end) {
    ASSERT_NE(large().records, "") << "the large file did not convert";
    interrupted_run run(true);
    fs::path file = run.box.path / large_name;
    console_action action{"", 0, SIGINT, [&file] { return copy_in_place_has_begun(file); }};
    console_result r = run_at_console(run.box.path, {large_name}, action);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(run.expect_whole("Ctrl-C during the copy") == large().records)
        << "the copy was cut short";
}

// Ctrl-C, or a kill, half-way through writing the temporary file: the
// handler removes it, or the mark it was opened with does.
TEST(console, an_interrupted_pass_leaves_the_file_and_nothing_behind) {
    ASSERT_NE(large().records, "") << "the large file did not convert";
    for (int signal : {SIGINT, SIGKILL})
        for (bool in_place : {false, true}) {
            interrupted_run run(in_place);
            bool half_written = false;
            console_action action{
                "", 0, signal, [&run, &half_written] {
                    std::error_code error;
                    for (const auto& entry : fs::directory_iterator(run.box.path, error))
                        if (entry.path().filename().string().starts_with("." + large_name) &&
                            entry.file_size(error) > large().records.size() / 2)
                            half_written = true;
                    return half_written;
                }};
            console_result r = run_at_console(run.box.path, {large_name}, action);
            std::string what = std::string(method_name(in_place)) + ", " + strsignal(signal);
            ASSERT_TRUE(half_written) << what << ": the run ended before it was interrupted";
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out.find("Processing"), std::string::npos) << what << ": the pass ended";
            EXPECT_TRUE(run.expect_whole(what) == large().codes) << what;
        }
}

// ---- What a Windows user expects -------------------------------------------

// Runs a shell line in the caller's wine environment (wine cmd, attrib,
// taskkill) and returns its standard output.
std::string run_in_wine_environment(const std::string& line) {
    temp_dir io;
    const std::string command = std::string(CODE2OPTION_BINARY) + " --env sh -c " + quote(line) +
                                " </dev/null >" + quote((io.path / "out").string()) +
                                " 2>/dev/null";
    if (std::system(command.c_str()) == -1) return {};
    return read_file(io.path / "out");
}

// The letters `attrib` shows for a file (A, H, R, S), sorted.
// In one full run attrib's output held no line for the file (what it
// held was not kept): it is asked again, up to three times, and then its
// whole output is the answer, so that a failure shows it.
std::string attributes_of(const fs::path& file) {
    std::string shown;
    for (int tries = 0; tries < 3; ++tries) {
        shown = run_in_wine_environment("wine cmd /c attrib " + quote(windows_path(file)));
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t path = line.find("Z:\\");
            if (path == std::string::npos) continue;
            std::string letters;
            for (char c : line.substr(0, path))
                if (std::isalpha(static_cast<unsigned char>(c))) letters += c;
            std::sort(letters.begin(), letters.end());
            return letters;
        }
    }
    return "attrib showed no line for the file: " + shown;
}

// Wine's attrib takes one flag a call.
void set_attributes(const fs::path& file, const std::vector<std::string>& flags) {
    for (const std::string& flag : flags)
        run_in_wine_environment("wine cmd /c attrib " + flag + " " + quote(windows_path(file)));
}

// code2option.exe run from `cmd /c` in `dir`: cmd passes a pattern on as
// it is, as it does on Windows (each argument quoted here for sh alone).
run_result run_from_cmd(const fs::path& dir, const std::vector<std::string>& arguments) {
    return run_redirected(CODE2OPTION_BINARY " --env ",
                          "cd " + quote(dir.string()) + " && wine cmd /c " +
                              quote(windows_path(CODE2OPTION_WINDOWS_EXE)),
                          arguments, "");
}

// ---- What a run asks the system for ---------------------------------------------

// A run with wine's trace of its file calls (WINEDEBUG=trace+file), which
// shows every name the run asks the system for, as the system sees it.
struct traced_result : run_result {
    std::vector<std::string> names;    // in the file calls, as Windows spells them
    std::vector<std::string> created;  // the files made new (NtCreateFile's FILE_CREATE)
};

// The strings of one trace line (L"..."), unescaped, without the \??\ or
// \\?\ before an absolute name.
std::vector<std::string> names_in_trace_line(const std::string& line) {
    std::vector<std::string> names;
    for (std::size_t at = line.find("L\""); at != std::string::npos; at = line.find("L\"", at)) {
        std::string name;
        for (at += 2; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\' && at + 1 < line.size()) ++at;  // \\ and \" stand for one
            name += line[at];
        }
        for (const char* prefix : {"\\??\\", "\\\\?\\"})
            if (name.starts_with(prefix)) name.erase(0, std::string(prefix).size());
        names.push_back(name);
    }
    return names;
}

// code2option.exe run in `dir` with `arguments`, traced; the trace lines
// are taken out of standard error.
traced_result run_traced(const fs::path& dir, const std::vector<std::string>& arguments) {
    const run_result raw =
        run_redirected(CODE2OPTION_BINARY " --env ",
                       "cd " + quote(dir.string()) + " && WINEDEBUG=-all,trace+file wine " +
                           quote(CODE2OPTION_WINDOWS_EXE),
                       arguments, "");
    traced_result result;
    result.status = raw.status;
    result.out = raw.out;
    std::istringstream lines(raw.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":trace:file:") == std::string::npos) {
            result.err += line + (lines.eof() ? "" : "\n");
            continue;
        }
        std::vector<std::string> names = names_in_trace_line(line);
        result.names.insert(result.names.end(), names.begin(), names.end());
        if (line.find(":NtCreateFile ") != std::string::npos &&
            line.find(" disp=2 ") != std::string::npos && !names.empty())
            result.created.push_back(names.front());
    }
    return result;
}

// The names among `names` of files in `dir` (its Windows path spelled as
// the tool spells it), each as its part after the folder.
std::vector<std::string> names_inside(const std::vector<std::string>& names, const fs::path& dir) {
    const std::string folder = windows_path(dir) + "\\";
    std::vector<std::string> inside;
    for (const std::string& name : names)
        if (name.size() > folder.size() && name.starts_with(folder))
            inside.push_back(name.substr(folder.size()));
    return inside;
}

// Whether the suite installs what a test needs here (CI runs it so): a
// missing tool is then a failure, not a reason to skip.
bool suite_installs_tools() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define skip_for_missing_tool(reason)                         \
    do {                                                      \
        if (suite_installs_tools()) GTEST_FAIL() << (reason); \
        GTEST_SKIP() << (reason);                             \
    } while (false)

// ---- Attributes ----------------------------------------------------------------

struct attribute_case {
    const char* what;
    std::vector<std::string> flags;  // given to the replaced file before the run
    std::vector<std::string> arguments;
    bool in_place = false;               // another hard link keeps the file in place
    std::string replaced = "codes.txt";  // the file whose bits are checked
    std::string letters;                 // what attrib shows for it after the run
    std::string backup_letters = {};     // for codes.txt~, where a backup is kept
};

void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.what; }

class attribute_table : public testing::TestWithParam<attribute_case> {};

TEST_P(attribute_table, the_replaced_file_keeps_exactly_its_bits) {
    const attribute_case& c = GetParam();
    temp_dir box;
    const fs::path file = box.path / c.replaced;
    write_file(box.path / "codes.txt", code);
    std::set<std::string> names{"codes.txt"};
    if (c.replaced != "codes.txt") names.insert(c.replaced);
    const bool replaced_exists = c.replaced == "codes.txt" || !c.flags.empty();
    if (c.replaced != "codes.txt" && replaced_exists) write_file(file, "old list\r\n");
    if (c.in_place) {
        fs::create_hard_link(file, box.path / "link");
        names.insert("link");
    }
    if (!c.backup_letters.empty()) names.insert("codes.txt~");
    set_attributes(file, c.flags);
    struct stat before {};
    const bool existed = stat(file.c_str(), &before) == 0;
    run_result r = run_piped(box.path, c.arguments, "");
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(file), r18) << c.what;
    EXPECT_EQ(read_file(box.path / "codes.txt"), c.replaced == "codes.txt" ? r18 : code) << c.what;
    EXPECT_EQ(list_names(box.path), names) << c.what;
    EXPECT_EQ(attributes_of(file), c.letters) << c.what;
    if (!c.backup_letters.empty()) {
        EXPECT_EQ(read_file(box.path / "codes.txt~"), code) << c.what;
        EXPECT_EQ(attributes_of(box.path / "codes.txt~"), c.backup_letters) << c.what;
    }
    // The method the case is about was the one taken.
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0) << c.what;
    if (existed) {
        EXPECT_EQ(after.st_ino == before.st_ino, c.in_place) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    attributes, attribute_table,
    testing::Values(
        // The temporary file is hidden; the new one must not stay so.
        attribute_case{
            "by rename a plain file stays plain", {}, {"codes.txt"}, false, "codes.txt", "A"},
        attribute_case{
            "by rename hidden stays hidden", {"+h"}, {"codes.txt"}, false, "codes.txt", "AH"},
        attribute_case{
            "by rename system stays system", {"+s"}, {"codes.txt"}, false, "codes.txt", "AS"},
        attribute_case{"by rename hidden and system stay",
                       {"+h", "+s"},
                       {"codes.txt"},
                       false,
                       "codes.txt",
                       "AHS"},
        attribute_case{"in place hidden and system stay",
                       {"+h", "+s"},
                       {"codes.txt"},
                       true,
                       "codes.txt",
                       "AHS"},
        // A system file: a temporary file left hidden would show "AH".
        attribute_case{"an existing system output stays system",
                       {"+s"},
                       {"-o", "list.html", "codes.txt"},
                       false,
                       "list.html",
                       "AS"},
        attribute_case{"an existing hidden output stays hidden",
                       {"+h"},
                       {"-o", "list.html", "codes.txt"},
                       false,
                       "list.html",
                       "AH"},
        attribute_case{"a new output is not hidden",
                       {},
                       {"-o", "list.html", "codes.txt"},
                       false,
                       "list.html",
                       "A"},
        // The backup is the old file itself, under a second name.
        attribute_case{"by rename the backup keeps the bits",
                       {"+h", "+s"},
                       {"--backup", "codes.txt"},
                       false,
                       "codes.txt",
                       "AHS",
                       "AHS"},
        // The backup is a copy, given the file's bits.
        attribute_case{"in place the backup copy gets the bits",
                       {"+s"},
                       {"--backup", "codes.txt"},
                       true,
                       "codes.txt",
                       "AS",
                       "AS"}),
    [](const testing::TestParamInfo<attribute_case>& info) {
        return name_of_case(info.param.what);
    });

TEST(backup, on_the_rename_path_is_the_old_file_under_a_second_name) {
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    // An older time than any the run could give a copy.
    fs::last_write_time(box.path / "codes.txt",
                        fs::last_write_time(box.path / "codes.txt") - std::chrono::hours(24));
    write_file(box.path / "codes.txt~", "an older backup\r\n");
    struct stat before {};
    ASSERT_EQ(stat((box.path / "codes.txt").c_str(), &before), 0);
    run_result r = run_piped(box.path, {"--backup", "codes.txt"}, "");
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.path / "codes.txt"), r18);
    EXPECT_EQ(read_file(box.path / "codes.txt~"), code);
    EXPECT_EQ(list_names(box.path), (std::set<std::string>{"codes.txt", "codes.txt~"}));
    struct stat backup {};
    ASSERT_EQ(stat((box.path / "codes.txt~").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino, before.st_ino) << "the backup is a copy, not the old file";
    EXPECT_EQ(backup.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(backup.st_nlink, 1u);
}

// ---- Wildcards -----------------------------------------------------------------

struct pattern_case {
    const char* what;
    std::vector<std::string> arguments;  // as typed after the .exe at cmd
    std::vector<std::string> converted;  // in the order the run takes them
    int status = 0;
    std::string out = {};  // where not one block per converted file
};

void PrintTo(const pattern_case& c, std::ostream* os) { *os << c.what; }

class pattern_table : public testing::TestWithParam<pattern_case> {};

TEST_P(pattern_table, converts_the_matching_files_in_name_order) {
    const pattern_case& c = GetParam();
    temp_dir box;
    const std::vector<std::string> files{"b.txt",     "A.txt",     "ab.txt",     "c.TXT",
                                         "a.txt1",    "notes.doc", "hidden.txt", "system.txt",
                                         "sub/x.txt", "list.html", "README"};
    fs::create_directory(box.path / "sub");
    fs::create_directory(box.path / "folder.txt");
    for (const std::string& file : files) write_file(box.path / file, code);
    set_attributes(box.path / "hidden.txt", {"+h"});
    set_attributes(box.path / "system.txt", {"+s"});
    run_result r = run_from_cmd(box.path, c.arguments);
    std::string out = c.out;
    for (const std::string& name : c.converted) out += processing + name + "\r\n" + summary(1);
    EXPECT_EQ(r.out, out) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "") << c.what;
    }
    for (const std::string& file : files) {
        std::string shown = file;
        std::replace(shown.begin(), shown.end(), '/', '\\');
        const bool converted =
            std::find(c.converted.begin(), c.converted.end(), shown) != c.converted.end();
        EXPECT_EQ(read_file(box.path / file), converted ? r18 : code) << c.what << ": " << file;
    }
    EXPECT_EQ(list_names(box.path),
              (std::set<std::string>{"A.txt", "a.txt1", "ab.txt", "b.txt", "c.TXT", "folder.txt",
                                     "hidden.txt", "list.html", "notes.doc", "README", "sub",
                                     "system.txt"}))
        << c.what;
    EXPECT_EQ(list_names(box.path / "sub"), std::set<std::string>{"x.txt"}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    wildcards, pattern_table,
    testing::Values(
        // Not a.txt1, which only the 8.3 name "A~1.TXT" would match;
        // neither the folder, the hidden nor the system file.
        pattern_case{"a star", {"*.txt"}, {"A.txt", "ab.txt", "b.txt", "c.TXT"}},
        pattern_case{"a question mark", {"?.TXT"}, {"A.txt", "b.txt", "c.TXT"}},
        // As in cmd, "*.*" takes a name without a dot too.
        pattern_case{
            "star dot star",
            {"*.*"},
            {"A.txt", "a.txt1", "ab.txt", "b.txt", "c.TXT", "list.html", "notes.doc", "README"}},
        pattern_case{"a star in front", {"a*"}, {"A.txt", "a.txt1", "ab.txt"}},
        // As in cmd, "*." takes the names without an extension.
        pattern_case{"star dot", {"*."}, {"README"}},
        pattern_case{"in a folder as typed", {"sub\\*.txt"}, {"sub\\x.txt"}},
        pattern_case{"beside a plain name", {"notes.doc", "*.txt1"}, {"notes.doc", "a.txt1"}},
        pattern_case{"no match is a missing file",
                     {"zz*.txt"},
                     {},
                     1,
                     "could not open file zz*.txt\r\n" + summary(0)},
        // -o's value is a name: nothing is written to list.html.
        pattern_case{"not in the output's name",
                     {"-o", "*.html", "A.txt"},
                     {},
                     1,
                     processing + "A.txt\r\n" + summary(1) + "could not write file *.html\r\n"}),
    [](const testing::TestParamInfo<pattern_case>& info) { return name_of_case(info.param.what); });

// ---- /? --------------------------------------------------------------------------

// Anywhere on the command line, as Windows' own tools take it: nothing is
// converted, and "/?" is never a name at the drive's root.
TEST(slash_question_mark, anywhere_shows_the_usage_as_help_does) {
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    run_result help = run_piped(box.path, {"--help"}, "");
    ASSERT_NE(help.out.find("Usage: code2option"), std::string::npos) << help.out;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"/?"},
                                                      {"/?", "codes.txt"},
                                                      {"codes.txt", "/?"},
                                                      {"--backup", "codes.txt", "/?", "more.txt"},
                                                      {"-o", "list.html", "codes.txt", "/?"}}) {
        std::string what;
        for (const std::string& argument : arguments) what += argument + " ";
        run_result r = run_piped(box.path, arguments, "");
        EXPECT_EQ(r.out, help.out) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(read_file(box.path / "codes.txt"), code) << what;
        EXPECT_EQ(list_names(box.path), std::set<std::string>{"codes.txt"}) << what;
    }
}

// ---- Names piped in other encodings -------------------------------------------

std::string utf16le(const std::string& ascii) {
    std::string units = "\xFF\xFE";
    for (char c : ascii) units += std::string{c, '\0'};
    return units;
}

struct piped_name_case {
    const char* what;
    std::string file;   // the code file
    std::string input;  // standard input, bytes as they come
    std::string echoed;
    bool opens = true;
    std::string bystander = {};  // a file the wrong reading would open
};

void PrintTo(const piped_name_case& c, std::ostream* os) { *os << c.what; }

class piped_name_table : public testing::TestWithParam<piped_name_case> {};

TEST_P(piped_name_table, opens_the_file_the_bytes_name) {
    const piped_name_case& c = GetParam();
    temp_dir box;
    write_file(box.path / c.file, code);
    std::set<std::string> names{c.file};
    if (!c.bystander.empty()) {
        write_file(box.path / c.bystander, code);
        names.insert(c.bystander);
    }
    run_result r = run_piped(box.path, {}, c.input);
    const std::string prompt = "// Input bouwkampcode or tablecode file name; ";
    if (c.opens) {
        EXPECT_EQ(r.out, prompt + processing + c.echoed + "\r\n" + summary(1)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(box.path / c.file), r18) << c.what;
    } else {
        EXPECT_EQ(r.out, prompt + "could not open file " + c.echoed + "\r\n" + summary(0))
            << c.what;
        // The reason goes to standard error; the status stays 0.
        EXPECT_EQ(r.err, "code2option: " + c.echoed + ": File not found\r\n") << c.what;
        EXPECT_EQ(read_file(box.path / c.file), code) << c.what;
    }
    EXPECT_EQ(r.status, 0) << c.what;
    if (!c.bystander.empty()) {
        EXPECT_EQ(read_file(box.path / c.bystander), code) << c.what;
    }
    EXPECT_EQ(list_names(box.path), names) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    piped, piped_name_table,
    testing::Values(
        // PowerShell 7 pipes UTF-8 without a mark.
        piped_name_case{"UTF-8", "café.txt", "café.txt\r\n", "caf\xe9.txt", true, "cafÃ©.txt"},
        // Notepad saves UTF-8 with a mark.
        piped_name_case{"UTF-8 with a byte order mark", "codes.txt",
                        "\xEF\xBB\xBF"
                        "codes.txt\r\n",
                        "codes.txt", true, "ï»¿codes.txt"},
        piped_name_case{"UTF-8 with a mark, a quoted name with a space", "my codes.txt",
                        "\xEF\xBB\xBF\"my codes.txt\"\r\n", "my codes.txt"},
        // Windows PowerShell 5.1 redirects UTF-16 LE with a mark.
        piped_name_case{"UTF-16 LE", "codes.txt", utf16le("codes.txt\r\n"), "codes.txt"},
        // cmd /u pipes UTF-16 LE without a mark.
        piped_name_case{"UTF-16 LE without a mark", "codes.txt", utf16le("codes.txt\r\n").substr(2),
                        "codes.txt"},
        piped_name_case{"UTF-16 LE without a mark, a name that does not exist", "codes.txt",
                        utf16le("missing.txt\r\n").substr(2), "missing.txt", false},
        piped_name_case{"UTF-16 LE after a blank line, quoted", "my codes.txt",
                        utf16le("\r\n  \"my codes.txt\" more\r\n"), "my codes.txt"},
        piped_name_case{"UTF-16 LE outside the code page", "漢字.txt",
                        "\xFF\xFE\x22\x6F\x57\x5B.\0t\0x\0t\0\r\0\n\0"s, "漢字.txt"},
        // The not-opened line shows the name, not NUL bytes.
        piped_name_case{"UTF-16 LE, a name that does not exist", "codes.txt",
                        utf16le("missing.txt\r\n"), "missing.txt", false}),
    [](const testing::TestParamInfo<piped_name_case>& info) {
        return name_of_case(info.param.what);
    });

// ---- The null device -----------------------------------------------------------

TEST(null_device, is_a_dry_run_that_converts_and_discards) {
    for (const std::string device : {"NUL", "nul", "\\\\.\\NUL", "NUL:", "nul:"}) {
        temp_dir box;
        write_file(box.path / "codes.txt", code);
        write_file(box.path / "list.txt", "not codes\r\n");
        run_result r = run_piped(box.path, {"-o", device, "codes.txt"}, "");
        EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1)) << device;
        EXPECT_EQ(r.err, "") << device;
        EXPECT_EQ(r.status, 0) << device;
        // A code file that does not convert is found, and nothing written.
        r = run_piped(box.path, {"-o", device, "codes.txt", "missing.txt"}, "");
        EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1) +
                             "could not open file missing.txt\r\n" + summary(0))
            << device;
        EXPECT_EQ(r.status, 1) << device;
        EXPECT_EQ(read_file(box.path / "codes.txt"), code) << device;
        EXPECT_EQ(list_names(box.path), (std::set<std::string>{"codes.txt", "list.txt"})) << device;
    }
}

// ---- Messages ------------------------------------------------------------------

struct message_case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // beside codes.txt
    std::vector<std::string> arguments;            // "@" stands for the sandbox's path
    std::string input;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const message_case& c, std::ostream* os) { *os << c.what; }

class message_table : public testing::TestWithParam<message_case> {};

// What the sandbox holds besides codes.txt, byte for byte.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir))
        contents[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : read_file(entry.path());
    return contents;
}

TEST_P(message_table, says_what_the_name_is_and_changes_nothing) {
    const message_case& c = GetParam();
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    if (c.prepare) c.prepare(box.path);
    const std::map<std::string, std::string> before = contents_of(box.path);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments)
        arguments.push_back(with_sandbox(argument, box.path));
    run_result r = run_piped(box.path, arguments, c.input);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, with_sandbox(c.err, box.path)) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(contents_of(box.path), before) << c.what;
}

void make_folder(const fs::path& path) { fs::create_directory(path); }

const std::string usage_hint = "; try 'code2option --help'\r\n";
const std::string not_converted = "; nothing was converted\r\n";
const std::string cut_ending = " ends in a dot or a space, which the system drops from a name";

// Win32 drops a name's trailing dots and spaces: "list.html." is list.html
// itself, and a backup under it would be no backup at all.
message_case suffix_cut_case(const std::string& what, const std::string& suffix) {
    static std::deque<std::string> names;  // the cases keep pointers to their names
    names.push_back("a backup suffix of " + what);
    return message_case{
        names.back().c_str(),
        [](const fs::path& d) { write_file(d / "list.html", "old list\r\n"); },
        {"--backup=" + suffix, "-o", "list.html", "codes.txt"},
        "",
        2,
        "",
        "code2option: the backup suffix '" + suffix + "'" + cut_ending + usage_hint};
}

// A name Windows takes for a device whatever its extension or folder (on
// Windows 10, and under wine): refused before anything is read. Only NUL
// itself is the dry run.
message_case device_case(const std::string& name, const std::string& device) {
    static std::deque<std::string> names;
    names.push_back("an output file that names " + device + " as " + name);
    return message_case{names.back().c_str(),
                        nullptr,
                        {"-o", name, "codes.txt"},
                        "",
                        2,
                        "",
                        "code2option: the output file '" + name + "' names the device " + device +
                            ", not a file" + not_converted};
}

// A suffix no Windows name can hold: refused before anything is read, as
// a separator is, not by each backup's failure after its conversion.
message_case suffix_barred_case(const std::vector<std::string>& options,
                                const std::string& reason) {
    static std::deque<std::string> names;
    names.push_back("a suffix given as");
    for (const std::string& option : options) names.back() += " " + option;
    std::vector<std::string> arguments = options;
    arguments.emplace_back("codes.txt");
    return message_case{
        names.back().c_str(), nullptr, arguments, "", 2, "", "code2option: " + reason + usage_hint};
}

INSTANTIATE_TEST_SUITE_P(
    devices, message_table,
    testing::Values(device_case("aux.html", "AUX"), device_case("con.txt", "CON"),
                    device_case("prn.txt", "PRN"), device_case("nul.txt", "NUL"),
                    device_case("NUL.list.html", "NUL"), device_case("com1.txt", "COM1"),
                    device_case("lpt1.html", "LPT1"), device_case("Aux", "AUX"),
                    device_case("sub\\nul", "NUL"), device_case("Z:com9.txt", "COM9"),
                    device_case("\\\\.\\COM1", "COM1"), device_case("conout$", "CONOUT$")),
    [](const testing::TestParamInfo<message_case>& info) { return name_of_case(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    suffixes, message_table,
    testing::Values(
        suffix_barred_case({"--backup=<old>"},
                           "the backup suffix '<old>' holds '<', which no file name holds"),
        suffix_barred_case({"-S", "|1"},
                           "the backup suffix '|1' holds '|', which no file name holds"),
        suffix_barred_case({"--backup=.*"},
                           "the backup suffix '.*' holds '*', which no file name holds"),
        suffix_barred_case({"--suffix=a?b"},
                           "the backup suffix 'a?b' holds '?', which no file name holds"),
        suffix_barred_case({"--backup=\"x\""},
                           "the backup suffix '\"x\"' holds '\"', which no file name holds"),
        suffix_barred_case({"--backup=.b>k"},
                           "the backup suffix '.b>k' holds '>', which no file name holds"),
        suffix_barred_case(
            {"--backup=bak\x1b"},
            "the backup suffix holds a control character, which no file name holds")),
    [](const testing::TestParamInfo<message_case>& info) { return name_of_case(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    messages, message_table,
    testing::Values(
        message_case{"a folder as code file",
                     [](const fs::path& d) { make_folder(d / "folder"); },
                     {"folder"},
                     "",
                     1,
                     "could not open file folder\r\n" + summary(0),
                     "code2option: folder: Is a folder\r\n"},
        message_case{"a folder as output file, refused before anything is read",
                     [](const fs::path& d) { make_folder(d / "folder"); },
                     {"-o", "folder", "codes.txt"},
                     "",
                     2,
                     "",
                     "code2option: the output file 'folder' is a folder" + not_converted},
        message_case{"a read-only code file",
                     [](const fs::path& d) { set_attributes(d / "codes.txt", {"+r"}); },
                     {"codes.txt"},
                     "",
                     1,
                     processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                     "code2option: codes.txt: Is read-only\r\n"},
        message_case{"a read-only older backup",
                     [](const fs::path& d) {
                         write_file(d / "codes.txt~", "an older backup\r\n");
                         set_attributes(d / "codes.txt~", {"+r"});
                     },
                     {"--backup", "codes.txt"},
                     "",
                     1,
                     processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                     "code2option: codes.txt: cannot keep the old content in codes.txt~: Is "
                     "read-only\r\n"},
        message_case{"a folder as older backup",
                     [](const fs::path& d) { make_folder(d / "codes.txt~"); },
                     {"--backup", "codes.txt"},
                     "",
                     1,
                     processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                     "code2option: codes.txt: cannot keep the old content in codes.txt~: Is a "
                     "folder\r\n"},
        // In place the backup name is looked at before the overwrite: the
        // copy of the codes must never be the only one left.
        message_case{"a read-only older backup, in place",
                     [](const fs::path& d) {
                         fs::create_hard_link(d / "codes.txt", d / "other.txt");
                         write_file(d / "codes.txt~", "an older backup\r\n");
                         set_attributes(d / "codes.txt~", {"+r"});
                     },
                     {"--backup", "codes.txt"},
                     "",
                     1,
                     processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                     "code2option: codes.txt: cannot keep the old content in codes.txt~: Is "
                     "read-only\r\n"},
        message_case{"a folder as older backup, in place",
                     [](const fs::path& d) {
                         fs::create_hard_link(d / "codes.txt", d / "other.txt");
                         make_folder(d / "codes.txt~");
                     },
                     {"--backup", "codes.txt"},
                     "",
                     1,
                     processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                     "code2option: codes.txt: cannot keep the old content in codes.txt~: Is a "
                     "folder\r\n"},
        message_case{
            "a suffix that climbs out",
            nullptr,
            {"--backup=\\..\\..\\evil", "codes.txt"},
            "",
            2,
            "",
            "code2option: the backup suffix '\\..\\..\\evil' holds a path separator" + usage_hint},
        message_case{"a suffix with a slash",
                     nullptr,
                     {"--backup=/x", "codes.txt"},
                     "",
                     2,
                     "",
                     "code2option: the backup suffix '/x' holds a path separator" + usage_hint},
        message_case{
            "a suffix that names a stream",
            nullptr,
            {"--backup=:x", "codes.txt"},
            "",
            2,
            "",
            "code2option: the backup suffix ':x' holds ':', which names a stream of a file or a "
            "drive" +
                usage_hint},
        suffix_cut_case("a dot", "."), suffix_cut_case("two dots", ".."),
        suffix_cut_case("a space", " "), suffix_cut_case("a dot and a space", ". "),
        suffix_cut_case("a dot after the suffix", ".bak."),
        message_case{"a code file that ends in a dot",
                     nullptr,
                     {"codes.txt."},
                     "",
                     2,
                     "",
                     "code2option: 'codes.txt.'" + cut_ending + not_converted},
        message_case{"an output file that ends in a space",
                     [](const fs::path& d) { write_file(d / "list.html", "old list\r\n"); },
                     {"-o", "list.html ", "codes.txt"},
                     "",
                     2,
                     "",
                     "code2option: the output file 'list.html '" + cut_ending + not_converted},
        message_case{"a stream of the code file",
                     nullptr,
                     {"codes.txt:s"},
                     "",
                     2,
                     "",
                     "code2option: 'codes.txt:s' names a stream of a file" + not_converted},
        message_case{
            "a stream after the long-path prefix",
            nullptr,
            {"\\\\?\\@\\codes.txt:s"},
            "",
            2,
            "",
            "code2option: '\\\\?\\@\\codes.txt:s' names a stream of a file" + not_converted},
        message_case{
            "a stream after the device prefix",
            nullptr,
            {"\\\\.\\@\\codes.txt:s"},
            "",
            2,
            "",
            "code2option: '\\\\.\\@\\codes.txt:s' names a stream of a file" + not_converted},
        message_case{
            "a stream of the output file",
            nullptr,
            {"-o", "list.html:s", "codes.txt"},
            "",
            2,
            "",
            "code2option: the output file 'list.html:s' names a stream of a file" + not_converted},
        message_case{"a stream named at the prompt",
                     nullptr,
                     {},
                     "codes.txt:s\r\n",
                     2,
                     "// Input bouwkampcode or tablecode file name; ",
                     "code2option: 'codes.txt:s' names a stream of a file" + not_converted},
        // The prompt's name is refused as a FILE is: codes.txt stays as it was.
        message_case{"a name at the prompt that ends in a dot",
                     nullptr,
                     {},
                     "codes.txt.\r\n",
                     2,
                     "// Input bouwkampcode or tablecode file name; ",
                     "code2option: 'codes.txt.'" + cut_ending + not_converted}),
    [](const testing::TestParamInfo<message_case>& info) { return name_of_case(info.param.what); });

// ---- The window that stays -----------------------------------------------------

// Under wine a pseudo-terminal is a console of the process's own, as the
// window Windows opens for a double-click is: the run asks for Enter.
TEST(console, a_console_of_its_own_waits_for_enter_before_it_closes) {
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    console_action action{"", -1};
    action.enter_after_ms = 1500;
    console_result r = run_at_console(box.path, {"codes.txt"}, action);
    EXPECT_TRUE(r.asked_for_enter) << r.out;
    EXPECT_TRUE(r.waited_for_enter) << "the process ended without waiting for Enter";
    EXPECT_LT(r.out.find("1 bouwkamp files"), r.out.find(press_enter)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.path / "codes.txt"), r18);
    EXPECT_EQ(list_names(box.path), std::set<std::string>{"codes.txt"});
}

// Started from cmd, the console is shared: no wait, as in a shell window.
TEST(console, a_console_shared_with_cmd_does_not_wait) {
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    console_result r = run_at_console(
        box.path,
        {"--env", "wine", "cmd", "/c", windows_path(CODE2OPTION_WINDOWS_EXE), "codes.txt"},
        {"", -1});
    EXPECT_FALSE(r.asked_for_enter) << r.out;
    EXPECT_NE(r.out.find("1 bouwkamp files"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.path / "codes.txt"), r18);
}

// ---- A run killed during the overwrite in place ----------------------------------

// Codes for some sixteen blocks of 1 MiB written over the file.
const numbered_conversion& medium() {
    static const numbered_conversion made(400000);
    return made;
}

// The Windows process id of the process whose image is `image`, as wmic
// lists it (in UTF-16); 0 where none is listed.
long windows_pid_of(const std::string& image) {
    std::string listed = run_in_wine_environment("wine wmic process get Name,ProcessId");
    std::erase(listed, '\0');
    std::istringstream lines(listed);
    for (std::string name, pid; lines >> name;) {
        if (name == image && lines >> pid) return std::stol(pid);
    }
    return 0;
}

enum class kill_outcome { old, torn, converted };

struct kill_case {
    const char* what;
    std::string inject;  // strace's: the syscall on codes.txt held until the kill
    kill_outcome outcome;
};

// The killed run's code file: a name of its own, as for the large file.
const std::string killed_name = "kill-codes.txt";

// What the file holds after the kill, checked against the promise: its
// link sees the same bytes; beside them the whole conversion, kept under a
// name that holds the file's; nothing in the temporary folder.
kill_outcome expect_recoverable(const fs::path& dir, const std::string& what) {
    const std::string now = read_file(dir / killed_name);
    EXPECT_TRUE(read_file(dir / "link.txt") == now) << what;
    std::set<std::string> names = list_names(dir);
    names.erase(killed_name);
    names.erase("link.txt");
    EXPECT_EQ(names.size(), 1u) << what << ": the conversion was not kept";
    for (const std::string& kept : names) {
        EXPECT_TRUE(kept.starts_with("." + killed_name + ".") &&
                    kept.size() == killed_name.size() + 2 + 12)
            << kept;
        EXPECT_TRUE(read_file(dir / kept) == medium().records) << what << ": " << kept;
    }
    EXPECT_EQ(once_settled([] { return leftovers_in_windows_temp(killed_name); }, {}),
              std::set<std::string>{})
        << what;
    if (now == medium().codes) return kill_outcome::old;
    if (now == medium().records) return kill_outcome::converted;
    return kill_outcome::torn;
}

// Whether the whole conversion stands beside the file, as it does once the
// run has named it for the overwrite.
bool conversion_is_whole_beside(const fs::path& dir) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().filename().string().starts_with("." + killed_name + ".") &&
            entry.file_size(error) == medium().records.size())
            return true;
    }
    return false;
}

// A task's state letter and flags, as its stat line gives them; state 0
// where the task is gone.
struct task_state {
    char state = 0;
    unsigned long flags = 0;
};

task_state read_task_state(const fs::path& task) {
    const std::string stat = read_proc_file(task / "stat");
    const std::size_t name_end = stat.rfind(')');
    task_state read;
    if (name_end == std::string::npos) return read;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    fields >> read.state >> skipped >> skipped >> skipped >> skipped >> skipped >> read.flags;
    return fields ? read : task_state{};
}

bool is_gone_or_zombie(const task_state& task) {
    return task.state == 0 || task.state == 'Z' || task.state == 'X';
}

// Whether the process has ended: a zombie, or gone.
bool has_ended(pid_t pid) {
    return is_gone_or_zombie(read_task_state("/proc/" + std::to_string(pid)));
}

// Whether the process will make no call again: ended, or each of its
// threads on its way out, killed by a signal (the kernel's PF_SIGNALED) or
// exiting (PF_EXITING). A thread killed while strace holds it in a call
// leaves without making the call, and then waits in strace's hands at its
// exit, not yet a zombie (nor PF_EXITING), until strace lets go of it.
bool is_ending(pid_t pid) {
    constexpr unsigned long exiting = 0x4;
    constexpr unsigned long signalled = 0x400;
    const fs::path process = "/proc/" + std::to_string(pid);
    if (has_ended(pid)) return true;
    for (const pid_t thread : list_tasks(process / "task")) {
        const task_state task = read_task_state(process / "task" / std::to_string(thread));
        if (!is_gone_or_zombie(task) && (task.flags & (exiting | signalled)) == 0) return false;
    }
    return true;
}

// Whether a thread of the process is stopped by its tracer in a call on
// `file` (its first argument a descriptor of it): the held call, and not
// the stop of strace's attach, which can last a while and falls anywhere.
bool is_held_on(pid_t pid, const fs::path& file) {
    const fs::path process = "/proc/" + std::to_string(pid);
    const fs::path wanted = fs::weakly_canonical(file);
    std::error_code error;
    for (const pid_t thread : list_tasks(process / "task")) {
        const fs::path task = process / "task" / std::to_string(thread);
        if (read_task_state(task).state != 't') continue;
        std::istringstream call(read_proc_file(task / "syscall"));
        long number = -1;
        std::string descriptor;
        if (!(call >> number >> descriptor) || number < 0) continue;
        const std::string fd = std::to_string(std::stol(descriptor, nullptr, 16));
        if (fs::read_symlink(process / "fd" / fd, error) == wanted) return true;
    }
    return false;
}

// A run of code2option.exe in `dir`, held by strace at a call on `file`
// (its `when`th, as `inject` says) while the test runs others beside it
// or ends it.
struct held_run {
    temp_dir io;
    fs::path file;
    pid_t child = -1;
    pid_t strace = -1;

    held_run(const fs::path& dir, const std::vector<std::string>& arguments,
             const fs::path& held_file, const std::string& traced, const std::string& inject)
        : file(held_file) {
        child = fork();
        if (child == 0) {
            if (chdir(dir.c_str()) != 0 || freopen("/dev/null", "r", stdin) == nullptr ||
                freopen((io.path / "stdout").c_str(), "w", stdout) == nullptr ||
                freopen((io.path / "stderr").c_str(), "w", stderr) == nullptr)
                _exit(127);
            std::vector<char*> argv{const_cast<char*>(CODE2OPTION_BINARY)};
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(CODE2OPTION_BINARY, argv.data());
            _exit(127);
        }
        const pid_t test = getpid();
        strace = fork();
        if (strace == 0) {
            // A hold lasts until the test lets go: should the test itself
            // die first, strace dies with it and lets go.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(127);
            // Its own complaints (a tracee's end seen twice) are not the test's.
            if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
            execlp("strace", "strace", "-qq", "-f", "-p", std::to_string(child).c_str(), "-P",
                   file.c_str(), "-e", ("trace=" + traced).c_str(), "-e",
                   ("inject=" + inject).c_str(), "-o", "/dev/null", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Whether the run has stayed held in a call on the file, and `ready`
    // held, for `polls` polls of 50 ms: the held call, not one of the
    // short stops of every call. Gives up after `limit`.
    bool wait_until_held(
        int polls = 4, const std::function<bool()>& ready = [] { return true; },
        std::chrono::seconds limit = std::chrono::seconds(60)) const {
        for (int wait = 0, held = 0; wait < limit / milliseconds(50); ++wait) {
            std::this_thread::sleep_for(milliseconds(50));
            held = is_held_on(child, file) && ready() ? held + 1 : 0;
            if (held == polls) return true;
        }
        return false;
    }

    // The run let go on, or killed, to its end. strace lets go of its held
    // call only once the run will make no call again, so that a call held
    // is never made after a kill, however long the kill took to land: a
    // run killed while held stays in strace's hands until then.
    run_result finish() {
        run_result result;
        for (int wait = 0; wait < 300 && !is_ending(child); ++wait)
            std::this_thread::sleep_for(milliseconds(100));
        if (!is_ending(child)) {
            kill(child, SIGKILL);
            result.err = "did not end: killed";
        }
        // Ended outright: strace at times never sees its tracee's end (it
        // waits on), and while it holds a call it does not end on SIGTERM.
        kill(strace, SIGKILL);
        waitpid(strace, nullptr, 0);
        int raw = 0;
        waitpid(child, &raw, 0);
        result.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
        result.out = read_file(io.path / "stdout");
        if (result.err.empty()) result.err = read_file(io.path / "stderr");
        return result;
    }
};

// Runs `exe` on codes.txt in `dir`, its overwrite held by strace at the
// case's syscall, and ends it there with `kill_process` once the whole
// conversion is named beside the file.
run_result run_and_kill_in_overwrite(const fs::path& dir, const fs::path& exe,
                                     const std::string& inject, const std::string& what,
                                     const std::function<void(pid_t)>& kill_process) {
    held_run run(dir, {"--env", "wine", windows_path(exe), killed_name}, dir / killed_name,
                 "write,fsync", inject);
    // A run traced from its start, wine's server and services with it when
    // it starts them, may take minutes to reach its overwrite on a busy
    // machine: the wait is long, and ends as soon as the run is held.
    const bool held = run.wait_until_held(
        4, [&dir] { return conversion_is_whole_beside(dir); }, std::chrono::minutes(5));
    EXPECT_TRUE(held) << what << ": never held in the overwrite";
    if (held) kill_process(run.child);
    return run.finish();
}

// strace's hold on a call that lasts until the test lets go of it (an
// hour: longer than any run of the suite), not until some time is up.
const std::string held_until_let_go = "delay_enter=3600000000";

// Task Manager's "End task", taskkill /f, a console closed past its grace
// period, logoff: the process ends where it stands, its handles closed by
// the system. The conversion is named before the first byte of the file
// changes, and no longer marked to go with its handle.
//
// Held, not timed: the run stays in its held call until it is killed there,
// however long wmic and taskkill take. taskkill reaches a thread held by
// strace late: wine's server asks each thread to end (SIGQUIT, which waits
// while the thread is held) and kills the process outright a moment later.
TEST(killed, during_the_overwrite_in_place_the_whole_conversion_is_kept) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_NE(medium().records, "") << "the codes did not convert";
    const kill_case cases[] = {
        {"before its first byte", "write:" + held_until_let_go + ":when=1", kill_outcome::old},
        {"after two of its blocks", "write:" + held_until_let_go + ":when=3", kill_outcome::torn},
        {"at its last sync", "fsync:" + held_until_let_go + ":when=2", kill_outcome::converted},
    };
    for (const char* how : {"SIGKILL", "taskkill /f"}) {
        for (const kill_case& c : cases) {
            const std::string what = std::string(how) + " " + c.what;
            temp_dir box;
            temp_dir exe_dir;
            // An image of its own, for taskkill to find by its process id.
            const std::string image = "c2o-" + box.path.filename().string().substr(17) + ".exe";
            fs::copy_file(CODE2OPTION_WINDOWS_EXE, exe_dir.path / image);
            write_file(box.path / killed_name, medium().codes);
            fs::create_hard_link(box.path / killed_name, box.path / "link.txt");
            const bool by_signal = std::string(how) == "SIGKILL";
            run_result r = run_and_kill_in_overwrite(
                box.path, exe_dir.path / image, c.inject, what, [&](pid_t pid) {
                    if (by_signal) {
                        kill(pid, SIGKILL);
                        return;
                    }
                    const long windows_pid = windows_pid_of(image);
                    EXPECT_GT(windows_pid, 0) << what << ": not listed by wmic";
                    run_in_wine_environment("wine taskkill /f /pid " + std::to_string(windows_pid));
                });
            EXPECT_NE(r.err, "did not end: killed") << what;
            EXPECT_EQ(r.out, processing + killed_name + "\r\n") << what << ": it ran to its end";
            EXPECT_EQ(expect_recoverable(box.path, what), c.outcome) << what;
        }
    }
}

// ---- Ctrl-C held at a step ------------------------------------------------------------

struct held_interrupt_case {
    const char* what;
    bool in_place;        // another hard link keeps the file in place
    std::string traced;   // strace's: the calls on codes.txt that are held
    std::string inject;   // and how
    bool after_the_pass;  // Ctrl-C only once the whole conversion is beside the file
    bool converted;       // what the file holds after it
    // Codes of a few blocks, so that an overwrite cut short would be seen;
    // else one line.
    bool many_blocks = false;
};

void PrintTo(const held_interrupt_case& c, std::ostream* os) { *os << c.what; }

class held_interrupt_table : public testing::TestWithParam<held_interrupt_case> {};

// Whether the temporary file beside codes.txt holds the whole conversion:
// the pass is over.
bool conversion_is_written_beside(const fs::path& dir) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.path().filename().string().starts_with(".codes.txt.") &&
            entry.file_size(error) == r18.size())
            return true;
    return false;
}

// Ctrl-C (SIGINT, which wine hands to the console control handler on a
// thread of its own) while the run is stopped in a call on its code file at
// the case's step. The handler runs as soon as the run's thread leaves that
// call; every later call of the same kind on the file is held as well, so
// that the handler has done its work before the run could go on, unless
// the run holds interruptions there (an overwrite in place). Held, not
// timed: the step is the same however fast the disk syncs.
TEST_P(held_interrupt_table, ctrl_c_leaves_the_file_whole_and_nothing_behind) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const held_interrupt_case& c = GetParam();
    // Some three blocks of 1 MiB written over the file.
    static const numbered_conversion few_blocks(70000);
    const std::string codes = c.many_blocks ? few_blocks.codes : code;
    const std::string records = c.many_blocks ? few_blocks.records : r18;
    ASSERT_NE(records, "") << "the codes did not convert";
    temp_dir box;
    write_file(box.path / "codes.txt", codes);
    std::set<std::string> names{"codes.txt"};
    if (c.in_place) {
        fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
        names.insert("link.txt");
    }
    held_run run(box.path, {"codes.txt"}, box.path / "codes.txt", c.traced, c.inject);
    const fs::path dir = box.path;
    const bool held = run.wait_until_held(
        4, [&c, &dir] { return !c.after_the_pass || conversion_is_written_beside(dir); });
    EXPECT_TRUE(held) << c.what << ": never held at its step";
    if (held) {
        EXPECT_EQ(kill(run.child, SIGINT), 0) << c.what;
    }
    run_result r = run.finish();
    EXPECT_NE(r.err, "did not end: killed") << c.what;
    // Compared whole, not shown: the codes may be large.
    const std::string now = read_file(box.path / "codes.txt");
    EXPECT_TRUE(now == (c.converted ? records : codes)) << c.what << ": "
                                                        << (now == codes     ? "old"
                                                            : now == records ? "converted"
                                                                             : "torn");
    if (c.in_place) {
        EXPECT_TRUE(read_file(box.path / "link.txt") == now) << c.what;
    }
    EXPECT_EQ(once_settled([&dir] { return list_names(dir); }, names), names) << c.what;
    EXPECT_EQ(once_settled([] { return leftovers_in_windows_temp(); }, {}), std::set<std::string>{})
        << c.what;
}

// Each held call waits a second: long enough for the handler to end the
// process, short enough for the calls held before the step.
INSTANTIATE_TEST_SUITE_P(
    ctrl_c, held_interrupt_table,
    testing::Values(held_interrupt_case{"by rename in the pass", false, "read",
                                        "read:delay_enter=1000000:when=1+", false, false},
                    held_interrupt_case{"in place in the pass", true, "read",
                                        "read:delay_enter=1000000:when=1+", false, false},
                    // After the pass the file's attributes are read for the new file,
                    // and the file is closed; the commit comes next.
                    held_interrupt_case{"by rename between the pass and the commit", false,
                                        "fgetxattr,close",
                                        "fgetxattr,close:delay_enter=1000000:when=1+", true, false},
                    // The overwrite holds interruptions: the handler waits for its end.
                    held_interrupt_case{"in place at the first write over the file", true, "write",
                                        "write:delay_enter=1000000:when=1+", false, true, true}),
    [](const testing::TestParamInfo<held_interrupt_case>& info) {
        return name_of_case(info.param.what);
    });

// ---- Locks between runs ---------------------------------------------------------

// The run's lock is a lock on one far byte (LockFileEx): exclusive while a
// run converts the file, shared while runs only read it.
TEST(locks, a_file_being_converted_is_refused_to_every_other_run) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_NE(medium().records, "") << "the codes did not convert";
    temp_dir box;
    write_file(box.path / "codes.txt", medium().codes);
    fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
    // Held before its first write over the file, the lock taken long since.
    held_run first(box.path, {"codes.txt"}, box.path / "codes.txt", "write",
                   "write:delay_enter=6000000:when=1");
    ASSERT_TRUE(first.wait_until_held()) << "the first run was never held";
    const std::string refused =
        "code2option: codes.txt: the file is being converted by another run\r\n";
    run_result again = run_piped(box.path, {"codes.txt"}, "");
    EXPECT_EQ(again.out, "could not open file codes.txt\r\n" + summary(0));
    EXPECT_EQ(again.err, refused);
    EXPECT_EQ(again.status, 1);
    run_result reader = run_piped(box.path, {"-o", "list.html", "codes.txt"}, "");
    EXPECT_EQ(reader.out, "could not open file codes.txt\r\n" + summary(0));
    EXPECT_TRUE(reader.err.starts_with(refused)) << reader.err;
    EXPECT_EQ(reader.status, 1);
    run_result r = first.finish();
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(400000));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.path / "codes.txt") == medium().records);
    EXPECT_TRUE(read_file(box.path / "link.txt") == medium().records);
    EXPECT_EQ(list_names(box.path), (std::set<std::string>{"codes.txt", "link.txt"}));
}

TEST(locks, a_file_being_read_is_shared_with_readers_and_refused_to_a_conversion) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_NE(medium().records, "") << "the codes did not convert";
    temp_dir box;
    write_file(box.path / "codes.txt", medium().codes);
    // Held in its pass over the code file, which it holds shared.
    held_run first(box.path, {"-o", "first.html", "codes.txt"}, box.path / "codes.txt",
                   "read,pread64", "read,pread64:delay_enter=6000000:when=3");
    ASSERT_TRUE(first.wait_until_held()) << "the first run was never held";
    run_result converting = run_piped(box.path, {"codes.txt"}, "");
    EXPECT_EQ(converting.out, "could not open file codes.txt\r\n" + summary(0));
    EXPECT_EQ(converting.err, "code2option: codes.txt: the file is being read by another run\r\n");
    EXPECT_EQ(converting.status, 1);
    run_result reading = run_piped(box.path, {"-o", "second.html", "codes.txt"}, "");
    EXPECT_EQ(reading.out, processing + "codes.txt\r\n" + summary(400000));
    EXPECT_EQ(reading.err, "");
    EXPECT_EQ(reading.status, 0);
    run_result r = first.finish();
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(400000));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.path / "codes.txt") == medium().codes);
    EXPECT_TRUE(read_file(box.path / "first.html") == medium().records);
    EXPECT_TRUE(read_file(box.path / "second.html") == medium().records);
    EXPECT_EQ(list_names(box.path),
              (std::set<std::string>{"codes.txt", "first.html", "second.html"}));
}

// ---- Another program holding the file --------------------------------------------

// windows_file_holder.exe holding `file` (open as fopen does, or open and
// locked over all of its bytes) until it is let go.
struct held_by_other_program {
    temp_dir io;
    FILE* holder = nullptr;
    held_by_other_program(const std::string& how, const fs::path& file) {
        const fs::path shown = io.path / "stdout";
        // Waiting for its standard input to end; "e": no other process may
        // hold that pipe open.
        holder = popen(
            (CODE2OPTION_BINARY " --env wine " + quote(windows_path(WINDOWS_FILE_HOLDER)) + " " +
             how + " " + quote(windows_path(file)) + " >" + quote(shown.string()) + " 2>&1")
                .c_str(),
            "we");
        for (int wait = 0; wait < 300 && !holds(); ++wait)
            std::this_thread::sleep_for(milliseconds(100));
    }
    bool holds() const { return read_file(io.path / "stdout") == "held\n"; }
    void let_go() {
        if (holder != nullptr) pclose(holder);
        holder = nullptr;
    }
    ~held_by_other_program() { let_go(); }
};

struct holder_case {
    const char* what;
    std::string how;   // windows_file_holder's way of holding
    std::string held;  // the file it holds, beside codes.txt
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    bool in_place = false;  // another hard link keeps codes.txt in place
    // Nothing is made in the folder; else only the output's new file is,
    // which a run that reads a code file for it begins first.
    bool nothing_made = true;
};

void PrintTo(const holder_case& c, std::ostream* os) { *os << c.what; }

class holder_table : public testing::TestWithParam<holder_case> {};

// The run is refused, status 1, before anything is made beside the file
// (the trace shows no file made in its folder), and leaves every file as
// it was and no name beside them: while the other program holds the file,
// and after it has let go.
TEST_P(holder_table, a_refusal_leaves_nothing_during_or_after) {
    const holder_case& c = GetParam();
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    write_file(box.path / "codes.txt~", "an older backup\r\n");
    write_file(box.path / "list.html", "old list\r\n");
    if (c.in_place) fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
    const std::map<std::string, std::string> before = contents_of(box.path);
    held_by_other_program holder(c.how, box.path / c.held);
    ASSERT_TRUE(holder.holds()) << c.what << ": " << read_file(holder.io.path / "stdout");
    traced_result r = run_traced(box.path, c.arguments);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    if (c.nothing_made) {
        EXPECT_EQ(names_inside(r.created, box.path), std::vector<std::string>{})
            << c.what << ": made beside the file";
    }
    EXPECT_EQ(contents_of(box.path), before) << c.what << ": while held";
    holder.let_go();
    EXPECT_EQ(contents_of(box.path), before) << c.what << ": after";
    EXPECT_EQ(once_settled([] { return leftovers_in_windows_temp(); }, {}), std::set<std::string>{})
        << c.what;
}

const std::string locked_elsewhere =
    "code2option: codes.txt: the file is locked by another program\r\n";

INSTANTIATE_TEST_SUITE_P(
    held, holder_table,
    testing::Values(
        // Held without FILE_SHARE_DELETE, the file can be neither replaced
        // nor removed (wine says "Sharing violation", Windows "...being used
        // by another process"): found before the temporary file is made,
        // where ReplaceFileW would leave its own (wine's rfXXXX.tmp).
        holder_case{"open, converted",
                    "open",
                    "codes.txt",
                    {"codes.txt"},
                    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                    "code2option: codes.txt: Sharing violation\r\n"},
        holder_case{
            "open, the output over an existing one",
            "open",
            "list.html",
            {"-o", "list.html", "codes.txt"},
            processing + "codes.txt\r\n" + summary(1) + "could not write file list.html\r\n",
            "code2option: list.html: Sharing violation\r\n"},
        // No second name may be made for the backup either.
        holder_case{"open, a backup kept",
                    "open",
                    "codes.txt",
                    {"--backup", "codes.txt"},
                    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                    "code2option: codes.txt: Sharing violation\r\n"},
        holder_case{
            "open, the output over an existing one with a backup",
            "open",
            "list.html",
            {"--backup", "-o", "list.html", "codes.txt"},
            processing + "codes.txt\r\n" + summary(1) + "could not write file list.html\r\n",
            "code2option: list.html: Sharing violation\r\n"},
        // The older backup held: the new one could never take its name.
        holder_case{"open older backup, a backup kept",
                    "open",
                    "codes.txt~",
                    {"--backup", "codes.txt"},
                    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                    "code2option: codes.txt: cannot keep the old content in codes.txt~: Sharing "
                    "violation\r\n"},
        holder_case{"open older backup, in place",
                    "open",
                    "codes.txt~",
                    {"--backup", "codes.txt"},
                    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                    "code2option: codes.txt: cannot keep the old content in codes.txt~: Sharing "
                    "violation\r\n",
                    true},
        // A lock over the whole file: another program's, never a run's.
        holder_case{"locked, converted",
                    "lock",
                    "codes.txt",
                    {"codes.txt"},
                    "could not open file codes.txt\r\n" + summary(0),
                    locked_elsewhere},
        holder_case{"locked, read for an output file",
                    "lock",
                    "codes.txt",
                    {"-o", "list.html", "codes.txt"},
                    "could not open file codes.txt\r\n" + summary(0),
                    locked_elsewhere +
                        "code2option: list.html: no code file could be read; it was left as it "
                        "was\r\n",
                    false,
                    false}),
    [](const testing::TestParamInfo<holder_case>& info) { return name_of_case(info.param.what); });

// ---- A log beside the codes --------------------------------------------------------

// cmd makes the file a stream is redirected to before the run begins: a
// pattern finds it, and it is the run's log, not a code file.
TEST(log_beside_the_codes, is_left_out_of_a_pattern_and_refused_by_name) {
    const std::string converted =
        processing + "a.txt\r\n" + summary(1) + processing + "b.txt\r\n" + summary(1);
    struct log_case {
        const char* what;
        std::vector<std::string> arguments;  // cmd's redirection among them
        std::string log;                     // the file cmd made
        std::string out;                     // on the run's standard output, wherever it is
        std::string log_holds;
        int status;
        bool codes_converted;
    } cases[] = {
        {"standard output", {"*.txt", ">", "log.txt"}, "log.txt", "", converted, 0, true},
        {"standard error", {"*.txt", "2>", "errors.txt"}, "errors.txt", converted, "", 0, true},
        {"standard output by name",
         {"a.txt", "log.txt", ">", "log.txt"},
         "log.txt",
         "",
         "",
         2,
         false},
    };
    for (const log_case& c : cases) {
        temp_dir box;
        write_file(box.path / "a.txt", code);
        write_file(box.path / "b.txt", code);
        run_result r = run_from_cmd(box.path, c.arguments);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(read_file(box.path / c.log), c.log_holds) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_EQ(r.err,
                      "code2option: standard output is the code file 'log.txt'" + not_converted)
                << c.what;
        }
        for (const char* file : {"a.txt", "b.txt"})
            EXPECT_EQ(read_file(box.path / file), c.codes_converted ? r18 : code)
                << c.what << ": " << file;
        EXPECT_EQ(list_names(box.path), (std::set<std::string>{"a.txt", "b.txt", c.log})) << c.what;
    }
}

// ---- Names Win32 cannot spell ------------------------------------------------------

// Made by another system: "a.txt." and "b.txt " beside "a.txt". Win32
// would take them for "a.txt" and "b.txt"; the expansion reaches each by
// its exact spelling, so that it is the file that matched.
TEST(names_win32_cannot_spell, are_reached_by_the_expansion_as_they_are_spelled) {
    struct spelled_case {
        std::string pattern;
        std::vector<std::string> converted;
    } cases[] = {{"*", {"a.txt", "a.txt.", "b.txt "}}, {"b*", {"b.txt "}}, {"a.txt?", {"a.txt."}}};
    for (const spelled_case& c : cases) {
        temp_dir box;
        const std::set<std::string> names{"a.txt", "a.txt.", "b.txt "};
        for (const std::string& name : names) write_file(box.path / name, code);
        run_result r = run_from_cmd(box.path, {c.pattern});
        std::string out;
        for (const std::string& name : c.converted) out += processing + name + "\r\n" + summary(1);
        EXPECT_EQ(r.out, out) << c.pattern;
        EXPECT_EQ(r.err, "") << c.pattern;
        EXPECT_EQ(r.status, 0) << c.pattern;
        for (const std::string& name : names) {
            const bool converted =
                std::find(c.converted.begin(), c.converted.end(), name) != c.converted.end();
            EXPECT_EQ(read_file(box.path / name), converted ? r18 : code)
                << c.pattern << ": '" << name << "'";
        }
        EXPECT_EQ(list_names(box.path), names) << c.pattern;
    }
}

// ---- ReplaceFileW's failures -------------------------------------------------

// The wine server of the tests' prefix: it makes the renames of every
// process in the prefix. 0 when none runs.
pid_t find_wine_server() {
    const std::string wanted = "WINEPREFIX=" + wine_prefix;
    for (const pid_t pid : list_tasks("/proc")) {
        const fs::path process = "/proc/" + std::to_string(pid);
        std::string comm = read_proc_file(process / "comm");
        if (!comm.starts_with("wineserver")) continue;
        std::string environment = read_proc_file(process / "environ");
        for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
            if (environment.compare(at, wanted.size() + 1, wanted + '\0') == 0) return pid;
            if (environment.find('\0', at) == std::string::npos) break;
        }
    }
    return 0;
}

// Fails the renames that wine's server makes, the `when`th (strace's
// syntax) from now on, while it lives. The server makes them for every
// process in the prefix: no other test may run meanwhile (RUN_SERIAL).
// strace's -P cannot single them out: it matches a rename's source only,
// and the source of the one that matters is the temporary file.
struct failed_renames {
    pid_t strace = -1;
    FILE* keeper = nullptr;  // a wine process that keeps the server up
    temp_dir keeper_dir;
    explicit failed_renames(const std::string& when) {
        // Waiting at its prompt until its standard input closes; no other
        // process may hold that pipe open, hence "e" (close on exec).
        fs::path shown = keeper_dir.path / "stdout";
        keeper = popen(("cd " + quote(keeper_dir.path.string()) + " && " CODE2OPTION_BINARY " >" +
                        quote(shown.string()) + " 2>&1")
                           .c_str(),
                       "we");
        for (int wait = 0; wait < 300 && read_file(shown).find("name;") == std::string::npos;
             ++wait)
            std::this_thread::sleep_for(milliseconds(100));
        pid_t server = find_wine_server();
        if (server == 0) return;
        strace = fork();
        if (strace == 0) {
            std::string inject = "rename:error=EACCES:when=" + when;
            execlp("strace", "strace", "-qq", "-p", std::to_string(server).c_str(), "-e",
                   "trace=rename", "-e", ("inject=" + inject).c_str(), "-o",
                   (keeper_dir.path / "trace").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(milliseconds(1000));  // attached by now
    }
    // Ends the failing; how many renames failed.
    long stop() {
        if (strace > 0) {
            kill(strace, SIGTERM);
            waitpid(strace, nullptr, 0);
            strace = 0;
        }
        if (keeper != nullptr) pclose(keeper);
        keeper = nullptr;
        std::string trace = read_file(keeper_dir.path / "trace");
        long failed = 0;
        for (std::size_t at = 0; (at = trace.find("(INJECTED)", at)) != std::string::npos; ++at)
            ++failed;
        return failed;
    }
    ~failed_renames() { stop(); }
};

TEST(replace_file, a_code_file_gone_is_replaced_by_the_conversion_or_the_conversion_kept) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    struct {
        const char* what;
        // Of the renames: wine's of the file aside, wine's of the new file
        // in its place, then the tool's move.
        const char* when;
        bool moved;
    } cases[] = {
        {"ReplaceFileW cannot move the new file: the tool moves it", "2", true},
        {"neither can move it: the conversion is kept and named", "2..3", false},
    };
    for (const auto& c : cases) {
        temp_dir box;
        write_file(box.path / "codes.txt", code);
        failed_renames failing(c.when);
        ASSERT_GT(failing.strace, 0) << "no wine server to attach to";
        run_result r = run_piped(box.path, {"codes.txt"}, "");
        EXPECT_EQ(failing.stop(), c.moved ? 1 : 2) << c.what << ": renames that failed";
        if (c.moved) {
            EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1)) << c.what;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_EQ(read_file(box.path / "codes.txt"), r18) << c.what;
            EXPECT_EQ(list_names(box.path), std::set<std::string>{"codes.txt"}) << c.what;
            continue;
        }
        EXPECT_EQ(r.out,
                  processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1))
            << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        // Wine's ReplaceFileW has already removed the code file; the only
        // whole copy stays, and standard error names it.
        std::set<std::string> names = list_names(box.path);
        ASSERT_EQ(names.size(), 1u) << c.what;
        const std::string kept = *names.begin();
        EXPECT_TRUE(kept.starts_with(".codes.txt.")) << kept;
        EXPECT_EQ(read_file(box.path / kept), r18) << c.what;
        EXPECT_TRUE(r.err.starts_with("code2option: codes.txt: ")) << r.err;
        EXPECT_NE(r.err.find(windows_path(box.path / kept) + "\r\n"), std::string::npos) << r.err;
    }
}

// ---- Names relative to a drive's own folder -------------------------------------

// A drive letter of the caller's wine prefix on a file system of its own
// (a small tmpfs): another volume, as Windows sees one, to which a rename
// from the current drive fails (wine: EXDEV, "Not same device"). The
// letter is the holder's alone while it stands: tests running meanwhile
// wait for it (a lock beside the prefix's drives), and a mapping an
// ended test left is taken away first.
struct other_volume {
    temp_dir root;
    fs::path drive;       // the prefix's dosdevices entry for the letter
    std::string why_not;  // why there is none; empty when it stands
    int lock = -1;
    bool mounted = false;
    bool mapped = false;
    explicit other_volume(char letter)
        : drive(fs::path(wine_prefix) / "dosdevices" / (std::string(1, letter) + ":")) {
        const fs::path lock_file =
            fs::path(wine_prefix) / ("code2option-drive-" + std::string(1, letter) + ".lock");
        lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            why_not = "cannot lock " + lock_file.string() + ": " + strerror(errno);
            return;
        }
        if (mount("code2option-test", root.path.c_str(), "tmpfs", 0, "size=4m") != 0) {
            why_not = std::string("cannot mount a tmpfs (needs root): ") + strerror(errno);
            return;
        }
        mounted = true;
        std::error_code error;
        if (fs::is_symlink(drive, error)) fs::remove(drive, error);
        fs::create_directory_symlink(root.path, drive, error);
        mapped = !error;
        if (error) why_not = "cannot map the drive: " + error.message();
    }
    ~other_volume() {
        std::error_code ignored;
        if (mapped) fs::remove(drive, ignored);
        if (mounted) umount2(root.path.c_str(), MNT_DETACH);
        if (lock >= 0) close(lock);  // lets the next test have the letter
    }
    other_volume(const other_volume&) = delete;
    other_volume& operator=(const other_volume&) = delete;
};

// Every file under `dir`, by its path there, with what it holds.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        tree[fs::relative(entry.path(), dir).string()] =
            entry.is_directory() ? "<folder>" : read_file(entry.path());
    return tree;
}

struct drive_case {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> volume_before;  // on R:, by path from its root
    std::map<std::string, std::string> volume_after;
    std::string out;
    // Run from cmd after "cd /d R:\FOLDER": R:'s current folder is then
    // that one; else R:'s root.
    std::string current_folder_of_r = {};
};

void PrintTo(const drive_case& c, std::ostream* os) { *os << c.what; }

class drive_relative_table : public testing::TestWithParam<drive_case> {};

// cmd keeps a current folder for every drive: "R:codes.txt" is codes.txt
// in R:'s, wherever the run's own is. The run's folder holds a codes.txt
// too, which must stay as it is unless the case reads it.
TEST_P(drive_relative_table, finds_the_file_and_its_neighbours_in_that_drives_folder) {
    const drive_case& c = GetParam();
    other_volume volume('r');
    if (!volume.why_not.empty()) GTEST_SKIP() << volume.why_not;
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    for (const auto& [path, content] : c.volume_before) {
        fs::create_directories((volume.root.path / path).parent_path());
        write_file(volume.root.path / path, content);
    }
    run_result r;
    if (c.current_folder_of_r.empty()) {
        r = run_piped(box.path, c.arguments, "");
    } else {
        std::string line = "cd /d R:\\" + c.current_folder_of_r + " & cd /d " +
                           windows_path(box.path) + " & " + windows_path(CODE2OPTION_WINDOWS_EXE);
        for (const std::string& argument : c.arguments) line += " " + argument;
        r = run_redirected(CODE2OPTION_BINARY " --env ",
                           "cd " + quote(box.path.string()) + " && wine cmd /c " + quote(line), {},
                           "");
    }
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(tree_of(volume.root.path), c.volume_after) << c.what;
    EXPECT_EQ(tree_of(box.path), (std::map<std::string, std::string>{{"codes.txt", code}}))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    another_volume, drive_relative_table,
    testing::Values(drive_case{"a new output file",
                               {"-o", "R:list.html", "codes.txt"},
                               {},
                               {{"list.html", r18}},
                               processing + "codes.txt\r\n" + summary(1)},
                    drive_case{"an existing output file with a backup",
                               {"--backup", "-o", "R:list.html", "codes.txt"},
                               {{"list.html", "old list\r\n"}},
                               {{"list.html", r18}, {"list.html~", "old list\r\n"}},
                               processing + "codes.txt\r\n" + summary(1)},
                    drive_case{"a code file with a backup",
                               {"--backup", "R:codes.txt"},
                               {{"codes.txt", code}},
                               {{"codes.txt", r18}, {"codes.txt~", code}},
                               processing + "R:codes.txt\r\n" + summary(1)},
                    drive_case{
                        "a code file in the drive's current folder, from cmd",
                        {"--backup", "R:codes.txt"},
                        {{"sub/codes.txt", code}},
                        {{"sub", "<folder>"}, {"sub/codes.txt", r18}, {"sub/codes.txt~", code}},
                        processing + "R:codes.txt\r\n" + summary(1),
                        "sub"}),
    [](const testing::TestParamInfo<drive_case>& info) { return name_of_case(info.param.what); });

// On the run's own drive a drive-relative name is taken even where its
// folder is wrongly taken to be the run's (wine makes ".Z:list.html.X" a
// file of that name; NTFS would make it a stream of a file ".Z"): the
// names the run asks for show it.
TEST(drive_relative, names_on_the_current_drive_are_made_full_before_their_folder_is_taken) {
    struct {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> after;
        std::string echoed;
    } cases[] = {
        {{"-o", "Z:list.html", "codes.txt"},
         {{"codes.txt", code}, {"list.html", r18}},
         "codes.txt"},
        {{"--backup", "Z:codes.txt"}, {{"codes.txt", r18}, {"codes.txt~", code}}, "Z:codes.txt"},
    };
    for (const auto& c : cases) {
        const std::string what = c.arguments.front() + " " + c.arguments[1];
        temp_dir box;
        write_file(box.path / "codes.txt", code);
        traced_result r = run_traced(box.path, c.arguments);
        EXPECT_EQ(r.out, processing + c.echoed + "\r\n" + summary(1)) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(tree_of(box.path), c.after) << what;
        const std::vector<std::string> inside = names_inside(r.names, box.path);
        EXPECT_FALSE(inside.empty()) << what << ": no name in the folder was traced";
        std::set<std::string> with_colon;
        for (const std::string& name : inside)
            if (name.find(':') != std::string::npos) with_colon.insert(name);
        EXPECT_EQ(with_colon, std::set<std::string>{}) << what << ": names asked for";
    }
}

// ---- Another program holding the file, with every method ---------------------------

// The file held open as fopen holds it, but other hard links: it is
// overwritten in place, which the holder does not keep from being done.
TEST(held_by_other_program, a_file_overwritten_in_place_is_converted) {
    temp_dir box;
    write_file(box.path / "codes.txt", code);
    fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
    held_by_other_program holder("open", box.path / "codes.txt");
    ASSERT_TRUE(holder.holds()) << read_file(holder.io.path / "stdout");
    run_result r = run_piped(box.path, {"--backup", "codes.txt"}, "");
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    holder.let_go();
    EXPECT_EQ(tree_of(box.path), (std::map<std::string, std::string>{
                                     {"codes.txt", r18}, {"codes.txt~", code}, {"link.txt", r18}}));
}

// ---- The backup copy in place -------------------------------------------------------

// What a Windows program sees of the access rights of `file`.
std::string access_rights_of(const fs::path& file) {
    return run_in_wine_environment("wine " + quote(WINDOWS_ACCESS_RIGHTS) + " show " +
                                   quote(windows_path(file)));
}

// In place the backup is a copy: it keeps "Date modified" as Windows' own
// copies do, and the file's own access rights, not those a new file of
// its folder gets. Wine keeps no access list of its own: it shows one made
// of the Unix permission bits (Everyone's rights from those of others),
// and sets those bits from one it is given; a file only its owner may
// read and one anyone may write are the two it tells apart from a new
// file's (0644 here).
TEST(backup_copy, keeps_the_files_date_and_access_rights) {
    // 2001-02-03 04:05:06 UTC, whole: no copy could be given it by chance.
    const timespec old_time{981173106, 0};
    temp_dir plain;
    write_file(plain.path / "new.txt", code);
    const std::string new_files_rights = access_rights_of(plain.path / "new.txt");
    ASSERT_NE(new_files_rights.find("O:"), std::string::npos) << new_files_rights;
    for (const fs::perms mode :
         {fs::perms::owner_read | fs::perms::owner_write,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write}) {
        std::ostringstream what_stream;
        what_stream << "mode " << std::oct << static_cast<int>(mode);
        const std::string what = what_stream.str();
        temp_dir box;
        write_file(box.path / "codes.txt", code);
        fs::permissions(box.path / "codes.txt", mode);
        const timespec times[2] = {old_time, old_time};
        ASSERT_EQ(utimensat(AT_FDCWD, (box.path / "codes.txt").c_str(), times, 0), 0) << what;
        fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
        const std::string rights = access_rights_of(box.path / "codes.txt");
        ASSERT_NE(rights, new_files_rights) << what << ": the case shows nothing";
        run_result r = run_piped(box.path, {"--backup", "codes.txt"}, "");
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(read_file(box.path / "codes.txt"), r18) << what;
        EXPECT_EQ(read_file(box.path / "codes.txt~"), code) << what;
        EXPECT_EQ(list_names(box.path),
                  (std::set<std::string>{"codes.txt", "codes.txt~", "link.txt"}))
            << what;
        struct stat backup {};
        ASSERT_EQ(stat((box.path / "codes.txt~").c_str(), &backup), 0) << what;
        EXPECT_EQ(backup.st_mtim.tv_sec, old_time.tv_sec) << what;
        EXPECT_EQ(backup.st_mtim.tv_nsec, 0) << what;
        EXPECT_EQ(access_rights_of(box.path / "codes.txt~"), rights) << what;
    }
}

// ---- One encoding a line ---------------------------------------------------------------

// A French locale for wine, made by the test in a folder of its own (with
// localedef, from the locales package): wine's messages are French under
// it ("Accès refusé"), and its ANSI code page is 1252. The folder, for
// LOCPATH; `why_not` says why the locale could not be made, if it could not.
const fs::path& french_locale(std::string& why_not) {
    static temp_dir made;
    static const std::string failed = [] {
        const std::string command = "localedef -i fr_FR -f UTF-8 " +
                                    quote((made.path / "fr_FR.UTF-8").string()) +
                                    " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !fs::exists(made.path / "fr_FR.UTF-8"))
            return std::string(
                "localedef cannot make fr_FR.UTF-8 (the locales package is "
                "missing?)");
        return std::string();
    }();
    why_not = failed;
    return made.path;
}

// A file no one may change, not even root (chattr +i): wine's calls to
// write it are refused with "Access denied". Made mutable again at the end.
struct immutable_file {
    fs::path path;
    std::string why_not;
    explicit immutable_file(fs::path file) : path(std::move(file)) {
        if (std::system(("chattr +i " + quote(path.string()) + " 2>/dev/null").c_str()) != 0)
            why_not = "chattr +i failed here (it needs root and a file system with the flag)";
    }
    ~immutable_file() {
        const int ignored =
            std::system(("chattr -i " + quote(path.string()) + " 2>/dev/null").c_str());
        static_cast<void>(ignored);
    }
    immutable_file(const immutable_file&) = delete;
    immutable_file& operator=(const immutable_file&) = delete;
};

// With standard output and error redirected, a line holds the name and the
// system's localized words in one encoding: the ANSI code page where it
// holds the whole line, else UTF-8.
TEST(one_encoding_a_line, names_and_the_systems_words_in_one_encoding) {
    if (std::system("chattr --help >/dev/null 2>&1; command -v chattr >/dev/null") != 0)
        skip_for_missing_tool("chattr is not installed (e2fsprogs)");
    std::string why_not;
    const fs::path locales = french_locale(why_not);
    if (!why_not.empty()) skip_for_missing_tool(why_not);
    struct {
        const char* what;
        std::string file;  // made immutable
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    } cases[] = {
        {"a name the code page holds",
         "café.txt",
         {"café.txt"},
         processing + "caf\xe9.txt\r\ncould not write file caf\xe9.txt\r\n" + summary(1),
         "code2option: caf\xe9.txt: Acc\xe8s refus\xe9\r\n"},
        {"an output file the code page holds",
         "café.html",
         {"-o", "café.html", "codes.txt"},
         processing + "codes.txt\r\n" + summary(1) + "could not write file caf\xe9.html\r\n",
         "code2option: caf\xe9.html: Acc\xe8s refus\xe9\r\n"},
        {"a name it does not hold",
         "Łódź.txt",
         {"Łódź.txt"},
         processing + "Łódź.txt\r\ncould not write file Łódź.txt\r\n" + summary(1),
         "code2option: Łódź.txt: Accès refusé\r\n"},
    };
    for (const auto& c : cases) {
        temp_dir box;
        write_file(box.path / "codes.txt", code);
        write_file(box.path / c.file, code);
        immutable_file held(box.path / c.file);
        if (!held.why_not.empty()) GTEST_SKIP() << held.why_not;
        run_result r = run_redirected(
            CODE2OPTION_BINARY " --env ",
            "cd " + quote(box.path.string()) + " && LOCPATH=" + quote(locales.string()) +
                " LC_ALL=fr_FR.UTF-8 wine " + quote(CODE2OPTION_WINDOWS_EXE),
            c.arguments, "");
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(read_file(box.path / c.file), code) << c.what;
        EXPECT_EQ(list_names(box.path), (std::set<std::string>{"codes.txt", c.file})) << c.what;
    }
}

}  // namespace
