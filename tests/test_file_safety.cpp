// File safety, end to end: the built binary meets injected faults (strace
// makes the Nth call of a kind fail or wait), full file systems, signals in
// the middle of a run and a second run on the same file. After each, the
// code file is compared byte for byte with what it held, and its directory
// and the temporary directory (TMPDIR, fresh for every test) are listed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end_support.h"

namespace {

// The faults are injected with strace and the cases need POSIX signals,
// owners and mounts: the Windows build under wine skips them all.
#ifdef CODE2OPTION_UNDER_WINE
#define skip_without_posix() \
    GTEST_SKIP() << "strace, POSIX signals, owners and mounts are Linux-only"
#else
#define skip_without_posix() static_cast<void>(0)
#endif

#define skip_without_strace()                          \
    if (std::system("strace -V >/dev/null 2>&1") != 0) \
    GTEST_SKIP() << "strace is not installed: the faults of this test are injected with it"

const std::string nobody_cannot_switch = "the caller cannot switch to uid 65534 (setpriv)";

bool can_switch_to_nobody() {
    return std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

const std::string no_write_back = "could not write file codes.txt\r\n";

// strace, with the tracee's leak check off: LeakSanitizer cannot work under
// ptrace, and the sanitizer build would fail every traced run on it.
const std::string strace_command = "strace -E ASAN_OPTIONS=detect_leaks=0 ";

// How long a held call waits, in microseconds: long enough for the test to
// act on the held run even on a loaded machine.
const std::string hold_run = "5000000";

fs::path temp_dir_of(const sandbox& box) { return box.root.path / "tmp"; }

// The directory TMPDIR names for the run: open to every user, as /tmp is.
void make_temp_dir(const sandbox& box) {
    fs::create_directory(temp_dir_of(box));
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 01777), 0);
}

// Numbered codes of at least `size` bytes, from `first` on, and what they
// convert to.
struct numbered_codes {
    std::string codes;
    std::string records;
    int count = 0;
};

numbered_codes make_numbered_codes(std::size_t size, int first = 0) {
    numbered_codes made;
    for (; made.codes.size() < size; ++made.count) {
        std::string n = std::to_string(first + made.count);
        made.codes += n + " 2 3 4 5 6 7 " + n + "\r\n";
        made.records += n + " 2 346 7 " + n + " 5 6: 7 x " + n + " </option>\r\n";
    }
    return made;
}

// The shell line of one run in `work`: `setup`, then the binary started by
// `launcher` with TMPDIR set; the shell execs it, so that its process id is
// the launcher's. Standard output and error go to files named after `tag`.
// Shell words: into the work directory, then the run's TMPDIR.
std::string into_work(const sandbox& box) { return "cd " + quote(box.work.string()) + " && "; }
std::string with_temp_dir(const sandbox& box) {
    return "env TMPDIR=" + quote(temp_dir_of(box).string()) + " ";
}

// Runs a shell command line that leaves what it saw in files.
int run_shell_line(const std::string& command) {
    return std::system(("sh -c " + quote(command)).c_str());
}

std::string command_of(const sandbox& box, const std::string& launcher,
                       const std::vector<std::string>& arguments, const std::string& tag = "",
                       const std::string& setup = "") {
    std::string command = into_work(box) + "ulimit -c 0; " + setup + " exec " + with_temp_dir(box) +
                          launcher + " ../code2option";
    for (const std::string& argument : arguments) command.append(" ").append(quote(argument));
    return command.append(" </dev/null >../")
        .append(tag)
        .append("stdout 2>../")
        .append(tag)
        .append("stderr");
}

pid_t start_shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// The shell's status as a shell reports it: 128+N when signal N ended it.
run_result wait_for_run(const sandbox& box, pid_t pid, const std::string& tag = "") {
    int raw = 0;
    run_result result;
    if (waitpid(pid, &raw, 0) == pid)
        result.status = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                        : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                           : -1;
    result.out = read_file(box.root.path / (tag + "stdout"));
    result.err = read_file(box.root.path / (tag + "stderr"));
    return result;
}

run_result run_now(const sandbox& box, const std::string& launcher,
                   const std::vector<std::string>& arguments, const std::string& setup = "") {
    return wait_for_run(box, start_shell(command_of(box, launcher, arguments, "", setup)));
}

// strace, quiet, its trace in ../trace, `calls` traced and `fault` injected
// into them; `path`, when given, limits both to calls on that file. Only
// the run's main thread is traced, unless `every_thread`.
std::string strace_injecting(const std::string& calls, const std::string& fault,
                             const fs::path& path = {}, bool every_thread = false) {
    std::string launcher = strace_command + (every_thread ? "-f " : "") + "-qq -o ../trace ";
    if (!path.empty()) launcher += "-P " + quote(path.string()) + " ";
    return launcher + "-e trace=" + calls + " -e inject=" + calls + ":" + fault + " ";
}

bool fault_was_injected(const sandbox& box) {
    const std::string trace = read_file(box.root.path / "trace");
    return trace.find("(INJECTED)") != std::string::npos ||
           trace.find("(DELAYED)") != std::string::npos;
}

