// Windows names under wine: names outside the ANSI code page, names typed
// at a console, long paths, dropped files, and Ctrl-C at a console. Runs
// code2option.exe through the wine wrapper with LC_ALL=C.UTF-8, as a user
// does, each case in a fresh temporary directory.
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string processing = "// Processing... \r\n";
const std::string r18 = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
const std::string code = "1 2 3 4 5 6 7 8\r\n";
// The caller's own wine prefix, as run_under_wine.sh names it, and wine's
// temporary directory in it (the profile folder is named after the user).
const std::string wine_prefix = WINE_PREFIX_BASE "-"s + std::to_string(getuid());
const fs::path windows_temp = fs::path(wine_prefix) / "drive_c/users" /
                              (getpwuid(getuid()) != nullptr ? getpwuid(getuid())->pw_name : "") /
                              "Temp";

std::string summary(int count) { return std::to_string(count) + " bouwkamp files \r\n"; }

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? "'\\''"s : std::string(1, c);
    return quoted + "'";
}

// The Windows name of a path on the Unix side: wine's drive Z: is "/".
std::string windows_path(const fs::path& path) {
    std::string name = "Z:" + path.string();
    for (char& c : name)
        if (c == '/') c = '\\';
    return name;
}

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs code2option.exe in `dir` with `arguments`, `input` piped in.
run_result run_piped(const fs::path& dir, const std::vector<std::string>& arguments,
                     const std::string& input) {
    temp_dir io;
    write_file(io.path / "stdin", input);
    std::string command = "cd " + quote(dir.string()) + " && LC_ALL=C.UTF-8 " CODE2OPTION_BINARY;
    for (const std::string& argument : arguments) command += " " + quote(argument);
    command += " <" + quote((io.path / "stdin").string()) + " >" +
               quote((io.path / "stdout").string()) + " 2>" + quote((io.path / "stderr").string());
    int raw = std::system(("sh -c " + quote(command)).c_str());
    run_result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(io.path / "stdout");
    result.err = read_file(io.path / "stderr");
    return result;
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
};