// The binary started by `parent` (strace's tracee, not one of the children
// strace starts to probe the kernel), or -1 after 10 s.
pid_t find_child_of(pid_t parent) {
    for (int tries = 0; tries < 1000; ++tries) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = read_file(entry.path() / "stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            if (fields >> state >> ppid && ppid == parent &&
                stat.find("(code2option)") != std::string::npos)
                return std::stoi(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

char state_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// True once `pid` has sat in a tracing stop for 100 ms in a row (strace
// holding the call it delays) and standard output holds `seen`.
bool wait_until_held(const sandbox& box, pid_t pid, const std::string& seen) {
    int stopped = 0;
    for (int tries = 0; tries < 1000 && stopped < 5; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool held = state_of(pid) == 't' &&
                    read_file(box.root.path / "stdout").find(seen) != std::string::npos;
        stopped = held ? stopped + 1 : 0;
    }
    return stopped == 5;
}

// The reason for a failure: one line on standard error ending in CR LF,
// beginning with the program's and the file's names.
void expect_reason(const std::string& err, const std::string& prefix) {
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << "standard error: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "standard error: " << err;
    EXPECT_TRUE(err.size() >= 2 && err.compare(err.size() - 2, 2, "\r\n") == 0)
        << "standard error: " << err;
}

// Nothing beside the code file (and `names`) in its directory, nothing in
// TMPDIR: no temporary file outlived the run.
void expect_nothing_left(const sandbox& box, const std::set<std::string>& names = {"codes.txt"}) {
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

// A refused write-back: the dialogue as today, a reason, exit 1, the file
// byte for byte as before, nothing new beside it nor in TMPDIR. A count of
// -1: the file changed while the pass read it, and the count is of what
// the pass saw.
void expect_refused(const sandbox& box, const run_result& r, const std::string& before, int count,
                    const std::set<std::string>& names = {"codes.txt"}) {
    const std::string head = processing + "codes.txt\r\n" + no_write_back;
    if (count >= 0) {
        EXPECT_EQ(r.out, head + summary(count));
    } else {
        EXPECT_TRUE(r.out.starts_with(head) && r.out.ends_with(" bouwkamp files \r\n")) << r.out;
    }
    expect_reason(r.err, "code2option: codes.txt: ");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == before) << "the code file changed";
    expect_nothing_left(box, names);
}

// A tmpfs of `options` mounted on the work directory for one test.
struct mounted_tmpfs {
    fs::path at;
    bool mounted = false;
    mounted_tmpfs(const fs::path& where, const std::string& options) : at(where) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    mounted_tmpfs(const mounted_tmpfs&) = delete;
    mounted_tmpfs& operator=(const mounted_tmpfs&) = delete;
    ~mounted_tmpfs() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// ---------------------------------------------------------------------------
// Read errors and a file that changes while the run holds it
// ---------------------------------------------------------------------------

const char* const read_calls = "read,pread64,readv,preadv";

TEST(read_fault, at_every_read_of_both_passes_leaves_the_file_as_it_was) {
    skip_without_posix();
    skip_without_strace();
    const numbered_codes made = make_numbered_codes(1 << 20);
    // How many reads of the code file both passes make, counted on a run
    // without a fault.
    int reads = 0;
    {
        sandbox probe;
        make_temp_dir(probe);
        write_file(probe.work / "codes.txt", made.codes);
        const std::string count_reads = strace_command + "-qq -o ../trace -P " +
                                        quote((probe.work / "codes.txt").string()) +
                                        " -e trace=" + read_calls + " ";
        ASSERT_EQ(run_now(probe, count_reads, {"codes.txt"}).status, 0);
        std::istringstream trace(read_file(probe.root.path / "trace"));
        for (std::string line; std::getline(trace, line);) reads += line.find("read") == 0;
    }
    ASSERT_GE(reads, 4) << "a 1 MiB file read in fewer than two calls a pass";
    for (int n = 1; n <= reads; ++n) {
        SCOPED_TRACE("the read that fails: " + std::to_string(n) + " of " + std::to_string(reads));
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", made.codes);
        const std::string fault = "error=EIO:when=" + std::to_string(n);
        run_result r = run_now(box, strace_injecting(read_calls, fault, box.work / "codes.txt"),
                               {"codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        EXPECT_EQ(r.out.rfind(processing + "codes.txt\r\n" + no_write_back, 0), 0u) << r.out;
        expect_reason(r.err, "code2option: codes.txt: ");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(box.work / "codes.txt") == made.codes) << "the code file changed";
        expect_nothing_left(box);
    }
}

// With -o, a code file whose read fails part-way gives none of its records,
// though several of its blocks were already written to the new output: the
// output is cut back to where the file before it ended, and the next file
// goes on from there. Two files fail, so that the second cut is made from
// the counts the first one left.
TEST(read_fault, code_files_that_fail_part_way_into_one_output_leave_no_records) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    const std::vector<std::string> names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    std::vector<std::string> codes;
    std::string records;  // of a.txt, c.txt and e.txt, the files read whole
    for (std::size_t k = 0; k < names.size(); ++k) {
        const numbered_codes made = make_numbered_codes(3 << 20, static_cast<int>(k) * 1000000);
        write_file(box.work / names[k], made.codes);
        codes.push_back(made.codes);
        if (k % 2 == 0) records += made.records;
    }
    // Only b.txt's and d.txt's reads are counted: the 12th of each fails,
    // some 2.75 MiB into the file.
    const std::string fail_b_and_d =
        strace_command + "-qq -o ../trace -P " + quote((box.work / "b.txt").string()) + " -P " +
        quote((box.work / "d.txt").string()) + " -e trace=" + read_calls +
        " -e inject=" + read_calls + ":error=EIO:when=12+12 ";
    std::vector<std::string> arguments{"-o", "list.html"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    run_result r = run_now(box, fail_b_and_d, arguments);
    const std::string trace = read_file(box.root.path / "trace");
    std::size_t injected = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos;
         at = trace.find("(INJECTED)", at + 1))
        ++injected;
    ASSERT_EQ(injected, 2u) << trace;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // One reason for each, in order, in the platform's words.
    const std::size_t second = r.err.find("\r\ncode2option: d.txt: ");
    ASSERT_NE(second, std::string::npos) << r.err;
    expect_reason(r.err.substr(0, second + 2), "code2option: b.txt: ");
    expect_reason(r.err.substr(second + 2), "code2option: d.txt: ");
    const std::string written = read_file(box.work / "list.html");
    EXPECT_TRUE(written == records) << "list.html holds " << written.size() << " bytes, not the "
                                    << records.size() << " of the files read whole";
    for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_TRUE(read_file(box.work / names[k]) == codes[k]) << names[k] << " changed";
    std::set<std::string> left(names.begin(), names.end());
    left.insert("list.html");
    expect_nothing_left(box, left);
}

// A change made to the code file by someone else while the run is held.
// strace holding a run for a while at one moment of it, as a launcher:
// in its pass over the code file (the second read of the file)...
std::string hold_in_the_pass(const sandbox& box) {
    return strace_injecting(read_calls, "delay_exit=" + hold_run + ":when=2",
                            box.work / "codes.txt");
}

// ...after the pass, before the commit (the dialogue's "// Processing... ")...
std::string hold_after_the_pass(const sandbox& box) {
    return strace_injecting("write", "delay_exit=" + hold_run + ":when=1",
                            box.root.path / "stdout");
}

// ...or on the rename path right after the rename, at the directory's sync.
std::string hold_after_the_rename(const sandbox& /*box*/) {
    return strace_injecting("fsync,fdatasync", "delay_exit=" + hold_run + ":when=2");
}

// What standard output holds while the run is held there.
std::string seen_when_held(bool held_in_the_pass) { return held_in_the_pass ? "" : processing; }

struct change_case {
    const char* what;
    std::string (*hold)(const sandbox& box);
    // Changes the code file; returns what it then holds.
    std::string (*change)(const sandbox& box, const std::string& codes);
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.what; }

std::string append_a_line(const sandbox& box, const std::string& codes) {
    std::ofstream(box.work / "codes.txt", std::ios::binary | std::ios::app)
        << "7 7 7 7 7 7 7 7\r\n";
    return codes + "7 7 7 7 7 7 7 7\r\n";
}

std::string truncate_to_a_few_lines(const sandbox& box, const std::string& codes) {
    const std::size_t cut = codes.find('\n', 1000) + 1;
    fs::resize_file(box.work / "codes.txt", cut);
    return codes.substr(0, cut);
}

// `mv other codes.txt`: the name now leads to another file.
std::string replace_by_another_file(const sandbox& box, const std::string&) {
    const std::string other = "9 9 9 9 9 9 9 9\r\nnot converted\r\n";
    write_file(box.root.path / "other", other);
    fs::rename(box.root.path / "other", box.work / "codes.txt");
    return other;
}

class change_table : public testing::TestWithParam<change_case> {};

TEST_P(change_table, leaves_the_changed_file_untouched) {
    skip_without_posix();
    skip_without_strace();
    const change_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    pid_t shell = start_shell(command_of(box, c.hold(box), {"codes.txt"}));
    pid_t tool = find_child_of(shell);
    ASSERT_TRUE(tool > 0 && wait_until_held(box, tool, seen_when_held(c.hold == hold_in_the_pass)))
        << "the run was not held: state " << state_of(tool) << ", output "
        << read_file(box.root.path / "stdout");
    const std::string changed = c.change(box, made.codes);
    run_result r = wait_for_run(box, shell);
    ASSERT_TRUE(fault_was_injected(box));
    expect_refused(box, r, changed, c.hold == hold_in_the_pass ? -1 : made.count);
}

INSTANTIATE_TEST_SUITE_P(
    during_and_after_the_pass, change_table,
    testing::Values(
        change_case{"appended after the pass", hold_after_the_pass, append_a_line},
        change_case{"appended in the pass", hold_in_the_pass, append_a_line},
        change_case{"truncated after the pass", hold_after_the_pass, truncate_to_a_few_lines},
        change_case{"truncated in the pass", hold_in_the_pass, truncate_to_a_few_lines},
        change_case{"replaced after the pass", hold_after_the_pass, replace_by_another_file},
        change_case{"replaced in the pass", hold_in_the_pass, replace_by_another_file}),
    [](const testing::TestParamInfo<change_case>& info) { return name_of_case(info.param.what); });

// ---------------------------------------------------------------------------
// Two runs at once
// ---------------------------------------------------------------------------

// A first run held at some moment while a second starts on the same file.
struct two_runs_case {
    const char* what;
    bool hard_linked;
    std::string (*hold)(const sandbox& box);
    bool renamed_when_held;  // the file already holds the first run's records
};

void PrintTo(const two_runs_case& c, std::ostream* os) { *os << c.what; }

class two_runs : public testing::TestWithParam<two_runs_case> {};

TEST_P(two_runs, the_second_touches_nothing_and_the_first_completes) {
    skip_without_posix();
    skip_without_strace();
    const two_runs_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    if (c.hard_linked) fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    pid_t first = start_shell(command_of(box, c.hold(box), {"codes.txt"}));
    pid_t tool = find_child_of(first);
    ASSERT_TRUE(tool > 0 && wait_until_held(box, tool, seen_when_held(c.hold == hold_in_the_pass)))
        << "the run was not held: state " << state_of(tool) << ", output "
        << read_file(box.root.path / "stdout");
    const std::string content_while_held = c.renamed_when_held ? made.records : made.codes;
    ASSERT_TRUE(read_file(box.work / "codes.txt") == content_while_held);
    const std::set<std::string> names_while_held = list_names(box.work);
    run_result second = wait_for_run(
        box, start_shell(command_of(box, "timeout 20", {"codes.txt"}, "second-")), "second-");
    EXPECT_EQ(second.out, "could not open file codes.txt\r\n" + summary(0));
    expect_reason(second.err, "code2option: codes.txt: ");
    EXPECT_NE(second.err.find("converted by another run"), std::string::npos) << second.err;
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == content_while_held)
        << "changed by the second run";
    EXPECT_EQ(list_names(box.work), names_while_held);

    run_result r = wait_for_run(box, first);
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(made.count));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == made.records) << "the first run's output";
    std::set<std::string> names{"codes.txt"};
    if (c.hard_linked) {
        EXPECT_TRUE(read_file(box.work / "other.txt") == made.records);
        names.insert("other.txt");
    }
    expect_nothing_left(box, names);
}

// The first run is held in its pass over the file, or on the rename path
// right after the rename, at the sync of the directory.
INSTANTIATE_TEST_SUITE_P(
    at_once, two_runs,
    testing::Values(two_runs_case{"renamed, held in the pass", false, hold_in_the_pass, false},
                    two_runs_case{"in place, held in the pass", true, hold_in_the_pass, false},
                    two_runs_case{"renamed, held just after the rename", false,
                                  hold_after_the_rename, true}),
    [](const testing::TestParamInfo<two_runs_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// Signals, the size limit and memory
// ---------------------------------------------------------------------------

struct signal_case {
    int signal;
    bool in_place;  // held in the overwrite of a hard-linked file, else in the pass
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << strsignal(c.signal) << (c.in_place ? " in the in-place overwrite" : " in the pass");
}

class signal_table : public testing::TestWithParam<signal_case> {};

TEST_P(signal_table, ends_the_run_by_the_signal_with_the_file_whole_and_nothing_left) {
    skip_without_posix();
    skip_without_strace();
    const signal_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    std::set<std::string> names{"codes.txt"};
    std::string hold = hold_in_the_pass(box);
    if (c.in_place) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        names.insert("other.txt");
        // The second write to the code file itself: part-way through.
        hold = strace_injecting("write,pwrite64,writev", "delay_exit=" + hold_run + ":when=2",
                                box.work / "codes.txt");
    }
    pid_t shell = start_shell(command_of(box, hold, {"codes.txt"}));
    pid_t tool = find_child_of(shell);
    ASSERT_TRUE(tool > 0 && wait_until_held(box, tool, c.in_place ? processing : ""))
        << "the run was not held: state " << state_of(tool) << ", output "
        << read_file(box.root.path / "stdout");
    ASSERT_EQ(kill(tool, c.signal), 0);
    run_result r = wait_for_run(box, shell);
    ASSERT_TRUE(fault_was_injected(box));
    EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
    const std::string after = read_file(box.work / "codes.txt");
    EXPECT_TRUE(after == made.codes || after == made.records)
        << "neither the old content nor the whole conversion: " << after.size() << " bytes";
    if (c.in_place) {
        EXPECT_TRUE(read_file(box.work / "other.txt") == after);
    }
    expect_nothing_left(box, names);
}

INSTANTIATE_TEST_SUITE_P(mid_run, signal_table,
                         testing::Values(signal_case{SIGINT, false}, signal_case{SIGTERM, false},
                                         signal_case{SIGHUP, false}, signal_case{SIGQUIT, false},
                                         signal_case{SIGPIPE, false}, signal_case{SIGINT, true},
                                         signal_case{SIGTERM, true}, signal_case{SIGHUP, true},
                                         signal_case{SIGQUIT, true}, signal_case{SIGPIPE, true}),
                         [](const testing::TestParamInfo<signal_case>& info) {
                             return name_of_case(sigabbrev_np(info.param.signal)) +
                                    (info.param.in_place ? "_in_place" : "_renamed");
                         });

TEST(closed_pipe, a_reader_that_stops_after_one_line_leaves_nothing_behind) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    // `code2option codes.txt | head -1`, the first line held until head has
    // gone, so that the next one meets a closed pipe.
    const std::string command =
        into_work(box) + "{ " + with_temp_dir(box) + strace_command +
        "-qq -o ../trace -e trace=write -e inject=write:delay_exit=1000000:when=1 "
        "../code2option codes.txt; echo $? >../status; } | head -1 >../stdout";
    ASSERT_EQ(run_shell_line(command), 0);
    EXPECT_EQ(read_file(box.root.path / "stdout"), processing);
    EXPECT_EQ(read_file(box.root.path / "status"), std::to_string(128 + SIGPIPE) + "\n");
    const std::string after = read_file(box.work / "codes.txt");
    EXPECT_TRUE(after == made.codes || after == made.records)
        << "neither the old content nor the whole conversion: " << after.size() << " bytes";
    expect_nothing_left(box);
}