// Runs code2option.exe at a pseudo-terminal, so that wine gives it a real
// console. Returns what the console showed (escape sequences and all).
run_result run_at_console(const fs::path& dir, const std::vector<std::string>& arguments,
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
    run_result result;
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
        if (to_interrupt && !signalled &&
            (action.interrupt_when
                 ? action.interrupt_when()
                 : processing_seen != start && std::chrono::steady_clock::now() - processing_seen >=
                                                   milliseconds(action.interrupt_after_ms))) {
            if (kill(child, action.signal) == 0) signalled = std::chrono::steady_clock::now();
        }
    }
    // The console closes a moment before the process has ended.
    int raw = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 100 && (ended = waitpid(child, &raw, WNOHANG)) == 0; ++wait)
        std::this_thread::sleep_for(milliseconds(100));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &raw, 0);
        result.err = "did not end: killed";
    }
    close(terminal);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::set<std::string> leftovers_in_windows_temp() {
    std::set<std::string> names;
    if (!fs::exists(windows_temp)) return names;
    for (const std::string& name : list_names(windows_temp))
        if (name.starts_with("code2option.")) names.insert(name);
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
        run_result r = run_at_console(box.path, {}, {c.typed});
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

// Large enough that the record pass and the copy in place take a while
// under wine, so that an interruption can fall inside them; and what the
// tool makes of it.
struct large_codes {
    std::string codes;
    std::string records;
    large_codes() {
        for (int k = 0; k < 4000000; ++k) codes += std::to_string(k) + " 2 3 4 5 6 7 8\r\n";
        temp_dir reference;
        write_file(reference.path / "codes.txt", codes);
        if (run_piped(reference.path, {"codes.txt"}, "").status == 0)
            records = read_file(reference.path / "codes.txt");
    }
};

const large_codes& large() {
    static const large_codes made;
    return made;
}

// A sandbox with the large code file, and another hard link to it where
// the file is to be overwritten in place.
struct interrupted_run {
    temp_dir box;
    std::set<std::string> names{"codes.txt"};
    bool in_place;
    explicit interrupted_run(bool in_place) : in_place(in_place) {
        write_file(box.path / "codes.txt", large().codes);
        if (in_place) {
            fs::create_hard_link(box.path / "codes.txt", box.path / "link.txt");
            names.insert("link.txt");
        }
    }
    // The file whole, old or new, and nothing left beside it or in the
    // temporary directory. Returns the file's content.
    std::string expect_whole(const std::string& what) const {
        std::string now = read_file(box.path / "codes.txt");
        EXPECT_TRUE(now == large().codes || now == large().records) << what << ": the file is torn";
        // Compared whole, not shown: the files are large.
        if (in_place) {
            EXPECT_TRUE(read_file(box.path / "link.txt") == now) << what;
        }
        EXPECT_EQ(once_settled([this] { return list_names(box.path); }, names), names) << what;
        EXPECT_EQ(once_settled(leftovers_in_windows_temp, {}), std::set<std::string>{}) << what;
        return now;
    }
};

const char* method_name(bool in_place) { return in_place ? "in place" : "by rename"; }

// Ctrl-C as the pass ends, and in the commit or after it. Just as the pass
// ends, wine at times never ends the process once the handler has done its
// work (the file whole, nothing left): its last thread waits for a lock
// inside wine's own NtTerminateProcess, with or without the writing thread.
// Such a run is killed, checked like any other, and tried again; a Ctrl-C
// that never lets the process end fails all three tries.
TEST(console, ctrl_c_leaves_the_file_whole_and_nothing_behind) {
    ASSERT_NE(large().records, "") << "the large file did not convert";
    for (bool in_place : {false, true}) {
        int kept = 0;
        for (int delay_ms : {0, 200, 500, 900, 1400, 2000}) {
            std::string what = std::string(method_name(in_place)) + ", Ctrl-C " +
                               std::to_string(delay_ms) + " ms after Processing";
            run_result r;
            for (int attempt = 1; attempt <= 3; ++attempt) {
                interrupted_run run(in_place);
                r = run_at_console(run.box.path, {"codes.txt"}, {"", delay_ms});
                bool unconverted = run.expect_whole(what) == large().codes;
                if (r.err.empty()) {
                    kept += unconverted;
                    break;
                }
                std::printf("%s: the process did not end (try %d)\n", what.c_str(), attempt);
            }
            EXPECT_EQ(r.err, "") << what;
        }
        // Else Ctrl-C never fell inside a run, and the cases above showed
        // nothing.
        EXPECT_GT(kept, 0) << method_name(in_place);
        std::printf("%s: Ctrl-C left %d of 6 runs unconverted\n", method_name(in_place), kept);
    }
}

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
    fs::path file = run.box.path / "codes.txt";
    console_action action{"", 0, SIGINT, [&file] { return copy_in_place_has_begun(file); }};
    run_result r = run_at_console(run.box.path, {"codes.txt"}, action);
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
                        if (entry.path().filename().string().starts_with(".codes") &&
                            entry.file_size(error) > large().records.size() / 2)
                            half_written = true;
                    return half_written;
                }};
            run_result r = run_at_console(run.box.path, {"codes.txt"}, action);
            std::string what = std::string(method_name(in_place)) + ", " + strsignal(signal);
            ASSERT_TRUE(half_written) << what << ": the run ended before it was interrupted";
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out.find("Processing"), std::string::npos) << what << ": the pass ended";
            EXPECT_TRUE(run.expect_whole(what) == large().codes) << what;
        }
}

// ---- ReplaceFileW's failures -------------------------------------------------

// The wine server of the tests' prefix: it makes the renames of every
// process in the prefix. 0 when none runs.
pid_t find_wine_server() {
    const std::string wanted = "WINEPREFIX=" + wine_prefix;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string comm = read_file(entry.path() / "comm");
        if (!comm.starts_with("wineserver")) continue;
        std::string environment = read_file(entry.path() / "environ");
        for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
            if (environment.compare(at, wanted.size() + 1, wanted + '\0') == 0)
                return static_cast<pid_t>(std::stol(entry.path().filename().string()));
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

}  // namespace