TEST(size_limit, is_reported_like_a_full_disk_when_SIGXFSZ_is_at_its_default) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(300 * 1024);
    write_file(box.work / "codes.txt", made.codes);
    run_result r = run_now(box, "", {"codes.txt"}, "ulimit -f 400;");
    expect_refused(box, r, made.codes, made.count);
}

TEST(memory, running_out_on_a_huge_line_keeps_the_file_and_leaves_nothing) {
    skip_without_posix();
#ifdef CODE2OPTION_SANITIZED
    GTEST_SKIP() << "the sanitizer build reserves more address space than ulimit -v allows";
#endif
    sandbox box;
    make_temp_dir(box);
    const std::string codes = "1 2 3 4 5 6 7 8\r\n" + std::string(50 << 20, 'x') + "\r\n";
    write_file(box.work / "codes.txt", codes);
    run_result r = run_now(box, "", {"codes.txt"}, "ulimit -v 40000;");
    expect_reason(r.err, "code2option: ");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == codes) << "the code file changed";
    expect_nothing_left(box);
}

// A code file reached through a symbolic link on another file system: the
// backup beside the link cannot be a hard link of the old file, so it is a
// copy, with the file's owner and mode.
// The code file on a file system of its own, named in the work folder by
// a symlink: its backup there cannot be a second name of it.
struct code_file_elsewhere {
    mounted_tmpfs disk;
    fs::path real;
    code_file_elsewhere(const sandbox& box, const std::string& options, const std::string& codes)
        : disk(box.root.path / "elsewhere", options), real(disk.at / "real.txt") {
        if (!disk.mounted) return;
        write_file(real, codes);
        fs::create_symlink(real, box.work / "codes.txt");
    }
};

TEST(backup, across_file_systems_is_a_copy_and_the_file_is_converted) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    code_file_elsewhere file(box, "size=1m", three_codes);
    if (!file.disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    ASSERT_EQ(chmod(file.real.c_str(), 0640), 0);
    run_result r = run_now(box, "", {"-b", "codes.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file.real), three_records);
    EXPECT_EQ(read_file(box.work / "codes.txt~"), three_codes);
    struct stat st {};
    ASSERT_EQ(lstat((box.work / "codes.txt~").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expect_nothing_left(box, {"codes.txt", "codes.txt~"});
    EXPECT_EQ(list_names(file.disk.at), std::set<std::string>{"real.txt"});
}

// The same code file across file systems, its folder too small for the
// backup's copy: the run fails and the older backup stays as it was.
TEST(backup, a_copy_that_does_not_fit_keeps_the_older_backup) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    mounted_tmpfs small(box.work, "size=1m");
    const numbered_codes made = make_numbered_codes(1536 * 1024);
    code_file_elsewhere file(box, "size=8m", made.codes);
    if (!file.disk.mounted || !small.mounted)
        GTEST_SKIP() << "the caller may not mount a small tmpfs";
    write_file(box.work / "codes.txt~", "the older backup\n");
    run_result r = run_now(box, "", {"-b", "codes.txt"});
    EXPECT_EQ(r.status, 1);
    expect_reason(r.err, "code2option: codes.txt: cannot keep the old content in codes.txt~: ");
    EXPECT_TRUE(read_file(file.real) == made.codes);
    EXPECT_TRUE(read_file(box.work / "codes.txt~") == "the older backup\n")
        << "the older backup was removed";
    expect_nothing_left(box, {"codes.txt", "codes.txt~"});
    EXPECT_EQ(list_names(file.disk.at), std::set<std::string>{"real.txt"});
}

// A file rewritten in place (it has a second name) on a file system with
// room for its backup's copy but not for its growth: the run fails, and
// an older backup must still hold what it held, with no copy left behind.
TEST(backup, in_place_without_room_for_the_growth_keeps_the_older_backup) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    mounted_tmpfs disk(box.work, "size=1M");
    if (!disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    // The file, its temporary file (1.9 times) and the copy take 3.9 times
    // 240 KB; the growth would need 0.9 times more.
    const numbered_codes made = make_numbered_codes(240 * 1024);
    write_file(box.work / "codes.txt", made.codes);
    write_file(box.work / "codes.txt~", "the older backup\n");
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    run_result r = run_now(box, "", {"--backup", "codes.txt"});
    expect_refused(box, r, made.codes, made.count, {"codes.txt", "codes.txt~", "other.txt"});
    EXPECT_TRUE(read_file(box.work / "codes.txt~") == "the older backup\n")
        << "the older backup was replaced";
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written
// ---------------------------------------------------------------------------

// A field longer than the output buffer (a few MiB at most) goes out in
// one write of its own, on the run's main thread: its failure must be seen
// like any other.
TEST(write_fault, a_single_large_write_that_fails_is_reported) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    const std::string codes = std::string(16 << 20, 'x') + " 2 3 4 5 6 7 8\r\n";
    write_file(box.work / "codes.txt", codes);
    // The pass comes before the dialogue's lines: write 1 is the record.
    run_result r = run_now(box, strace_injecting("write", "error=ENOSPC:when=1"), {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    expect_refused(box, r, codes, 1);
}

// The file's blocks are written by a thread of their own, which strace
// follows with -f: a block that fails there must stop the commit as a
// write of the run's own thread does, wherever it falls in the pass.
TEST(write_fault, a_block_written_behind_the_pass_that_fails_is_reported) {
    skip_without_posix();
    skip_without_strace();
    // Some 20 blocks of records. strace counts each thread's calls on their
    // own, and the dialogue's thread makes fewer than 8 writes.
    const numbered_codes made = make_numbered_codes(16 << 20);
    for (const char* fault : {"error=EIO:when=8", "error=ENOSPC:when=15", "error=EIO:when=8+"}) {
        SCOPED_TRACE(fault);
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", made.codes);
        run_result r = run_now(box, strace_injecting("write", fault, {}, true), {"codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        expect_refused(box, r, made.codes, made.count);
    }
}

// Where no second thread can be started (a process limit reached: strace
// refuses the call that makes one), the run writes its blocks itself: the
// file is converted as ever, and a block that fails still stops the commit.
TEST(write_fault, without_a_writing_thread_every_block_is_written_and_a_failure_seen) {
    skip_without_posix();
    skip_without_strace();
    const numbered_codes made = make_numbered_codes(16 << 20);
    for (const bool fifth_block_fails : {false, true}) {
        SCOPED_TRACE(fifth_block_fails ? "the fifth block fails" : "no block fails");
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", made.codes);
        // The blocks are the run's first writes: the dialogue comes after the pass.
        const std::string no_thread =
            strace_command +
            "-qq -o ../trace -e trace=clone,clone3,write -e inject=clone,clone3:error=EAGAIN " +
            (fifth_block_fails ? "-e inject=write:error=ENOSPC:when=5 " : "");
        run_result r = run_now(box, no_thread, {"codes.txt"});
        const std::string trace = read_file(box.root.path / "trace");
        ASSERT_NE(trace.find("EAGAIN (Resource temporarily unavailable) (INJECTED)"),
                  std::string::npos)
            << "no thread was refused: " << trace;
        if (fifth_block_fails) {
            ASSERT_NE(trace.find("ENOSPC"), std::string::npos) << trace;
            expect_refused(box, r, made.codes, made.count);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(made.count));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(box.work / "codes.txt") == made.records)
            << "the code file is not its whole conversion";
        expect_nothing_left(box);
    }
}

TEST(standard_output, a_failure_after_the_conversion_is_reported_and_the_file_converted) {
    skip_without_posix();
    for (const std::string redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE("standard output " + redirect);
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", three_codes);
        const std::string command = into_work(box) + with_temp_dir(box) +
                                    "../code2option codes.txt </dev/null 2>../stderr " + redirect +
                                    "; echo $? >../status";
        ASSERT_EQ(run_shell_line(command), 0);
        expect_reason(read_file(box.root.path / "stderr"), "code2option: ");
        EXPECT_EQ(read_file(box.root.path / "status"), "1\n");
        EXPECT_EQ(read_file(box.work / "codes.txt"), three_records);
        expect_nothing_left(box);
    }
}

// With standard input and output closed, the files a run opens take their
// numbers: the dialogue must still never reach the code file. A read error
// makes the run discard, so the file must come out exactly as it was.
TEST(standard_output, closed_with_standard_input_never_writes_into_the_code_file) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    const std::string command =
        into_work(box) + with_temp_dir(box) + strace_command +
        "-qq -o ../trace -P codes.txt -e trace=read -e inject=read:error=EIO:when=2 "
        "../code2option "
        "codes.txt <&- >&- 2>../stderr; echo $? >../status";
    ASSERT_EQ(run_shell_line(command), 0);
    ASSERT_TRUE(fault_was_injected(box));
    EXPECT_EQ(read_file(box.root.path / "status"), "1\n");
    EXPECT_TRUE(read_file(box.work / "codes.txt") == made.codes) << "the code file changed";
    expect_nothing_left(box);
}

TEST(standard_output, help_and_version_on_a_full_device_are_reported) {
    skip_without_posix();
    for (const std::string option : {"--help", "--version"}) {
        sandbox box;
        const std::string command = into_work(box) + "../code2option " + option +
                                    " >/dev/full 2>../stderr; echo $? >../status";
        ASSERT_EQ(run_shell_line(command), 0);
        expect_reason(read_file(box.root.path / "stderr"), "code2option: ");
        EXPECT_EQ(read_file(box.root.path / "status"), "1\n") << option;
    }
}

// ---------------------------------------------------------------------------
// The in-place path: a file that a rename would cut from what it has
// ---------------------------------------------------------------------------

enum class in_place_reason { hard_link, extended_attribute, read_only_directory, no_free_inode };

// Makes the written code file one that must be rewritten in place; returns
// the launcher the run needs, or a reason to skip.
struct in_place_setup {
    std::string launcher;
    std::string skip;
};

in_place_setup make_in_place(const sandbox& box, in_place_reason reason) {
    const fs::path file = box.work / "codes.txt";
    switch (reason) {
        case in_place_reason::hard_link:
            fs::create_hard_link(file, box.work / "other.txt");
            return {};
        case in_place_reason::extended_attribute:
            if (setxattr(file.c_str(), "user.note", "kept", 4, 0) != 0)
                return {"", "this file system takes no user extended attributes"};
            return {};
        case in_place_reason::read_only_directory:
            if (!can_switch_to_nobody()) return {"", nobody_cannot_switch};
            box.give_to_ordinary_user();
            if (chmod(box.work.c_str(), 0555) != 0) return {"", "cannot make work read-only"};
            return {nobody, ""};
        case in_place_reason::no_free_inode:
            return {};
    }
    return {};
}

std::set<std::string> names_for(in_place_reason reason) {
    if (reason == in_place_reason::hard_link) return {"codes.txt", "other.txt"};
    return {"codes.txt"};
}

struct full_disk_case {
    const char* what;
    in_place_reason reason;  // or none: the rename path
    bool renamed;
    std::size_t code_size;  // on a 1 MiB file system
    const char* options;
};

void PrintTo(const full_disk_case& c, std::ostream* os) { *os << c.what; }

class full_disk : public testing::TestWithParam<full_disk_case> {};

TEST_P(full_disk, leaves_the_file_whole_and_unchanged) {
    skip_without_posix();
    const full_disk_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    mounted_tmpfs disk(box.work, c.options);
    if (!disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    const numbered_codes made = make_numbered_codes(c.code_size);
    write_file(box.work / "codes.txt", made.codes);
    in_place_setup setup;
    if (!c.renamed) setup = make_in_place(box, c.reason);
    if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
    run_result r = run_now(box, setup.launcher, {"codes.txt"});
    expect_refused(box, r, made.codes, made.count,
                   c.renamed ? std::set<std::string>{"codes.txt"} : names_for(c.reason));
    if (!c.renamed && c.reason == in_place_reason::hard_link) {
        EXPECT_TRUE(read_file(box.work / "other.txt") == made.codes);
    }
}

// Records are about 1.9 times their codes. Beside the code file go the
// temporary files of the rename path, of a hard link and of an extended
// attribute: 300 KB of codes leave room for the temporary file but not for
// the growth. The others write their temporary file to TMPDIR.
INSTANTIATE_TEST_SUITE_P(
    on_a_1_MiB_tmpfs, full_disk,
    testing::Values(
        full_disk_case{"renamed", in_place_reason::hard_link, true, 400 * 1024, "size=1M"},
        full_disk_case{"hard link", in_place_reason::hard_link, false, 300 * 1024, "size=1M"},
        full_disk_case{"extended attribute", in_place_reason::extended_attribute, false, 300 * 1024,
                       "size=1M"},
        full_disk_case{"read only directory", in_place_reason::read_only_directory, false,
                       600 * 1024, "size=1M,mode=0755"},
        full_disk_case{"no free inode", in_place_reason::no_free_inode, false, 600 * 1024,
                       "size=1M,nr_inodes=2"}),
    [](const testing::TestParamInfo<full_disk_case>& info) {
        return name_of_case(info.param.what);
    });

class in_place : public testing::TestWithParam<in_place_reason> {};

TEST_P(in_place, a_shorter_conversion_cuts_the_tail) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    // Blank lines give no record: the output is far shorter than the codes.
    const std::string codes = "1 2 3 4 5 6 7 8\r\n" + std::string(4000, '\n');
    const std::string r18 = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
    write_file(box.work / "codes.txt", codes);
    const in_place_setup setup = make_in_place(box, GetParam());
    if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
    run_result r = run_now(box, setup.launcher, {"codes.txt"});
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), r18);
    if (GetParam() == in_place_reason::hard_link) {
        EXPECT_EQ(read_file(box.work / "other.txt"), r18);
    }
    EXPECT_EQ(list_names(box.work), names_for(GetParam()));
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

std::string name_of_reason(const testing::TestParamInfo<in_place_reason>& info) {
    const char* const names[] = {"hard_link", "extended_attribute", "read_only_directory",
                                 "no_free_inode"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(for_each_reason, in_place,
                         testing::Values(in_place_reason::hard_link,
                                         in_place_reason::extended_attribute,
                                         in_place_reason::read_only_directory),
                         name_of_reason);

// Whether standard error names a file, other than the code file, that holds
// `content`: a word of it read as a path, absolute or from the work directory.
bool names_a_file_holding(const sandbox& box, const std::string& err, const std::string& content) {
    std::string words = err;
    std::replace_if(
        words.begin(), words.end(),
        [](char c) { return std::string("'\"()`").find(c) != std::string::npos; }, ' ');
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        while (!word.empty() && std::string(".,;:").find(word.back()) != std::string::npos)
            word.pop_back();
        fs::path path = word;
        if (path.is_relative()) path = box.work / path;
        std::error_code ignored;
        if (word.empty() || !fs::is_regular_file(path, ignored) ||
            fs::equivalent(path, box.work / "codes.txt", ignored))
            continue;
        if (read_file(path) == content) return true;
    }
    return false;
}

TEST(in_place_overwrite, an_io_error_part_way_names_the_file_that_holds_the_conversion) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    write_file(box.work / "codes.txt", made.codes);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    const std::string fail_second_write =
        strace_injecting("write,pwrite64,writev,pwritev,copy_file_range,sendfile",
                         "error=EIO:when=2", box.work / "codes.txt");
    run_result r = run_now(box, fail_second_write, {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box)) << "no second write to the code file to fail";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("code2option: codes.txt: ", 0), 0u) << r.err;
    EXPECT_TRUE(names_a_file_holding(box, r.err, made.records))
        << "standard error names no file with the complete conversion: " << r.err;
}

// ---------------------------------------------------------------------------
// The rename path
// ---------------------------------------------------------------------------

struct rename_fault_case {
    const char* what;
    const char* calls;
    const char* fault;
};

void PrintTo(const rename_fault_case& c, std::ostream* os) { *os << c.what; }

class rename_fault : public testing::TestWithParam<rename_fault_case> {};

TEST_P(rename_fault, is_a_failure_that_leaves_the_file_untouched) {
    skip_without_posix();
    skip_without_strace();
    const rename_fault_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    // Owned by another user, so that the new file's owner must be set.
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(stat((box.work / "codes.txt").c_str(), &before), 0);
    run_result r = run_now(box, strace_injecting(c.calls, c.fault), {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    expect_refused(box, r, three_codes, 3);
    struct stat after {};
    ASSERT_EQ(stat((box.work / "codes.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
}

INSTANTIATE_TEST_SUITE_P(
    injected, rename_fault,
    testing::Values(rename_fault_case{"failed sync", "fsync,fdatasync", "error=EIO:when=1"},
                    rename_fault_case{"failed rename", "rename,renameat,renameat2", "error=EIO"},
                    rename_fault_case{"refused change of owner", "fchown,fchownat", "error=EPERM"}),
    [](const testing::TestParamInfo<rename_fault_case>& info) {
        return name_of_case(info.param.what);
    });

// The path inside <...> that strace -y prints for a descriptor.
std::string path_in_brackets(const std::string& line) {
    std::size_t open = line.find('<');
    std::size_t close = line.find('>', open);
    return open == std::string::npos || close == std::string::npos
               ? ""
               : line.substr(open + 1, close - open - 1);
}

TEST(rename_path, syncs_the_new_file_then_renames_then_syncs_the_directory) {
    skip_without_posix();
    skip_without_strace();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    run_result r = run_now(box,
                           strace_command +
                               "-qq -f -y -o ../trace "
                               "-e trace=fsync,fdatasync,rename,renameat,renameat2 ",
                           {"codes.txt"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(read_file(box.work / "codes.txt"), three_records);
    const std::string work = fs::canonical(box.work).string();
    // The steps in the order they ran: the file each sync or rename is about.
    std::vector<std::string> steps;
    std::istringstream trace(read_file(box.root.path / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::size_t rename_at = line.find("rename");
        if (rename_at != std::string::npos &&
            line.find(work + ">, \"codes.txt\")") != std::string::npos)
            steps.push_back("rename to codes.txt");
        else if (line.find("sync(") != std::string::npos)
            steps.push_back(path_in_brackets(line) == work ? "sync the directory"
                            : path_in_brackets(line).rfind(work + "/", 0) == 0 &&
                                    path_in_brackets(line) != work + "/codes.txt"
                                ? "sync the new file"
                                : "sync " + path_in_brackets(line));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"sync the new file", "rename to codes.txt",
                                               "sync the directory"}))
        << read_file(box.root.path / "trace");
}

// ---------------------------------------------------------------------------
// Owners and permissions
// ---------------------------------------------------------------------------

TEST(owner, root_keeps_the_set_id_bits_and_the_owner_of_another_users_file) {
    skip_without_posix();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    // The owner first: a change of owner clears the set-id bits.
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 06755), 0);
    run_result r = run_now(box, "", {"codes.txt"});
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(3));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_records);
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 06755u);
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, gid_t{65534}));
    expect_nothing_left(box);
}

TEST(owner, a_read_only_directory_and_an_unwritable_TMPDIR_refuse_and_change_nothing) {
    skip_without_posix();
    if (!can_switch_to_nobody()) GTEST_SKIP() << nobody_cannot_switch;
    sandbox box;
    make_temp_dir(box);
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 0755), 0);  // root's: closed to the user
    write_file(box.work / "codes.txt", three_codes);
    box.give_to_ordinary_user();
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    expect_refused(box, run_now(box, nobody, {"codes.txt"}), three_codes, 3);
}

}  // namespace
