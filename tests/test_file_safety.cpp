// File safety, end to end: the built binary meets injected faults (strace
// makes the Nth call of a kind fail or wait), full file systems, signals in
// the middle of a run and a second run on the same file. After each, the
// code file is compared byte for byte with what it held, and its directory
// and the temporary directory (TMPDIR, fresh for every test) are listed.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_safety_support.h"

namespace {

// Why strace cannot inject a test's faults here, or nullptr.
const char* why_no_strace() {
    static const bool installed = std::system("strace -V >/dev/null 2>&1") == 0;
    return installed ? nullptr
                     : "strace is not installed: the faults of this test are injected with it";
}

// The fixture of the tests whose faults strace injects or whose calls it
// records: each skips, with the reason, where strace is missing.
template <typename base>
class needing_strace : public base {
protected:
    void SetUp() override {
        if (const char* why_not = why_no_strace(); why_not != nullptr) GTEST_SKIP() << why_not;
    }
};
using traced = needing_strace<testing::Test>;
template <typename param>
using traced_table = needing_strace<testing::TestWithParam<param>>;

const char* const read_calls = "read,pread64,readv,preadv";

// How long a held call waits, in microseconds: an hour, longer than any
// test. The test lets go of it as soon as it is done with the held run
// (finish kills strace, and the run, let go, goes on), never on a clock.
const std::string until_let_go = "3600000000";

// Shell words: into the work directory, then the run's TMPDIR.
std::string into_work(const sandbox& box) { return "cd " + quote(box.work.string()) + " && "; }
std::string with_temp_dir(const sandbox& box) {
    return "env TMPDIR=" + quote(temp_dir_of(box).string()) + " ";
}

// Runs a shell command line that leaves what it saw in files.
int run_shell_line(const std::string& command) {
    return std::system(("sh -c " + quote(command)).c_str());
}

// The shell line of one run in `work`: `setup`, then the binary started by
// `launcher` with TMPDIR set; the shell execs it, so that its process id is
// the launcher's. Standard input is `input` (a path from `work`); standard
// output and error go to files named after `tag`.
std::string command_of(const sandbox& box, const std::string& launcher,
                       const std::vector<std::string>& arguments, const std::string& tag = "",
                       const std::string& setup = "", const std::string& input = "/dev/null") {
    std::string command = into_work(box) + "ulimit -c 0; " + setup + " exec " + with_temp_dir(box) +
                          launcher + " ../code2option";
    for (const std::string& argument : arguments) command.append(" ").append(quote(argument));
    return command.append(" <" + input + " >../")
        .append(tag)
        .append("stdout 2>../")
        .append(tag)
        .append("stderr");
}

// The shell becomes the launcher (strace, say), which dies with the test:
// a run held until let go never outlives a test that ended first.
pid_t start_shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// A child's status as a shell reports it: 128+N when signal N ended it;
// -1 where it is not the test's child (any more).
int wait_for_status(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

run_result wait_for_run(const sandbox& box, pid_t pid, const std::string& tag = "") {
    run_result result;
    result.status = wait_for_status(pid);
    result.out = read_file(box.root.path / (tag + "stdout"));
    result.err = read_file(box.root.path / (tag + "stderr"));
    return result;
}

run_result run_now(const sandbox& box, const std::string& launcher,
                   const std::vector<std::string>& arguments, const std::string& setup = "") {
    return wait_for_run(box, start_shell(command_of(box, launcher, arguments, "", setup)));
}

// The same run with `input` on standard input, as the dialogue takes a name.
run_result run_with_input(const sandbox& box, const std::string& launcher,
                          const std::vector<std::string>& arguments, const std::string& input) {
    write_file(box.root.path / "stdin", input);
    return wait_for_run(box, start_shell(command_of(box, launcher, arguments, "", "", "../stdin")));
}

bool fault_was_injected(const sandbox& box) {
    const std::string trace = read_file(box.root.path / "trace");
    return trace.find("(INJECTED)") != std::string::npos ||
           trace.find("(DELAYED)") != std::string::npos;
}

// The lines of the trace that strace marked, injected or delayed.
std::string marked_calls(const sandbox& box) {
    std::istringstream trace(read_file(box.root.path / "trace"));
    std::string marked;
    for (std::string line; std::getline(trace, line);)
        if (line.ends_with("(INJECTED)") || line.ends_with("(DELAYED)")) marked += line + "\n";
    return marked;
}

// ---- Aiming at one call ------------------------------------------------------

// The calls of `calls` that a run makes on its main thread, as strace -y
// shows them (a descriptor with its file's path): traced once in a sandbox
// that `lay_out` fills as the case fills its own, so that a fault can be
// aimed at the Nth call of a kind. `faults` are injected into the probe too.
// `look_after`, when given, looks at the probe's sandbox once the run is over
// (the inode a file ended up with, say) and undoes what `lay_out` did
// outside it.
std::string probe_calls(const std::function<void(const sandbox&)>& lay_out,
                        const std::vector<std::string>& arguments, const std::string& calls,
                        const std::vector<std::string>& faults = {},
                        const std::function<void(const sandbox&)>& look_after = {}) {
    sandbox probe;
    make_temp_dir(probe);
    lay_out(probe);
    static_cast<void>(run_now(probe, strace_over(calls, faults, {{}, false, true}), arguments));
    if (look_after) look_after(probe);
    return read_file(probe.root.path / "trace");
}

// Where the `nth` call named `call` whose line holds `marker` stands among
// all the calls of that name in `trace`, from 1; 0 where there is none.
int index_of_call(const std::string& trace, const std::string& call, const std::string& marker,
                  int nth = 1) {
    std::istringstream lines(trace);
    int index = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos || line.compare(start, call.size() + 1, call + "(") != 0)
            continue;
        ++index;
        if (line.find(marker) != std::string::npos && --nth == 0) return index;
    }
    return 0;
}

// The same for the `nth` such call after the first line of `trace` that
// holds `change` (the step that changes the file, say).
int index_of_call_after(const std::string& trace, const std::string& change,
                        const std::string& call, const std::string& marker, int nth = 1) {
    const std::size_t changed = trace.find(change);
    if (changed == std::string::npos) return 0;
    const std::string before = trace.substr(0, changed);
    int earlier = 0;
    while (index_of_call(before, call, "", earlier + 1) != 0) ++earlier;
    const int after = index_of_call(trace.substr(changed), call, marker, nth);
    return after == 0 ? 0 : earlier + after;
}

// strace injecting `faults` ("CALL:FAULT") into `calls`, its trace showing
// each descriptor's path (-y), so that a test sees which file a fault hit.
std::string strace_showing_paths(const std::string& calls, const std::vector<std::string>& faults) {
    return strace_over(calls, faults, {{}, false, true});
}

// The fault that refuses the run's unnamed temporary file (O_TMPFILE), as a
// file system without unnamed files does: the run then makes a named one.
std::string refuse_unnamed_file(const std::string& openat_trace) {
    return "openat:error=EOPNOTSUPP:when=" +
           std::to_string(index_of_call(openat_trace, "openat", "O_TMPFILE"));
}

// ---- Holding a run -----------------------------------------------------------

// The binary started by `parent` (strace's tracee, not one of the children
// strace starts to probe the kernel, which may end while they are looked
// at), or -1 after 10 s.
pid_t find_child_of(pid_t parent) {
    for (int tries = 0; tries < 1000; ++tries) {
        for (const pid_t pid : list_tasks("/proc")) {
            const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            if (fields >> state >> ppid && ppid == parent &&
                stat.find("(code2option)") != std::string::npos)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The state letter of a process or thread (its directory in /proc), '?'
// once it is gone.
char state_of_task(const fs::path& task) {
    const std::string stat = read_proc_file(task / "stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

char state_of(pid_t pid) { return state_of_task("/proc/" + std::to_string(pid)); }

// Whether a thread of `pid` sits in a tracing stop: the thread strace holds
// need not be the main one, which may wait for it meanwhile.
bool has_thread_in_tracing_stop(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const pid_t task : list_tasks(tasks))
        if (state_of_task(tasks / std::to_string(task)) == 't') return true;
    return false;
}

// How many calls the trace shows strace holding (or having held).
int held_calls(const sandbox& box) {
    std::istringstream trace(read_file(box.root.path / "trace"));
    int held = 0;
    for (std::string line; std::getline(trace, line);) held += line.ends_with("(DELAYED)");
    return held;
}

// True once strace has held its `holds`th call (its trace says so: a run
// in a tracing stop may only be waiting for a busy strace), a thread of
// `pid` has sat in a tracing stop for 100 ms in a row and its standard
// output holds `seen`.
bool wait_until_held(const sandbox& box, pid_t pid, const std::string& seen,
                     const std::string& tag = "", int holds = 1) {
    int stopped = 0;
    for (int tries = 0; tries < 1000 && stopped < 5; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool held = has_thread_in_tracing_stop(pid) && held_calls(box) >= holds &&
                    read_file(box.root.path / (tag + "stdout")).find(seen) != std::string::npos;
        stopped = held ? stopped + 1 : 0;
    }
    return stopped == 5;
}

// A run started under a launcher that holds it, once it is held.
struct held_run {
    pid_t shell = -1;
    pid_t tool = -1;
    bool held = false;
    std::string tag;
};

// Starts the run and waits until it is held with `seen` on standard output.
held_run start_held(const sandbox& box, const std::string& hold,
                    const std::vector<std::string>& arguments, const std::string& seen,
                    const std::string& setup = "", const std::string& tag = "") {
    // The run outlives strace when the test lets go of it: it is then the
    // test's own child, reaped by the test.
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    held_run run;
    run.tag = tag;
    run.shell = start_shell(command_of(box, hold, arguments, tag, setup));
    run.tool = find_child_of(run.shell);
    run.held = run.tool > 0 && wait_until_held(box, run.tool, seen, tag);
    return run;
}

// Waits until the held run, let go, is held again with `seen` on its output.
bool wait_until_held_again(const sandbox& box, const held_run& run, const std::string& seen) {
    return wait_until_held(box, run.tool, seen, run.tag, 2);
}

std::string why_not_held(const sandbox& box, const held_run& run) {
    return std::string("the run was not held: state ") + state_of(run.tool) + ", output " +
           read_file(box.root.path / (run.tag + "stdout"));
}

// Whether the held run has ended (strace reaps it, or has).
bool has_ended(const held_run& run) {
    const char state = state_of(run.tool);
    return state == 'Z' || state == '?';
}

// The held run let go and waited for to its end. strace dies and the run,
// detached from its held call, goes on as the test's child. A run that
// ended on its own (a kill) is strace's to reap: strace ends as it did.
run_result finish(const sandbox& box, const held_run& run) {
    if (run.tool <= 0 || has_ended(run)) return wait_for_run(box, run.shell, run.tag);
    kill(run.shell, SIGKILL);
    const int launcher = wait_for_status(run.shell);
    run_result r = wait_for_run(box, run.tool, run.tag);
    // Ended and reaped by strace in the meantime (a kill that was landing):
    // strace ended as its run did.
    if (r.status == -1) r.status = launcher;
    return r;
}

// Strace holding a run for a while at one moment of it, as a launcher:
// in its pass over the code file (at the pass's second read of it)...
std::string hold_in_the_pass(const sandbox& box) {
    return strace_injecting(read_calls, "delay_exit=" + until_let_go + ":when=2",
                            box.work / "codes.txt");
}

// ...after the pass, before the commit (the dialogue's "// Processing... ")...
std::string hold_after_the_pass(const sandbox& box) {
    return strace_injecting("write", "delay_exit=" + until_let_go + ":when=1",
                            box.root.path / "stdout");
}

// ...on the rename path right after the rename, at the first sync of the
// code file's directory (counted on that directory alone)...
std::string hold_after_the_rename(const sandbox& box) {
    return strace_injecting("fsync,fdatasync", "delay_exit=" + until_let_go + ":when=1", box.work);
}

// ...or in place, at the first write to the code file: its overwrite has
// begun, and its first MiB of records lies on the old codes.
std::string hold_in_the_overwrite(const sandbox& box) {
    return strace_injecting("write,pwrite64,writev", "delay_exit=" + until_let_go + ":when=1",
                            box.work / "codes.txt");
}

// A run stopped after a call (SIGSTOP, the whole run) until the test sends
// SIGCONT: for a test that holds it twice, or whose faults come after the
// hold, since finish's let-go ends strace. The delay of 1 µs only marks
// the call in the trace.
const std::string stopped_there = "signal=SIGSTOP:delay_exit=1";

// A run stopped there let go (SIGCONT) and waited for to its end, still
// traced.
run_result finish_stopped(const sandbox& box, const held_run& run) {
    kill(run.tool, SIGCONT);
    return wait_for_run(box, run.shell, run.tag);
}

// The exchange of names refused, as FUSE refuses it: it is the run's first
// renameat2. The run then goes the way that needs none.
const std::string swap_refused = "renameat2:error=EINVAL:when=1";

// What standard output holds while the run is held there.
std::string seen_when_held(bool held_in_the_pass) { return held_in_the_pass ? "" : processing; }

// ---------------------------------------------------------------------------
// Read errors and a file that changes while the run holds it
// ---------------------------------------------------------------------------

using read_fault = traced;

// How many reads of codes.txt holding `codes` its one pass makes on the
// run's main thread, counted on a run without a fault.
int count_reads_of_the_pass(const std::string& codes) {
    sandbox probe;
    make_temp_dir(probe);
    write_file(probe.work / "codes.txt", codes);
    const std::string count_reads = strace_with(read_calls, {}, probe.work / "codes.txt");
    EXPECT_EQ(run_now(probe, count_reads, {"codes.txt"}).status, 0);
    std::istringstream trace(read_file(probe.root.path / "trace"));
    int reads = 0;
    for (std::string line; std::getline(trace, line);) reads += line.find("read") == 0;
    return reads;
}

TEST_F(read_fault, at_every_read_of_the_pass_leaves_the_file_as_it_was) {
    const numbered_codes made = make_numbered_codes(1 << 20);
    const int reads = count_reads_of_the_pass(made.codes);
    ASSERT_GE(reads, 4) << "a 1 MiB file read in fewer than four calls";
    for (int n = 1; n <= reads; ++n) {
        SCOPED_TRACE("the read that fails: " + std::to_string(n) + " of " + std::to_string(reads));
        sandbox box;
        fill_sandbox(box, 1 << 20);
        const std::string fault = "error=EIO:when=" + std::to_string(n);
        run_result r = run_now(box, strace_injecting(read_calls, fault, box.work / "codes.txt"),
                               {"codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        EXPECT_EQ(r.out.rfind(processing + "codes.txt\r\n" + no_write_back, 0), 0u) << r.out;
        expect_outcome(box, r,
                       {1,
                        std::nullopt,
                        "code2option: codes.txt: Input/output error\r\n",
                        {{"codes.txt", made.codes}}});
    }
}
// With -o, a code file whose read fails part-way gives none of its records,
// though several of its blocks were already written to the new output: the
// output is cut back to where the file before it ended, and the next file
// goes on from there. Two files fail, so that the second cut is made from
// the counts the first one left.
TEST_F(read_fault, code_files_that_fail_part_way_into_one_output_leave_no_records) {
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
    // Only b.txt's and d.txt's reads on the run's main thread are counted,
    // one file's after the other's: the one half-way through each fails.
    const int reads = count_reads_of_the_pass(codes[1]);
    ASSERT_GE(reads, 4) << "a 3 MiB file read in fewer than four calls";
    const std::string fail_b_and_d =
        strace_over(read_calls,
                    {std::string(read_calls) + ":error=EIO:when=" + std::to_string(reads / 2) +
                     "+" + std::to_string(reads)},
                    {{box.work / "b.txt", box.work / "d.txt"}});
    std::vector<std::string> arguments{"-o", "list.html"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    run_result r = run_now(box, fail_b_and_d, arguments);
    const std::string trace = read_file(box.root.path / "trace");
    std::size_t injected = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos;
         at = trace.find("(INJECTED)", at + 1))
        ++injected;
    ASSERT_EQ(injected, 2u) << trace;
    // The records of the files read whole, and every code file as it was.
    run_outcome expected{1, std::nullopt, std::nullopt, {{"list.html", records}}};
    for (std::size_t k = 0; k < names.size(); ++k) expected.files[names[k]] = codes[k];
    expect_outcome(box, r, expected);
    // One reason for each, in order, in the platform's words.
    const std::size_t second = r.err.find("\r\ncode2option: d.txt: ");
    ASSERT_NE(second, std::string::npos) << r.err;
    expect_reason(r.err.substr(0, second + 2), "code2option: b.txt: ");
    expect_reason(r.err.substr(second + 2), "code2option: d.txt: ");
}

// With -o -, the records go out as they are made: a code file that fails
// part-way ends the run there, and none of the next file's records follow
// the ones of the file that failed.
TEST_F(read_fault, a_code_file_that_fails_part_way_ends_a_run_into_standard_output) {
    sandbox box;
    make_temp_dir(box);
    const numbered_codes a = make_numbered_codes(3 << 20);
    const numbered_codes b = make_numbered_codes(1 << 20, 1000000);
    write_file(box.work / "a.txt", a.codes);
    write_file(box.work / "b.txt", b.codes);
    // The fifth read of a.txt fails, about 1 MiB into it.
    run_result r =
        run_now(box, strace_injecting(read_calls, "error=EIO:when=5", box.work / "a.txt"),
                {"-o", "-", "a.txt", "b.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    expect_outcome(box, r,
                   {1, std::nullopt, std::nullopt, {{"a.txt", a.codes}, {"b.txt", b.codes}}});
    EXPECT_FALSE(r.out.empty()) << "nothing was streamed before the failure";
    // Whole records only: the line the failed read cut short gives none.
    EXPECT_TRUE(r.out.size() < a.records.size() && a.records.starts_with(r.out))
        << "standard output is not the first part of a.txt's records: " << r.out.size()
        << " bytes, ending in "
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 80));
    const std::string head = processing + "a.txt\r\ncode2option: a.txt: Input/output error\r\n";
    EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(" bouwkamp files \r\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
}

struct change_case {
    const char* what;
    std::string (*hold)(const sandbox& box);
    // Changes the code file; returns what it then holds.
    std::string (*change)(const sandbox& box, const std::string& codes);
    bool hard_linked = false;  // rewritten in place
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.what; }

class change_table : public traced_table<change_case> {};

TEST_P(change_table, leaves_the_changed_file_untouched) {
    const change_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    std::set<std::string> names{"codes.txt"};
    if (c.hard_linked) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        names.insert("other.txt");
    }
    held_run run =
        start_held(box, c.hold(box), {"codes.txt"}, seen_when_held(c.hold == hold_in_the_pass));
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    const std::string changed = c.change(box, made.codes);
    run_result r = finish(box, run);
    ASSERT_TRUE(fault_was_injected(box));
    expect_refused_because(box, r, changed, c.hold == hold_in_the_pass ? -1 : made.count,
                           changed_reason, names);
    if (c.change == replace_by_a_twin) {
        EXPECT_TRUE(read_file(box.root.path / "original") == made.codes)
            << "the file the run claimed changed";
    }
    if (c.hard_linked) {
        // The other name still leads to the file the run read.
        const bool replaced = c.change == replace_by_another_file || c.change == replace_by_a_twin;
        EXPECT_TRUE(read_file(box.work / "other.txt") == (replaced ? made.codes : changed));
    }
}

INSTANTIATE_TEST_SUITE_P(
    during_and_after_the_pass, change_table,
    testing::Values(
        change_case{"appended after the pass", hold_after_the_pass, append_a_line},
        change_case{"appended in the pass", hold_in_the_pass, append_a_line},
        change_case{"truncated after the pass", hold_after_the_pass, truncate_to_a_few_lines},
        change_case{"truncated in the pass", hold_in_the_pass, truncate_to_a_few_lines},
        change_case{"replaced after the pass", hold_after_the_pass, replace_by_another_file},
        change_case{"replaced in the pass", hold_in_the_pass, replace_by_another_file},
        change_case{"in place, appended after the pass", hold_after_the_pass, append_a_line, true},
        change_case{"in place, truncated after the pass", hold_after_the_pass,
                    truncate_to_a_few_lines, true},
        change_case{"in place, replaced after the pass", hold_after_the_pass,
                    replace_by_another_file, true},
        change_case{"replaced by a twin of the same size and time after the pass",
                    hold_after_the_pass, replace_by_a_twin},
        change_case{"in place, replaced by a twin of the same size and time after the pass",
                    hold_after_the_pass, replace_by_a_twin, true}),
    [](const testing::TestParamInfo<change_case>& info) { return name_of_case(info.param.what); });

// The same twin on the other paths that end in the last check: with an
// older backup (which the commit would have replaced), and for an output
// file. The run must refuse, and leave the twin, the file it claimed (in
// ../original, and under its second name) and the older backup as they are.
struct twin_case {
    const char* what;
    std::vector<std::string> arguments;
    std::string replaced;  // codes.txt, or the output list.html
    bool hard_linked;      // the replaced file has a second name, other.txt: in place
    bool older_backup;     // an older backup of the replaced file stands
};

void PrintTo(const twin_case& c, std::ostream* os) { *os << c.what; }

class twin_table : public traced_table<twin_case> {};

TEST_P(twin_table, a_twin_put_under_the_name_after_the_pass_is_refused) {
    const twin_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    if (c.replaced != "codes.txt") write_file(box.work / c.replaced, "the old page\n");
    const std::string old_content = read_file(box.work / c.replaced);
    if (c.hard_linked) fs::create_hard_link(box.work / c.replaced, box.work / "other.txt");
    if (c.older_backup) write_file(box.work / (c.replaced + "~"), older_backup);
    held_run run = start_held(box, hold_after_the_pass(box), c.arguments, processing);
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    const std::string twin = swap_in_a_twin(box, c.replaced);
    run_result r = finish(box, run);
    ASSERT_TRUE(fault_was_injected(box));
    const std::string refused = "could not write file " + c.replaced + "\r\n";
    // The twin, the code file, the other name and the older backup as they were.
    run_outcome expected{1,
                         processing + "codes.txt\r\n" +
                             (c.replaced == "codes.txt" ? refused + summary(made.count)
                                                        : summary(made.count) + refused),
                         "code2option: " + c.replaced + ": " + changed_reason + "\r\n",
                         {{c.replaced, twin}}};
    if (c.replaced != "codes.txt") expected.files["codes.txt"] = made.codes;
    if (c.hard_linked) expected.files["other.txt"] = old_content;
    if (c.older_backup) expected.files[c.replaced + "~"] = older_backup;
    expect_outcome(box, r, expected);
    EXPECT_TRUE(read_file(box.root.path / "original") == old_content)
        << "the file the run claimed changed";
}

INSTANTIATE_TEST_SUITE_P(
    after_the_pass, twin_table,
    testing::Values(
        twin_case{
            "renamed, over an older backup", {"--backup", "codes.txt"}, "codes.txt", false, true},
        twin_case{
            "in place, over an older backup", {"--backup", "codes.txt"}, "codes.txt", true, true},
        twin_case{"an output file", {"-o", "list.html", "codes.txt"}, "list.html", false, false},
        twin_case{"an output file rewritten in place",
                  {"-o", "list.html", "codes.txt"},
                  "list.html",
                  true,
                  false},
        twin_case{"an output file over its older backup",
                  {"-b", "-o", "list.html", "codes.txt"},
                  "list.html",
                  false,
                  true}),
    [](const testing::TestParamInfo<twin_case>& info) { return name_of_case(info.param.what); });

// The backup's copy being made and synced, the last step before the check
// that the file is unchanged: a line appended meanwhile is caught, and an
// interruption there leaves the file and the older backup as they were.
struct backup_step_case {
    const char* what;
    bool elsewhere;  // the file on another file system (renamed; its backup a copy), else in place
    bool interrupt;  // SIGTERM while held there, else a line appended
};

void PrintTo(const backup_step_case& c, std::ostream* os) { *os << c.what; }

class backup_step : public traced_table<backup_step_case> {};

// Made without a name, the backup's copy shows in a trace as "#INODE" in its
// directory, and ends up as codes.txt~: a probe run finds that inode, and so
// which of the run's syncs is the copy's, whatever other syncs come before.
std::string hold_at_the_backup_copy_s_sync(bool elsewhere, const numbered_codes& made) {
    std::unique_ptr<code_file_elsewhere> probe_disk;
    std::string copy;
    const std::string trace = probe_calls(
        [&](const sandbox& b) {
            probe_disk = place_codes_for_a_copied_backup(b, elsewhere, made.codes);
            write_file(b.work / "codes.txt~", older_backup);
        },
        {"--backup", "codes.txt"}, "fsync", {},
        [&](const sandbox& b) {
            copy = "/#" + std::to_string(inode_of(b.work / "codes.txt~")) + ">";
            probe_disk.reset();
        });
    const int sync = index_of_call(trace, "fsync", copy);
    EXPECT_GT(sync, 0) << "the backup's copy was never synced:\n" << trace;
    return strace_injecting("fsync",
                            "delay_exit=" + until_let_go + ":when=" + std::to_string(sync));
}

TEST_P(backup_step, changes_nothing_but_what_the_user_did) {
    const backup_step_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    const auto elsewhere = place_codes_for_a_copied_backup(box, c.elsewhere, made.codes);
    if (elsewhere && !elsewhere->disk.mounted)
        GTEST_SKIP() << "the caller may not mount a small tmpfs";
    std::set<std::string> names{"codes.txt", "codes.txt~"};
    if (!elsewhere) names.insert("other.txt");
    write_file(box.work / "codes.txt~", older_backup);
    const std::vector<std::string> arguments{"--backup", "codes.txt"};
    held_run run =
        start_held(box, hold_at_the_backup_copy_s_sync(c.elsewhere, made), arguments, processing);
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    std::string expected = made.codes;
    if (c.interrupt) {
        ASSERT_EQ(kill(run.tool, SIGTERM), 0);
    } else {
        expected = append_a_line(box, made.codes);
    }
    run_result r = finish(box, run);
    ASSERT_TRUE(fault_was_injected(box));
    if (c.interrupt) {
        expect_outcome(
            box, r, {128 + SIGTERM, std::nullopt, std::nullopt, {{"codes.txt", expected}}, names});
    } else {
        expect_refused_because(box, r, expected, made.count, changed_reason, names);
    }
    EXPECT_EQ(read_file(box.work / "codes.txt~"), older_backup);
    if (c.elsewhere) {
        EXPECT_EQ(list_names(elsewhere->disk.at), std::set<std::string>{"real.txt"});
    } else {
        EXPECT_TRUE(read_file(box.work / "other.txt") == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    held_at_the_copy_s_sync, backup_step,
    testing::Values(backup_step_case{"in place, appended", false, false},
                    backup_step_case{"in place, interrupted", false, true},
                    backup_step_case{"across file systems, appended", true, false},
                    backup_step_case{"across file systems, interrupted", true, true}),
    [](const testing::TestParamInfo<backup_step_case>& info) {
        return name_of_case(info.param.what);
    });

// The code file's directory renamed while the run holds it: the run works
// from the directory it opened, so nothing it made stays in the renamed one,
// whether it ends by the refusal (the name leads nowhere now) or a signal.
struct moved_directory_case {
    const char* what;
    bool named;      // the temporary file has a name (no unnamed files here)
    bool interrupt;  // SIGTERM while held
};

void PrintTo(const moved_directory_case& c, std::ostream* os) { *os << c.what; }

class moved_directory : public traced_table<moved_directory_case> {};

TEST_P(moved_directory, keeps_nothing_of_the_run_in_it) {
    const moved_directory_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(1 << 20);
    const auto lay_out = [&made](const sandbox& b) {
        fs::create_directory(b.work / "sub");
        write_file(b.work / "sub" / "codes.txt", made.codes);
    };
    lay_out(box);
    std::string hold = strace_injecting(read_calls, "delay_exit=" + until_let_go + ":when=2",
                                        box.work / "sub/codes.txt");
    if (c.named) {
        const std::string probe = probe_calls(lay_out, {"sub/codes.txt"}, "openat,read");
        hold = strace_with("openat,read",
                           {refuse_unnamed_file(probe),
                            "read:delay_exit=" + until_let_go + ":when=" +
                                std::to_string(index_of_call(probe, "read", "codes.txt>", 2))});
    }
    held_run run = start_held(box, hold, {"sub/codes.txt"}, "");
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    if (c.named) {
        EXPECT_EQ(names_beginning(box.work / "sub", ".codes.txt.").size(), 1u)
            << "no named temporary file beside the code file";
    }
    fs::rename(box.work / "sub", box.work / "moved");
    if (c.interrupt) {
        ASSERT_EQ(kill(run.tool, SIGTERM), 0);
    }
    run_result r = finish(box, run);
    ASSERT_TRUE(fault_was_injected(box));
    if (c.interrupt) {
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
    } else {
        EXPECT_EQ(r.out, processing + "sub/codes.txt\r\ncould not write file sub/codes.txt\r\n" +
                             summary(made.count));
        EXPECT_EQ(r.err, "code2option: sub/codes.txt: " + changed_reason + "\r\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"moved"});
    EXPECT_EQ(list_names(box.work / "moved"), std::set<std::string>{"codes.txt"});
    EXPECT_TRUE(read_file(box.work / "moved" / "codes.txt") == made.codes);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    while_held, moved_directory,
    testing::Values(moved_directory_case{"unnamed temporary file", false, false},
                    moved_directory_case{"named temporary file", true, false},
                    moved_directory_case{"named temporary file, interrupted", true, true}),
    [](const testing::TestParamInfo<moved_directory_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// Two runs at once
// ---------------------------------------------------------------------------

// A second run started with `arguments` (and `input` on standard input)
// while the first is held; it must not wait for it.
run_result run_second(const sandbox& box, const std::vector<std::string>& arguments,
                      const std::string& tag = "second-", const std::string& input = "") {
    write_file(box.root.path / (tag + "stdin"), input);
    return wait_for_run(
        box, start_shell(command_of(box, "timeout 20", arguments, tag, "", "../" + tag + "stdin")),
        tag);
}

// A first run converts codes.txt and is held at some moment while a second
// run of some kind starts, which must be refused.
struct two_runs_case {
    const char* what;
    bool hard_linked;
    std::string (*hold)(const sandbox& box);
    std::vector<std::string> second_arguments;
    std::string second_input;  // the name typed into the second run's dialogue
    std::string second_out;
    std::string second_err;
};

void PrintTo(const two_runs_case& c, std::ostream* os) { *os << c.what; }

class two_runs : public traced_table<two_runs_case> {};

TEST_P(two_runs, the_second_touches_nothing_and_the_first_completes) {
    const two_runs_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    write_file(box.work / "small.txt", small_codes);
    std::set<std::string> names{"codes.txt", "small.txt"};
    if (c.hard_linked) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        names.insert("other.txt");
    }
    held_run first =
        start_held(box, c.hold(box), {"codes.txt"}, seen_when_held(c.hold == hold_in_the_pass));
    ASSERT_TRUE(first.held) << why_not_held(box, first);
    const std::string content_while_held = read_file(box.work / "codes.txt");
    const std::set<std::string> names_while_held = list_names(box.work);
    run_result second = run_second(box, c.second_arguments, "second-", c.second_input);
    EXPECT_EQ(second.out, c.second_out);
    EXPECT_EQ(second.err, c.second_err);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == content_while_held)
        << "changed by the second run";
    EXPECT_EQ(list_names(box.work), names_while_held);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});

    run_result r = finish(box, first);
    expect_converted(box, r, made, names);
    if (c.hard_linked) {
        EXPECT_TRUE(read_file(box.work / "other.txt") == made.records);
    }
}

// The first run is held in its pass over the file, on the rename path
// right after the rename (at the sync of the directory), or in place in
// its overwrite.
INSTANTIATE_TEST_SUITE_P(
    at_once, two_runs,
    testing::Values(two_runs_case{"renamed, held in the pass",
                                  false,
                                  hold_in_the_pass,
                                  {"codes.txt"},
                                  "",
                                  not_opened,
                                  busy_line},
                    two_runs_case{"in place, held in the pass",
                                  true,
                                  hold_in_the_pass,
                                  {"codes.txt"},
                                  "",
                                  not_opened,
                                  busy_line},
                    two_runs_case{"renamed, held just after the rename",
                                  false,
                                  hold_after_the_rename,
                                  {"codes.txt"},
                                  "",
                                  not_opened,
                                  busy_line},
                    two_runs_case{"in place, held in the overwrite",
                                  true,
                                  hold_in_the_overwrite,
                                  {"codes.txt"},
                                  "",
                                  not_opened,
                                  busy_line},
                    two_runs_case{"the second types the name into its dialogue",
                                  false,
                                  hold_in_the_pass,
                                  {},
                                  "codes.txt\n",
                                  prompt + not_opened,
                                  busy_line},
                    two_runs_case{"the second writes its records over the file",
                                  true,
                                  hold_in_the_overwrite,
                                  {"-o", "codes.txt", "small.txt"},
                                  "",
                                  processing + "small.txt\r\n" + summary(1) + no_write_back,
                                  busy_line},
                    two_runs_case{
                        "the second reads the file for its output",
                        true,
                        hold_in_the_overwrite,
                        {"-o", "list.html", "codes.txt"},
                        "",
                        not_opened,
                        busy_line +
                            "code2option: list.html: no code file could be read; it was left as "
                            "it was\r\n"}),
    [](const testing::TestParamInfo<two_runs_case>& info) {
        return name_of_case(info.param.what);
    });

using two_runs_reading = traced;

// Runs that only read a code file (-o) share it; a run that would convert
// it meanwhile is refused.
TEST_F(two_runs_reading, share_the_file_and_refuse_a_run_that_would_convert_it) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    held_run reader = start_held(box, hold_in_the_pass(box), {"-o", "list.html", "codes.txt"}, "");
    ASSERT_TRUE(reader.held) << why_not_held(box, reader);
    run_result second = run_second(box, {"-o", "list2.html", "codes.txt"});
    EXPECT_EQ(second.out, processing + "codes.txt\r\n" + summary(made.count));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(read_file(box.work / "list2.html") == made.records);
    run_result third = run_second(box, {"codes.txt"}, "third-");
    EXPECT_EQ(third.out, not_opened);
    EXPECT_EQ(third.err, "code2option: codes.txt: the file is being read by another run\r\n");
    EXPECT_EQ(third.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == made.codes) << "converted while being read";

    run_result r = finish(box, reader);
    expect_outcome(
        box, r,
        {0,
         dialogue_of(made),
         "",
         {{"codes.txt", made.codes}, {"list.html", made.records}, {"list2.html", made.records}}});
}

using two_runs_output = traced;

// An output file rewritten in place (it has a second name) by one run is
// claimed like a code file: a second run into it is refused.
TEST_F(two_runs_output, a_second_run_into_an_output_being_written_is_refused) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    write_file(box.work / "small.txt", small_codes);
    write_file(box.work / "out.html", "old page\n");
    fs::create_hard_link(box.work / "out.html", box.work / "page.html");
    const std::string hold = strace_injecting(
        "write,pwrite64,writev", "delay_exit=" + until_let_go + ":when=1", box.work / "out.html");
    held_run first = start_held(box, hold, {"-o", "out.html", "codes.txt"}, processing);
    ASSERT_TRUE(first.held) << why_not_held(box, first);
    const std::string content_while_held = read_file(box.work / "out.html");
    run_result second = run_second(box, {"-o", "out.html", "small.txt"});
    EXPECT_EQ(second.out,
              processing + "small.txt\r\n" + summary(1) + "could not write file out.html\r\n");
    EXPECT_EQ(second.err, "code2option: out.html: " + busy_reason + "\r\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(read_file(box.work / "out.html") == content_while_held)
        << "changed by the second run";

    run_result r = finish(box, first);
    expect_outcome(box, r,
                   {0,
                    dialogue_of(made),
                    "",
                    {{"codes.txt", made.codes},
                     {"small.txt", small_codes},
                     {"out.html", made.records},
                     {"page.html", made.records}}});
}

using two_runs_at_the_lock = traced;

// A second run held between its open of the file and its lock while the
// first one converts the file: the lock it then gets is on the old file,
// and the name, checked again, tells it that another run converted it.
TEST_F(two_runs_at_the_lock, one_held_between_its_open_and_its_lock_finds_the_file_converted) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    // Its first lock on the code file is its claim on it: held right before
    // it, at the second fcntl, which ends the open (a call held on its entry
    // is traced only once it is made, and a let-go run is traced no more).
    held_run second = start_held(
        box,
        strace_injecting("fcntl", "delay_exit=" + until_let_go + ":when=2", box.work / "codes.txt"),
        {"codes.txt"}, "", "", "second-");
    ASSERT_TRUE(second.held) << why_not_held(box, second);
    run_result first = run_now(box, "", {"codes.txt"});
    expect_converted(box, first, made);
    run_result r = finish(box, second);
    ASSERT_TRUE(fault_was_injected(box));
    expect_outcome(box, r, {1, not_opened, busy_line, {{"codes.txt", made.records}}});
}

using two_opens = traced;

// The file swapped for another under its name between the run's open for
// reading and its open for writing, and swapped back before the commit:
// the run must notice at the second open, or it would overwrite the other
// file in place with the first one's conversion.
TEST_F(two_opens, a_file_swapped_between_them_is_refused_and_both_files_kept) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    fs::create_hard_link(box.work / "codes.txt", box.work / "link.txt");
    const std::string other = "9 9 9 9 9 9 9 9\r\n";
    write_file(box.root.path / "other.txt", other);
    fs::create_hard_link(box.root.path / "other.txt", box.root.path / "other-link.txt");
    // Stopped where the run finds the file's directory (its first
    // readlinkat), between the two opens, and again at the dialogue's first
    // line; SIGCONT lets go of each, and strace stays to stop the second.
    const std::string hold = strace_with(
        "readlinkat,write",
        {"readlinkat:" + stopped_there + ":when=1", "write:" + stopped_there + ":when=1"});
    held_run run = start_held(box, hold, {"codes.txt"}, "");
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    fs::rename(box.work / "codes.txt", box.root.path / "saved.txt");
    fs::rename(box.root.path / "other.txt", box.work / "codes.txt");
    ASSERT_EQ(kill(run.tool, SIGCONT), 0);
    ASSERT_TRUE(wait_until_held_again(box, run, processing)) << why_not_held(box, run);
    fs::rename(box.work / "codes.txt", box.root.path / "other.txt");
    fs::rename(box.root.path / "saved.txt", box.work / "codes.txt");
    run_result r = finish_stopped(box, run);
    const std::string marked = marked_calls(box);
    EXPECT_TRUE(marked.starts_with("readlinkat(") &&
                marked.find(", \"codes.txt\", ") < marked.find('\n'))
        << marked;
    expect_refused_because(box, r, made.codes, made.count, changed_reason,
                           {"codes.txt", "link.txt"});
    EXPECT_TRUE(read_file(box.work / "link.txt") == made.codes);
    EXPECT_EQ(read_file(box.root.path / "other.txt"), other);
    EXPECT_EQ(read_file(box.root.path / "other-link.txt"), other);
}

// ---------------------------------------------------------------------------
// Signals, the size limit and memory
// ---------------------------------------------------------------------------

enum class signal_moment {
    in_the_pass,        // the run's temporary file has no name
    in_the_pass_named,  // no unnamed files here: it has one
    in_the_overwrite,   // in place, at the first write to the code file
    // With a named temporary file and no writing thread (a process limit
    // reached): the main thread alone can take the signal.
    in_the_pass_alone,
};

struct signal_case {
    int signal;
    signal_moment moment;
    bool ignored = false;  // by the shell that starts the run
};

std::string name_of_signal(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "RTMIN";
    return sigabbrev_np(signal);
}

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << name_of_signal(c.signal)
        << (c.moment == signal_moment::in_the_overwrite ? " in the in-place overwrite"
                                                        : " in the pass")
        << (c.ignored ? ", ignored" : "");
}

class signal_table : public traced_table<signal_case> {};

std::string name_of_signal_case(const testing::TestParamInfo<signal_case>& info) {
    const char* const moments[] = {"_renamed", "_named_temporary_file", "_in_place",
                                   "_named_temporary_file_no_writing_thread"};
    return name_of_signal(info.param.signal) + moments[static_cast<int>(info.param.moment)] +
           (info.param.ignored ? "_ignored" : "");
}

// The launcher that holds the run where the case says.
std::string hold_for(const signal_case& c, const sandbox& box, const numbered_codes& made) {
    if (c.moment == signal_moment::in_the_overwrite) return hold_in_the_overwrite(box);
    if (c.moment == signal_moment::in_the_pass) return hold_in_the_pass(box);
    const std::string probe =
        probe_calls([&made](const sandbox& b) { write_file(b.work / "codes.txt", made.codes); },
                    {"codes.txt"}, "openat,read");
    std::vector<std::string> faults{
        refuse_unnamed_file(probe),
        "read:delay_exit=" + until_let_go +
            ":when=" + std::to_string(index_of_call(probe, "read", "codes.txt>", 2))};
    if (c.moment == signal_moment::in_the_pass_named) return strace_with("openat,read", faults);
    faults.insert(faults.end(), {"clone:error=EAGAIN", "clone3:error=EAGAIN"});
    return strace_with("openat,read,clone,clone3", faults);
}

TEST_P(signal_table, ends_the_run_by_the_signal_with_the_file_whole_and_nothing_left) {
    const signal_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const bool in_place = c.moment == signal_moment::in_the_overwrite;
    std::set<std::string> names{"codes.txt"};
    if (in_place) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        names.insert("other.txt");
    }
    const std::string setup = c.ignored ? "trap '' " + name_of_signal(c.signal) + ";" : "";
    held_run run =
        start_held(box, hold_for(c, box, made), {"codes.txt"}, in_place ? processing : "", setup);
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    if (c.moment == signal_moment::in_the_pass_named ||
        c.moment == signal_moment::in_the_pass_alone) {
        EXPECT_EQ(names_beginning(box.work, ".codes.txt.").size(), 1u)
            << "no named temporary file beside the code file";
    }
    if (c.moment == signal_moment::in_the_pass_alone) {
        EXPECT_EQ(list_tasks("/proc/" + std::to_string(run.tool) + "/task").size(), 1u)
            << "the run has a writing thread";
    }
    ASSERT_EQ(kill(run.tool, c.signal), 0);
    run_result r = finish(box, run);
    ASSERT_TRUE(fault_was_injected(box));
    if (c.ignored) {
        // The signal the run was started without never reaches it.
        expect_converted(box, r, made, names);
        return;
    }
    run_outcome expected{128 + c.signal, std::nullopt, std::nullopt, {}, names};
    if (in_place && c.signal == SIGKILL) {
        // Nothing cleans up after SIGKILL: the whole conversion is left
        // under a name that says whose it is. The file is what the kill
        // left of the overwrite, under both its names.
        const std::vector<std::string> kept = names_beginning(box.work, ".codes.txt.");
        ASSERT_EQ(kept.size(), 1u) << "no whole conversion kept beside the code file";
        expected.files[kept[0]] = made.records;
        expected.files["other.txt"] = read_file(box.work / "codes.txt");
    } else if (in_place) {
        // The overwrite had begun: the signal waits until it is done.
        expected.files = {{"codes.txt", made.records}, {"other.txt", made.records}};
    } else {
        // In the pass nothing had changed yet: the signal ends the run there.
        expected.files["codes.txt"] = made.codes;
    }
    expect_outcome(box, r, expected);
}

INSTANTIATE_TEST_SUITE_P(mid_run, signal_table,
                         testing::Values(signal_case{SIGINT, signal_moment::in_the_pass},
                                         signal_case{SIGTERM, signal_moment::in_the_pass},
                                         signal_case{SIGHUP, signal_moment::in_the_pass},
                                         signal_case{SIGQUIT, signal_moment::in_the_pass},
                                         signal_case{SIGPIPE, signal_moment::in_the_pass},
                                         signal_case{SIGUSR1, signal_moment::in_the_pass},
                                         signal_case{SIGUSR2, signal_moment::in_the_pass},
                                         signal_case{SIGALRM, signal_moment::in_the_pass},
                                         signal_case{SIGVTALRM, signal_moment::in_the_pass},
                                         signal_case{SIGPROF, signal_moment::in_the_pass},
                                         signal_case{SIGXCPU, signal_moment::in_the_pass},
                                         signal_case{SIGRTMIN, signal_moment::in_the_pass},
                                         signal_case{SIGKILL, signal_moment::in_the_pass},
                                         signal_case{SIGHUP, signal_moment::in_the_pass, true},
                                         signal_case{SIGTERM, signal_moment::in_the_pass_named},
                                         signal_case{SIGUSR1, signal_moment::in_the_pass_named},
                                         signal_case{SIGHUP, signal_moment::in_the_pass_named},
                                         signal_case{SIGRTMIN, signal_moment::in_the_pass_named},
                                         signal_case{SIGTERM, signal_moment::in_the_pass_alone},
                                         signal_case{SIGINT, signal_moment::in_the_pass_alone},
                                         signal_case{SIGINT, signal_moment::in_the_overwrite},
                                         signal_case{SIGTERM, signal_moment::in_the_overwrite},
                                         signal_case{SIGHUP, signal_moment::in_the_overwrite},
                                         signal_case{SIGQUIT, signal_moment::in_the_overwrite},
                                         signal_case{SIGPIPE, signal_moment::in_the_overwrite},
                                         signal_case{SIGUSR1, signal_moment::in_the_overwrite},
                                         signal_case{SIGXCPU, signal_moment::in_the_overwrite},
                                         signal_case{SIGRTMIN, signal_moment::in_the_overwrite},
                                         signal_case{SIGKILL, signal_moment::in_the_overwrite},
                                         signal_case{SIGTERM, signal_moment::in_the_overwrite,
                                                     true}),
                         name_of_signal_case);

using signal_to_a_thread_of_the_run = traced;

// A signal sent to one of the threads the run starts (the one that writes
// the blocks, the one that converts beside the main one), not to the
// process: it ends the run as one sent to the process does.
TEST_F(signal_to_a_thread_of_the_run, ends_the_run_as_one_to_the_process_does) {
    for (const std::size_t which : {0u, 1u}) {
        SCOPED_TRACE(which == 0 ? "the first thread started" : "the second thread started");
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 1 << 20);
        held_run run = start_held(box, hold_in_the_pass(box), {"codes.txt"}, "");
        ASSERT_TRUE(run.held) << why_not_held(box, run);
        std::vector<pid_t> others = list_tasks("/proc/" + std::to_string(run.tool) + "/task");
        std::erase(others, run.tool);
        std::sort(others.begin(), others.end());
        ASSERT_EQ(others.size(), 2u) << "the run has not both a writing and a converting thread";
        ASSERT_EQ(syscall(SYS_tgkill, run.tool, others[which], SIGTERM), 0);
        // Taken at once, while the pass is still held: the thread ends with
        // the process (whose held main thread is let go only later).
        // A thread that held the signal until it stopped would live on.
        const fs::path thread =
            "/proc/" + std::to_string(run.tool) + "/task/" + std::to_string(others[which]);
        // The hold lasts until the test lets go: a thread that ends at all
        // ends while it lasts. The bound is reached only by a run that
        // fails so.
        const auto gone = [&thread] {
            return state_of_task(thread) == '?' || state_of_task(thread) == 'Z';
        };
        for (int tries = 0; tries < 1000 && !gone(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone()) << "the thread took no signal while the pass was held";
        run_result r = finish(box, run);
        expect_outcome(box, r,
                       {128 + SIGTERM, std::nullopt, std::nullopt, {{"codes.txt", made.codes}}});
    }
}

// ---------------------------------------------------------------------------
// The pass on two threads
// ---------------------------------------------------------------------------

// A file larger than one read is converted on two threads, and a smaller
// one on the main thread alone (beside the thread that writes its blocks):
// counted while the run is held in its pass.
TEST_F(signal_to_a_thread_of_the_run, a_second_thread_converts_only_a_file_larger_than_a_read) {
    const struct {
        std::size_t size;
        std::size_t threads;
    } cases[] = {{100 * 1024, 2}, {2 << 20, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        sandbox box;
        const numbered_codes made = fill_sandbox(box, c.size);
        held_run run = start_held(box, hold_in_the_pass(box), {"codes.txt"}, "");
        ASSERT_TRUE(run.held) << why_not_held(box, run);
        EXPECT_EQ(list_tasks("/proc/" + std::to_string(run.tool) + "/task").size(), c.threads);
        expect_converted(box, finish(box, run), made);
    }
}

// Where the run converts a file on two threads, which take its blocks in
// turn, one thread reading while the other converts, and write their
// records in the file's order: stopped at any point of that, by a read
// that fails, a file system that fills up, a signal while a thread reads
// or writes, or a line in the last block that is an option record
// already, the run leaves the file as it was and nothing beside it. strace
// counts each thread's calls on their own: over every thread, the Nth call
// of each fails or waits. (Not so for a failed write: the sanitizers'
// runtime makes one of its own first in each new thread, and stops where
// it fails. The file system that fills up fails a block of either thread.)
enum class pipeline_stop { read_fails, disk_full, signal, record_last };

struct pipeline_stop_case {
    const char* what;
    pipeline_stop how;
    const char* calls;  // where strace aims, if anywhere
    std::string fault;  // "last": the pass's last read on the main thread
    bool every_thread;
    const char* reason;    // on standard error
    std::size_t room = 0;  // for the new file, on a file system that fills up
};

void PrintTo(const pipeline_stop_case& c, std::ostream* os) { *os << c.what; }

class pipeline_stop_table : public traced_table<pipeline_stop_case> {};

TEST_P(pipeline_stop_table, leaves_the_file_as_it_was_and_nothing_beside_it) {
    const pipeline_stop_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    numbered_codes made = make_numbered_codes(4 << 20);
    const int codes_before = made.count;
    std::optional<mounted_tmpfs> disk;
    if (c.how == pipeline_stop::disk_full) {
        disk.emplace(box.work, "size=" + std::to_string(made.codes.size() + c.room));
        if (!disk->mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    }
    if (c.how == pipeline_stop::record_last) {
        made.codes += "13 98 97 (56,42) 13 : 98x97A * 13: : x 98x97A </option>\r\n";
        made.codes += "\r\n";
    }
    write_file(box.work / "codes.txt", made.codes);
    std::string fault = c.fault;
    if (fault == "last")
        fault = "error=EIO:when=" + std::to_string(count_reads_of_the_pass(made.codes));
    // Reads aimed at the code file's; writes at any, the blocks' being the
    // first of each thread (the dialogue comes after the pass).
    const bool reads = c.calls != nullptr && std::string(c.calls) == read_calls;
    const std::string launcher =
        c.calls == nullptr
            ? ""
            : strace_with(c.calls, {std::string(c.calls) + ":" + fault},
                          reads ? box.work / "codes.txt" : fs::path(), c.every_thread);
    run_result r;
    if (c.how == pipeline_stop::signal) {
        held_run run = start_held(box, launcher, {"codes.txt"}, "");
        ASSERT_TRUE(run.held) << why_not_held(box, run);
        ASSERT_EQ(kill(run.tool, SIGTERM), 0);
        r = finish(box, run);
    } else {
        r = run_now(box, launcher, {"codes.txt"});
    }
    if (c.calls != nullptr) {
        ASSERT_TRUE(fault_was_injected(box)) << marked_calls(box);
    }
    switch (c.how) {
        case pipeline_stop::signal:
            expect_outcome(
                box, r, {128 + SIGTERM, std::nullopt, std::nullopt, {{"codes.txt", made.codes}}});
            break;
        case pipeline_stop::read_fails:
            // The pass ends at the failure: its count is of the codes before it.
            EXPECT_EQ(r.out.rfind(processing + "codes.txt\r\n" + no_write_back, 0), 0u) << r.out;
            expect_outcome(box, r,
                           {1,
                            std::nullopt,
                            "code2option: codes.txt: " + std::string(c.reason) + "\r\n",
                            {{"codes.txt", made.codes}}});
            break;
        case pipeline_stop::disk_full:
            // The pass goes on to count every code.
            expect_refused_because(box, r, made.codes, made.count, c.reason);
            break;
        case pipeline_stop::record_last:
            expect_refused_because(box, r, made.codes, codes_before,
                                   "line " + std::to_string(codes_before + 1) +
                                       " is an option record already; --force converts it again");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    two_threads, pipeline_stop_table,
    testing::Values(
        pipeline_stop_case{"the first read of a block fails", pipeline_stop::read_fails, read_calls,
                           "error=EIO:when=2", false, "Input/output error"},
        pipeline_stop_case{"a read half-way fails", pipeline_stop::read_fails, read_calls,
                           "error=EIO:when=5", false, "Input/output error"},
        pipeline_stop_case{"the last read fails", pipeline_stop::read_fails, read_calls, "last",
                           false, "Input/output error"},
        pipeline_stop_case{"a read of each thread fails", pipeline_stop::read_fails, read_calls,
                           "error=EIO:when=3", true, "Input/output error"},
        // These codes' blocks give some 470 KB of records each,
        // the even blocks the main thread's.
        pipeline_stop_case{"the file system fills up in the first block", pipeline_stop::disk_full,
                           nullptr, "", false, "No space left on device", 64 << 10},
        pipeline_stop_case{"the file system fills up in the third block", pipeline_stop::disk_full,
                           nullptr, "", false, "No space left on device", 1 << 20},
        pipeline_stop_case{"the file system fills up in the fourth block", pipeline_stop::disk_full,
                           nullptr, "", false, "No space left on device", 1536 << 10},
        pipeline_stop_case{"a signal while a block is read", pipeline_stop::signal, read_calls,
                           "delay_exit=" + until_let_go + ":when=4", false, ""},
        pipeline_stop_case{"a signal while both threads write their blocks", pipeline_stop::signal,
                           "write", "delay_exit=" + until_let_go + ":when=2", true, ""},
        pipeline_stop_case{"a line in the last block is an option record already",
                           pipeline_stop::record_last, nullptr, "", false, ""}),
    [](const testing::TestParamInfo<pipeline_stop_case>& info) {
        return name_of_case(info.param.what);
    });

// How many calls named `call` the trace holds before the first line that
// holds `marker`.
int calls_before(const std::string& trace, const std::string& call, const std::string& marker) {
    std::istringstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) != std::string::npos) return count;
        count += line.compare(0, call.size() + 1, call + "(") == 0;
    }
    return 0;
}

using signal_while_creating = traced;

// A signal that comes while a named temporary file is being made: the file
// is listed for removal before the signal can act, and removed.
TEST_F(signal_while_creating, a_named_temporary_file_is_removed) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const auto lay_out = [&made](const sandbox& b) {
        write_file(b.work / "codes.txt", made.codes);
    };
    const std::string refuse = refuse_unnamed_file(probe_calls(lay_out, {"codes.txt"}, "openat"));
    const std::string probe =
        probe_calls(lay_out, {"codes.txt"}, "openat,rt_sigprocmask", {refuse});
    // Held where the run holds signals back to make the named file.
    const int block = calls_before(probe, "rt_sigprocmask", "O_CREAT|O_EXCL");
    ASSERT_GT(block, 0) << probe;
    held_run run = start_held(
        box,
        strace_with("openat,rt_sigprocmask", {refuse, "rt_sigprocmask:delay_exit=" + until_let_go +
                                                          ":when=" + std::to_string(block)}),
        {"codes.txt"}, "");
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    ASSERT_EQ(kill(run.tool, SIGTERM), 0);
    run_result r = finish(box, run);
    const std::string marked = marked_calls(box);
    EXPECT_NE(marked.find("rt_sigprocmask(SIG_BLOCK"), std::string::npos) << marked;
    expect_outcome(box, r,
                   {128 + SIGTERM, std::nullopt, std::nullopt, {{"codes.txt", made.codes}}});
}
// `code2option codes.txt | head -1`, after `prelude` (shell words), the
// tool's standard error sent where `redirect` says: its first line held
// until head has gone, so that the next one meets a closed pipe. What head
// passed on goes to ../stdout; the result holds the tool's status.
run_result run_into_head_one(const sandbox& box, const std::string& prelude,
                             const std::string& redirect) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    const std::string passed_on = (box.root.path / "stdout").string();
    const pid_t head = fork();
    if (head == 0) {
        const int out = open(passed_on.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(ends[0], 0) != 0 || dup2(out, 1) != 1) _exit(127);
        execlp("head", "head", "-1", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The dialogue's first line: the first write on standard output, after
    // the blocks the main thread writes in its pass.
    const std::string codes = read_file(box.work / "codes.txt");
    const int first_line = index_of_call(
        probe_calls([&codes](const sandbox& b) { write_file(b.work / "codes.txt", codes); },
                    {"codes.txt"}, "write"),
        "write", "write(1<");
    EXPECT_GT(first_line, 0);
    const std::string command =
        into_work(box) + prelude + "exec " + with_temp_dir(box) +
        strace_injecting("write",
                         "delay_exit=" + until_let_go + ":when=" + std::to_string(first_line)) +
        "../code2option codes.txt" + redirect;
    held_run run;
    run.shell = fork();
    if (run.shell == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || dup2(ends[1], 1) != 1) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[0]);
    close(ends[1]);
    run.tool = find_child_of(run.shell);
    // head ends once it has the first line: the run is held after writing it.
    EXPECT_EQ(wait_for_status(head), 0);
    return finish(box, run);
}

using closed_pipe = traced;

TEST_F(closed_pipe, a_reader_that_stops_after_one_line_leaves_nothing_behind) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const run_result r = run_into_head_one(box, "", "");
    EXPECT_EQ(r.out, processing);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    const std::string after = read_file(box.work / "codes.txt");
    EXPECT_TRUE(after == made.codes || after == made.records)
        << "neither the old content nor the whole conversion: " << after.size() << " bytes";
    expect_nothing_left(box);
}

// A write past the file size limit (ulimit -f, in KiB) is reported like a
// full disk, whether SIGXFSZ is ignored or at its default (which the tool
// ignores), and whether the failing write is the run's only one or a block
// the writing thread writes behind the pass.
struct size_limit_case {
    const char* what;
    std::size_t code_size;
    const char* setup;
};

void PrintTo(const size_limit_case& c, std::ostream* os) { *os << c.what; }

class size_limit : public testing::TestWithParam<size_limit_case> {};

TEST_P(size_limit, is_reported_like_a_full_disk_and_the_file_kept) {
    const size_limit_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, c.code_size);
    run_result r = run_now(box, "", {"codes.txt"}, c.setup);
    expect_refused_because(box, r, made.codes, made.count, "File too large");
}

INSTANTIATE_TEST_SUITE_P(
    ulimit_f, size_limit,
    testing::Values(size_limit_case{"SIGXFSZ ignored, one write", 900,
                                    "trap '' XFSZ; ulimit -f 1;"},
                    size_limit_case{"SIGXFSZ at its default, one write", 900, "ulimit -f 1;"},
                    size_limit_case{"SIGXFSZ at its default, blocks written behind the pass",
                                    300 * 1024, "ulimit -f 400;"}),
    [](const testing::TestParamInfo<size_limit_case>& info) {
        return name_of_case(info.param.what);
    });

TEST(memory, running_out_on_a_huge_line_keeps_the_file_and_leaves_nothing) {
#ifdef CODE2OPTION_SANITIZED
    GTEST_SKIP() << "the sanitizer build reserves more address space than ulimit -v allows";
#endif
    sandbox box;
    make_temp_dir(box);
    const std::string codes = "1 2 3 4 5 6 7 8\r\n" + std::string(50 << 20, 'x') + "\r\n";
    write_file(box.work / "codes.txt", codes);
    run_result r = run_now(box, "", {"codes.txt"}, "ulimit -v 40000;");
    expect_reason(r.err, "code2option: ");
    expect_outcome(box, r, {1, std::nullopt, std::nullopt, {{"codes.txt", codes}}});
}

// A code file reached through a symbolic link on another file system: the
// backup beside the link cannot be a hard link of the old file, so it is a
// copy, with the file's owner and mode.
TEST(backup, across_file_systems_is_a_copy_and_the_file_is_converted) {
    sandbox box;
    make_temp_dir(box);
    code_file_elsewhere file(box, "size=1m", three_codes);
    if (!file.disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    ASSERT_EQ(chmod(file.real.c_str(), 0640), 0);
    run_result r = run_now(box, "", {"-b", "codes.txt"});
    // codes.txt is still the link: the file it leads to holds the records.
    expect_outcome(
        box, r, {0, std::nullopt, "", {{"codes.txt", three_records}, {"codes.txt~", three_codes}}});
    EXPECT_EQ(read_file(file.real), three_records);
    struct stat st {};
    ASSERT_EQ(lstat((box.work / "codes.txt~").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_names(file.disk.at), std::set<std::string>{"real.txt"});
}

// The same code file across file systems, its folder too small for the
// backup's copy: the run fails and the older backup stays as it was.
TEST(backup, a_copy_that_does_not_fit_keeps_the_older_backup) {
    sandbox box;
    make_temp_dir(box);
    mounted_tmpfs small(box.work, "size=1m");
    const numbered_codes made = make_numbered_codes(1536 * 1024);
    code_file_elsewhere file(box, "size=8m", made.codes);
    if (!file.disk.mounted || !small.mounted)
        GTEST_SKIP() << "the caller may not mount a small tmpfs";
    write_file(box.work / "codes.txt~", older_backup);
    run_result r = run_now(box, "", {"-b", "codes.txt"});
    // The older backup as it was, and the code file, through its link.
    expect_outcome(
        box, r,
        {1, std::nullopt, std::nullopt, {{"codes.txt", made.codes}, {"codes.txt~", older_backup}}});
    expect_reason(r.err, "code2option: codes.txt: cannot keep the old content in codes.txt~: ");
    EXPECT_TRUE(read_file(file.real) == made.codes);
    EXPECT_EQ(list_names(file.disk.at), std::set<std::string>{"real.txt"});
}

using backup_rename_fault = traced;

using backup_publication = traced;

// A rename that cannot refuse a taken name (EINVAL: no RENAME_NOREPLACE on
// this file system) gives the new backup its name by a link instead; any
// other failure of that rename is the backup's own and refuses the run.
TEST_F(backup_publication, falls_back_to_a_link_only_where_the_rename_cannot_refuse) {
    for (const std::string error : {"EINVAL", "EOPNOTSUPP"}) {
        SCOPED_TRACE(error);
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        run_result r =
            run_now(box, strace_injecting("renameat2", "error=" + error), {"-b", "codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        if (error == "EINVAL") {
            expect_outcome(box, r,
                           {0,
                            dialogue_of(made),
                            "",
                            {{"codes.txt", made.records}, {"codes.txt~", made.codes}}});
            continue;
        }
        expect_refused_because(
            box, r, made.codes, made.count,
            "cannot keep the old content in codes.txt~: Operation not supported");
    }
}

// The older backup is replaced by one rename. Where that rename fails the
// older backup stays as it was: on the rename path the file is left as it
// was too; in place the file is converted already, and its new backup, the
// only copy of the codes, stays under a name of its own given in the reason.
TEST_F(backup_rename_fault, a_failed_rename_over_the_older_backup_keeps_it) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "renamed");
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        write_file(box.work / "codes.txt~", older_backup);
        std::set<std::string> names{"codes.txt", "codes.txt~"};
        if (in_place) {
            fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
            names.insert("other.txt");
        }
        // The run's first renameat is the backup's, over the older one; on
        // the rename path it comes after the new file and the old swapped
        // names (renameat2), which its failure swaps back.
        run_result r = run_now(box, strace_injecting("renameat", "error=EIO:when=1"),
                               {"--backup", "codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        EXPECT_EQ(read_file(box.work / "codes.txt~"), older_backup);
        if (!in_place) {
            expect_refused_because(box, r, made.codes, made.count,
                                   "cannot keep the old content in codes.txt~: Input/output error",
                                   names);
            continue;
        }
        const std::vector<std::string> copy = names_beginning(box.work, ".codes.txt~.");
        ASSERT_EQ(copy.size(), 1u) << "the new backup is not kept";
        expect_outcome(box, r,
                       {1,
                        dialogue_of(made),
                        "code2option: codes.txt: its old content could not replace the older "
                        "backup (Input/output error) and is in " +
                            copy[0] + " (after the file was converted)\r\n",
                        {{"codes.txt", made.records},
                         {"other.txt", made.records},
                         {"codes.txt~", older_backup},
                         {copy[0], made.codes}}});
    }
}

// On the rename path, where the codes cannot take the backup's name after
// the new file and the old swapped names, and the swap cannot be undone
// either: the file holds its conversion, and the reason names the hidden
// name that holds the codes.
TEST_F(backup_rename_fault, a_swap_that_cannot_be_undone_names_where_the_codes_are) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    // The swap is the first renameat2; the backup's publication the second,
    // the swap back the third.
    run_result r =
        run_now(box, strace_injecting("renameat2", "error=EIO:when=2+"), {"--backup", "codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    const std::vector<std::string> kept = names_beginning(box.work, ".codes.txt.");
    ASSERT_EQ(kept.size(), 1u) << "the codes have no name";
    expect_outcome(box, r,
                   {1,
                    dialogue_of(made),
                    "code2option: codes.txt: cannot keep the old content in codes.txt~: "
                    "Input/output error; the file holds its conversion, and its old content is "
                    "in " +
                        kept[0] + " (after the file was converted)\r\n",
                    {{"codes.txt", made.records}, {kept[0], made.codes}}});
}

// A file rewritten in place (it has a second name) on a file system with
// room for its backup's copy but not for its growth: the run fails, and
// an older backup must still hold what it held, with no copy left behind.
TEST(backup, in_place_without_room_for_the_growth_keeps_the_older_backup) {
    sandbox box;
    make_temp_dir(box);
    const no_room_to_grow full(box);
    if (!full.disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    const numbered_codes& made = full.made;
    run_result r = run_now(box, "", {"--backup", "codes.txt"});
    expect_refused(box, r, made.codes, made.count, {"codes.txt", "codes.txt~", "other.txt"});
    EXPECT_TRUE(read_file(box.work / "codes.txt~") == older_backup)
        << "the older backup was replaced";
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written
// ---------------------------------------------------------------------------

using write_fault = traced;

// A field longer than the output buffer (a few MiB at most) goes out in
// one write of its own, on the run's main thread: its failure must be seen
// like any other.
TEST_F(write_fault, a_single_large_write_that_fails_is_reported) {
    sandbox box;
    make_temp_dir(box);
    const std::string codes = std::string(16 << 20, 'x') + " 2 3 4 5 6 7 8\r\n";
    write_file(box.work / "codes.txt", codes);
    // The pass comes before the dialogue's lines: write 1 is the record.
    run_result r = run_now(box, strace_injecting("write", "error=ENOSPC:when=1"), {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    expect_refused(box, r, codes, 1);
}

// A large file's blocks are written by the threads that convert them: a
// block that fails must stop the commit, wherever it falls in the pass.
TEST_F(write_fault, a_block_written_behind_the_pass_that_fails_is_reported) {
    // Some 60 blocks, half of them written by the main thread, whose writes
    // strace counts (on their own: the other threads' are not traced, and
    // the sanitizers' runtime makes a write of its own first in each new
    // thread). The dialogue comes after the blocks, and none follows a
    // failed one: so one write fails, not every one from the Nth on.
    const numbered_codes made = make_numbered_codes(16 << 20);
    for (const char* fault : {"error=EIO:when=1", "error=EIO:when=8", "error=ENOSPC:when=15"}) {
        SCOPED_TRACE(fault);
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", made.codes);
        run_result r = run_now(box, strace_injecting("write", fault), {"codes.txt"});
        ASSERT_TRUE(fault_was_injected(box));
        expect_refused(box, r, made.codes, made.count);
    }
}

// Where no second thread can be started (a process limit reached: strace
// refuses the call that makes one), the run writes its blocks itself: the
// file is converted as ever, and a block that fails still stops the commit.
TEST_F(write_fault, without_a_writing_thread_every_block_is_written_and_a_failure_seen) {
    const numbered_codes made = make_numbered_codes(16 << 20);
    for (const bool fifth_block_fails : {false, true}) {
        SCOPED_TRACE(fifth_block_fails ? "the fifth block fails" : "no block fails");
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", made.codes);
        // The blocks are the run's first writes: the dialogue comes after the pass.
        std::vector<std::string> faults{"clone,clone3:error=EAGAIN"};
        if (fifth_block_fails) faults.emplace_back("write:error=ENOSPC:when=5");
        const std::string no_thread = strace_with("clone,clone3,write", faults);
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
        expect_converted(box, r, made);
    }
}

TEST(standard_output, a_failure_after_the_conversion_is_reported_and_the_file_converted) {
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

using standard_output_closed = traced;

// With standard input and output closed, the files a run opens take their
// numbers: the dialogue must still never reach the code file. A read error
// makes the run discard, so the file must come out exactly as it was.
TEST_F(standard_output_closed, with_standard_input_never_writes_into_the_code_file) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const std::string command =
        into_work(box) + with_temp_dir(box) +
        strace_injecting("read", "error=EIO:when=2", box.work / "codes.txt") +
        "../code2option codes.txt <&- >&- 2>../stderr; echo $? >../status";
    ASSERT_EQ(run_shell_line(command), 0);
    ASSERT_TRUE(fault_was_injected(box));
    EXPECT_EQ(read_file(box.root.path / "status"), "1\n");
    EXPECT_TRUE(read_file(box.work / "codes.txt") == made.codes) << "the code file changed";
    expect_nothing_left(box);
}

TEST(standard_output, help_and_version_on_a_full_device_are_reported) {
    for (const std::string option : {"--help", "--version"}) {
        sandbox box;
        const std::string command = into_work(box) + "../code2option " + option +
                                    " >/dev/full 2>../stderr; echo $? >../status";
        ASSERT_EQ(run_shell_line(command), 0);
        expect_reason(read_file(box.root.path / "stderr"), "code2option: ");
        EXPECT_EQ(read_file(box.root.path / "status"), "1\n") << option;
    }
}

// A write the system held back may fail only at the close of standard
// output (a file on NFS, say): the run reports it with status 1, whatever
// it wrote there, and whether the records or the dialogue went there. A
// failed close of standard error cannot be told, but still gives status 1.
struct stream_close_case {
    const char* what;
    std::vector<std::string> arguments;  // none: the dialogue, the name typed
    const char* stream;                  // the file it goes to: stdout or stderr
};

void PrintTo(const stream_close_case& c, std::ostream* os) { *os << c.what; }

class stream_close : public traced_table<stream_close_case> {};

TEST_P(stream_close, that_fails_is_reported_with_status_1) {
    const stream_close_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    const auto given = [&c](const char* word) {
        return std::find(c.arguments.begin(), c.arguments.end(), word) != c.arguments.end();
    };
    const bool records_out = given("-");
    const bool into_list = given("list.html");
    // Its close is the one call on that file strace sees.
    const std::string launcher =
        strace_with("close", {"close:error=EIO"}, box.root.path / c.stream);
    run_result r = c.arguments.empty() ? run_with_input(box, launcher, {}, "codes.txt\n")
                                       : run_now(box, launcher, c.arguments);
    ASSERT_TRUE(fault_was_injected(box));
    const std::string dialogue =
        (c.arguments.empty() ? prompt : "") + processing + "codes.txt\r\n" + summary(made.count);
    const std::string failure = std::string(c.stream) == "stdout"
                                    ? "code2option: standard output: Input/output error\r\n"
                                    : "";
    const bool in_place = !records_out && !into_list;
    run_outcome expected{1,
                         records_out ? made.records : dialogue,
                         (records_out ? dialogue : "") + failure,
                         {{"codes.txt", in_place ? made.records : made.codes}}};
    if (into_list) expected.files["list.html"] = made.records;
    expect_outcome(box, r, expected);
}

INSTANTIATE_TEST_SUITE_P(
    injected, stream_close,
    testing::Values(
        stream_close_case{"standard output of -o -", {"-o", "-", "codes.txt"}, "stdout"},
        stream_close_case{"standard output of the dialogue", {}, "stdout"},
        stream_close_case{"standard output of a named file", {"codes.txt"}, "stdout"},
        stream_close_case{"standard output of -o OUT", {"-o", "list.html", "codes.txt"}, "stdout"},
        stream_close_case{"standard error of -o -", {"-o", "-", "codes.txt"}, "stderr"},
        stream_close_case{"standard error of the dialogue", {}, "stderr"}),
    [](const testing::TestParamInfo<stream_close_case>& info) {
        return name_of_case(info.param.what);
    });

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
            if (const char* why_not = why_no_ordinary_user(); why_not != nullptr)
                return {"", why_not};
            box.give_to_ordinary_user();
            if (chmod(box.work.c_str(), 0555) != 0) return {"", "cannot make work read-only"};
            return {as_ordinary_user(), ""};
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
    // The file system reserves no space (fallocate gives EOPNOTSUPP): the
    // free space must then be found before the first byte changes.
    bool no_reservation = false;
};

void PrintTo(const full_disk_case& c, std::ostream* os) { *os << c.what; }

class full_disk : public testing::TestWithParam<full_disk_case> {};

TEST_P(full_disk, leaves_the_file_whole_and_unchanged) {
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
    if (c.no_reservation) {
        if (const char* why_not = why_no_strace(); why_not != nullptr) GTEST_SKIP() << why_not;
        setup.launcher = strace_injecting("fallocate", "error=EOPNOTSUPP") + setup.launcher;
    }
    run_result r = run_now(box, setup.launcher, {"codes.txt"});
    if (c.no_reservation) {
        ASSERT_TRUE(fault_was_injected(box)) << "no reservation was asked for";
    }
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
                       "size=1M,nr_inodes=2"},
        full_disk_case{"hard link, no reservation", in_place_reason::hard_link, false, 300 * 1024,
                       "size=1M", true},
        full_disk_case{"extended attribute, no reservation", in_place_reason::extended_attribute,
                       false, 300 * 1024, "size=1M", true},
        full_disk_case{"read only directory, no reservation", in_place_reason::read_only_directory,
                       false, 600 * 1024, "size=1M,mode=0755", true}),
    [](const testing::TestParamInfo<full_disk_case>& info) {
        return name_of_case(info.param.what);
    });

class in_place : public testing::TestWithParam<in_place_reason> {};

TEST_P(in_place, a_shorter_conversion_cuts_the_tail) {
    sandbox box;
    make_temp_dir(box);
    // Blank lines give no record: the output is far shorter than the codes.
    const std::string codes = "1 2 3 4 5 6 7 8\r\n" + std::string(4000, '\n');
    const std::string r18 = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
    write_file(box.work / "codes.txt", codes);
    const in_place_setup setup = make_in_place(box, GetParam());
    if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
    run_result r = run_now(box, setup.launcher, {"codes.txt"});
    run_outcome expected{0,
                         processing + "codes.txt\r\n" + summary(1),
                         "",
                         {{"codes.txt", r18}},
                         names_for(GetParam())};
    if (GetParam() == in_place_reason::hard_link) expected.files["other.txt"] = r18;
    expect_outcome(box, r, expected);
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

using in_place_overwrite = traced;

TEST_F(in_place_overwrite, an_io_error_part_way_names_the_file_that_holds_the_conversion) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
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

class rename_fault : public traced_table<rename_fault_case> {};

TEST_P(rename_fault, is_a_failure_that_leaves_the_file_untouched) {
    const rename_fault_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    // Owned by another user, so that the new file's owner must be set.
    require_root("giving the file to uid 65534");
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
                    rename_fault_case{"refused change of mode", "fchmod,fchmodat", "error=EPERM"}),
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

using rename_path = traced;

TEST_F(rename_path, syncs_the_new_file_then_renames_then_syncs_the_directory) {
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    run_result r =
        run_now(box, strace_over("fsync,fdatasync,rename,renameat,renameat2", {}, {{}, true, true}),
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
    require_root("giving the file to uid 65534");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    // The owner first: a change of owner clears the set-id bits.
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 06755), 0);
    run_result r = run_now(box, "", {"codes.txt"});
    expect_outcome(box, r,
                   {0,
                    processing + "codes.txt\r\n" + summary(3),
                    std::nullopt,
                    {{"codes.txt", three_records}}});
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 06755u);
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, gid_t{65534}));
}

TEST(owner, a_read_only_directory_and_an_unwritable_TMPDIR_refuse_and_change_nothing) {
    require_ordinary_user();
    sandbox box;
    make_temp_dir(box);
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 0555), 0);  // closed to the user
    write_file(box.work / "codes.txt", three_codes);
    box.give_to_ordinary_user();
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    expect_refused(box, run_now(box, as_ordinary_user(), {"codes.txt"}), three_codes, 3);
}

// With SIGPIPE ignored, a closed pipe is a failed write like any other:
// reported, status 1; the run goes on, and the file is converted.
TEST_F(closed_pipe, with_SIGPIPE_ignored_is_reported_with_status_1) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const run_result r = run_into_head_one(box, "trap '' PIPE; ", " 2>../stderr");
    EXPECT_EQ(r.out, processing);
    EXPECT_EQ(r.err, "code2option: standard output: Broken pipe\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == made.records) << "the file is not converted";
    expect_nothing_left(box);
}

// ---------------------------------------------------------------------------
// Making the temporary file
// ---------------------------------------------------------------------------

// The unnamed temporary file beside the code file cannot be made: only a
// directory that takes no new file (EACCES, EPERM, EROFS) makes the run
// overwrite the file in place; any other error is a failure.
struct temp_error_case {
    const char* error;
    const char* reason;  // empty: converted in place
};

void PrintTo(const temp_error_case& c, std::ostream* os) { *os << c.error; }

class temp_file_error : public traced_table<temp_error_case> {};

TEST_P(temp_file_error, is_a_failure_unless_the_directory_takes_no_new_file) {
    const temp_error_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    const std::string probe =
        probe_calls([&made](const sandbox& b) { write_file(b.work / "codes.txt", made.codes); },
                    {"codes.txt"}, "openat");
    const int unnamed = index_of_call(probe, "openat", "O_TMPFILE");
    ASSERT_GT(unnamed, 0) << probe;
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_now(box,
                           strace_with("openat", {"openat:error=" + std::string(c.error) +
                                                  ":when=" + std::to_string(unnamed)}),
                           {"codes.txt"});
    EXPECT_NE(marked_calls(box).find("O_TMPFILE"), std::string::npos) << marked_calls(box);
    if (*c.reason != '\0') {
        expect_refused_because(box, r, made.codes, made.count, c.reason);
        return;
    }
    // Overwritten in place, its temporary file in TMPDIR.
    expect_converted(box, r, made);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before);
}

INSTANTIATE_TEST_SUITE_P(injected, temp_file_error,
                         testing::Values(temp_error_case{"EIO", "Input/output error"},
                                         temp_error_case{"ENOSPC", "No space left on device"},
                                         temp_error_case{"EDQUOT", "Disk quota exceeded"},
                                         temp_error_case{"ENAMETOOLONG", "File name too long"},
                                         temp_error_case{"EACCES", ""},
                                         temp_error_case{"EPERM", ""},
                                         temp_error_case{"EROFS", ""}),
                         [](const testing::TestParamInfo<temp_error_case>& info) {
                             return std::string(info.param.error);
                         });

// A code file whose absolute path nearly fills PATH_MAX: a temporary file's
// path beside it would not fit, but the run names files only relative to
// the directory it holds open, and replaces the file by rename.
TEST(long_paths, a_path_that_nearly_fills_PATH_MAX_is_replaced_by_rename) {
    sandbox box;
    make_temp_dir(box);
    fs::path dir = box.work;
    while (4089 - dir.string().size() > 250) dir /= std::string(200, 'd');
    fs::create_directories(dir);
    const fs::path file = dir / std::string(4089 - dir.string().size() - 1, 'c');
    ASSERT_EQ(file.string().size(), 4089u);
    const numbered_codes made = make_numbered_codes(64 * 1024);
    write_file(file, made.codes);
    const ino_t before = inode_of(file);
    run_result r = run_now(box, "", {file.string()});
    EXPECT_EQ(r.out, processing + file.string() + "\r\n" + summary(made.count));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(file) == made.records);
    EXPECT_NE(inode_of(file), before) << "overwritten in place, not renamed";
    EXPECT_EQ(list_names(dir), std::set<std::string>{file.filename().string()});
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

// Directories `depth` deep, each named `component`, made one inside the
// other from `dir` without ever naming a path of all of them (it can be
// longer than PATH_MAX); a descriptor of the deepest.
int make_deep_directories(int dir, const std::string& component, int depth) {
    int at = dup(dir);
    for (int k = 0; k < depth && at >= 0; ++k) {
        mkdirat(at, component.c_str(), 0755);
        const int next = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = next;
    }
    return at;
}

// A directory held open for the test, closed at its end.
struct open_directory {
    int fd;
    explicit open_directory(int opened) : fd(opened) {}
    open_directory(const open_directory&) = delete;
    open_directory& operator=(const open_directory&) = delete;
    ~open_directory() {
        if (fd >= 0) close(fd);
    }
};

// `rm -rf` of a tree deeper than PATH_MAX, which std::filesystem cannot
// remove, at the end of the test.
struct deep_tree {
    fs::path top;
    deep_tree(const deep_tree&) = delete;
    deep_tree& operator=(const deep_tree&) = delete;
    explicit deep_tree(fs::path path) : top(std::move(path)) {}
    ~deep_tree() { run_shell_line("rm -rf " + quote(top.string())); }
};

// A symbolic link whose target lies at a path longer than PATH_MAX: the
// links are followed one at a time, and the target is converted; the link
// stays the link it was.
TEST(long_paths, a_link_to_a_file_beyond_PATH_MAX_stays_a_link_and_its_target_is_converted) {
    sandbox box;
    make_temp_dir(box);
    const deep_tree tree(box.work / "deep");
    const std::string component(200, 'd');
    const open_directory work(open(box.work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(work.fd, 0);
    ASSERT_EQ(mkdirat(work.fd, "deep", 0755), 0);
    const open_directory deep(openat(work.fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // codes.txt -> deep/<15 levels>/hop -> <10 more levels>/real.txt: each
    // link under PATH_MAX, the whole path to real.txt over 5,000 bytes.
    const open_directory middle(make_deep_directories(deep.fd, component, 15));
    const open_directory bottom(make_deep_directories(middle.fd, component, 10));
    ASSERT_TRUE(deep.fd >= 0 && middle.fd >= 0 && bottom.fd >= 0);
    std::string to_middle = "deep";
    for (int k = 0; k < 15; ++k) to_middle += "/" + component;
    std::string to_real;
    for (int k = 0; k < 10; ++k) to_real += component + "/";
    ASSERT_EQ(symlinkat((to_middle + "/hop").c_str(), work.fd, "codes.txt"), 0);
    ASSERT_EQ(symlinkat((to_real + "real.txt").c_str(), middle.fd, "hop"), 0);
    const numbered_codes made = make_numbered_codes(64 * 1024);
    write_file(box.work / "codes.txt", made.codes);  // through both links
    const fs::path bottom_dir = "/proc/self/fd/" + std::to_string(bottom.fd);
    ASSERT_EQ(list_names(bottom_dir), std::set<std::string>{"real.txt"});
    run_result r = run_now(box, "", {"codes.txt"});
    expect_converted(box, r, made, {"codes.txt", "deep"});
    EXPECT_TRUE(fs::is_symlink(box.work / "codes.txt")) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(box.work / "codes.txt").string(), to_middle + "/hop");
    EXPECT_EQ(list_names(bottom_dir), std::set<std::string>{"real.txt"});
    EXPECT_EQ(list_names("/proc/self/fd/" + std::to_string(middle.fd)),
              (std::set<std::string>{component, "hop"}));
}

// ---------------------------------------------------------------------------
// Owners, permissions and what an overwrite in place must give back
// ---------------------------------------------------------------------------

// cap_net_raw, permitted and effective, as the kernel stores a version 2
// capability set: what `setcap cap_net_raw+ep` writes.
const std::string net_raw_capability(
    "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20);

bool set_capability(const fs::path& file) {
    return setxattr(file.c_str(), "security.capability", net_raw_capability.data(),
                    net_raw_capability.size(), 0) == 0;
}

std::string capability_of(const fs::path& file) {
    char value[64];
    const ssize_t size = getxattr(file.c_str(), "security.capability", value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

using in_place_attributes = traced;

// A write removes a file's capabilities even when root writes: in place,
// the run gives them back, before the file's last sync, so that they last
// as its content does.
TEST_F(in_place_attributes, root_keeps_a_file_capability) {
    require_root("setting a file capability");
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0755), 0);
    if (!set_capability(box.work / "codes.txt"))
        GTEST_SKIP() << "this file system takes no file capabilities";
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r =
        run_now(box, strace_with("fsetxattr,fsync,fdatasync", {}, box.work / "codes.txt", true),
                {"codes.txt"});
    expect_converted(box, r, made);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before) << "not rewritten in place";
    EXPECT_EQ(capability_of(box.work / "codes.txt"), net_raw_capability);
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 0755u);
    const std::string trace = read_file(box.root.path / "trace");
    const std::size_t given_back = trace.rfind("fsetxattr(");
    ASSERT_NE(given_back, std::string::npos) << trace;
    EXPECT_LT(given_back, trace.rfind("sync(")) << "given back after the last sync:\n" << trace;
}

// The overwrite took the set-id bits (an ordinary user's own file with a
// second name) or the capabilities (root's file) that the run then gives
// back: where that fails, the file is converted but the failure is said.
struct give_back_case {
    const char* what;
    bool capability;  // else set-id bits
    const char* call;
};

void PrintTo(const give_back_case& c, std::ostream* os) { *os << c.what; }

class give_back_fault : public traced_table<give_back_case> {};

TEST_P(give_back_fault, is_reported_after_the_conversion) {
    require_root("setting set-id bits of uid 65534 and file capabilities");
    const give_back_case& c = GetParam();
    if (!c.capability) require_ordinary_user();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    std::set<std::string> names{"codes.txt"};
    const fs::path file = box.work / "codes.txt";
    if (c.capability) {
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        if (!set_capability(file)) GTEST_SKIP() << "this file system takes no file capabilities";
    } else {
        fs::create_hard_link(file, box.work / "other.txt");
        names.insert("other.txt");
        box.give_to_ordinary_user();
        ASSERT_EQ(chmod(file.c_str(), 06755), 0);
    }
    const ino_t before = inode_of(file);
    const std::string launcher = strace_with(c.call, {std::string(c.call) + ":error=EPERM"}, file) +
                                 (c.capability ? "" : nobody);
    run_result r = run_now(box, launcher, {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    expect_outcome(box, r,
                   {1,
                    dialogue_of(made),
                    "code2option: codes.txt: Operation not permitted (after the file was "
                    "converted)\r\n",
                    {{"codes.txt", made.records}},
                    names});
    EXPECT_EQ(inode_of(file), before) << "not rewritten in place";
}

INSTANTIATE_TEST_SUITE_P(injected, give_back_fault,
                         testing::Values(give_back_case{"the set-id bits", false, "fchmod"},
                                         give_back_case{"a file capability", true, "fsetxattr"}),
                         [](const testing::TestParamInfo<give_back_case>& info) {
                             return name_of_case(info.param.what);
                         });

// An ordinary user's run on files of various owners and modes: converted
// with owner, group and mode kept (in place where a new file could not get
// them), or refused before anything is written where the run could not
// give back what a write takes.
struct ordinary_owner_case {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool capability;
    bool hard_linked;
    bool renamed;         // converted by rename: a new file
    const char* refusal;  // empty: converted
};

void PrintTo(const ordinary_owner_case& c, std::ostream* os) { *os << c.what; }

class ordinary_owner : public testing::TestWithParam<ordinary_owner_case> {};

TEST_P(ordinary_owner, keeps_what_the_file_had_or_refuses) {
    require_root("giving files to uid 65534");
    require_ordinary_user();
    const ordinary_owner_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    std::set<std::string> names{"codes.txt"};
    if (c.hard_linked) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        names.insert("other.txt");
    }
    box.give_to_ordinary_user();
    // The owner first: a change of owner clears the set-id bits.
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), c.mode), 0);
    if (c.capability && !set_capability(box.work / "codes.txt"))
        GTEST_SKIP() << "this file system takes no file capabilities";
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_now(box, nobody, {"codes.txt"});
    if (*c.refusal != '\0') {
        expect_refused_because(box, r, made.codes, made.count, c.refusal, names);
    } else {
        expect_converted(box, r, made, names);
        EXPECT_EQ(inode_of(box.work / "codes.txt") != before, c.renamed);
    }
    EXPECT_EQ(mode_of(box.work / "codes.txt"), c.mode);
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(c.uid, c.gid));
    if (c.capability) {
        EXPECT_EQ(capability_of(box.work / "codes.txt"), net_raw_capability);
    }
}

INSTANTIATE_TEST_SUITE_P(
    as_uid_65534, ordinary_owner,
    testing::Values(
        ordinary_owner_case{"its own file of its own group", 65534, 65534, 0640, false, false, true,
                            ""},
        ordinary_owner_case{"its own file of a group it is not in", 65534, 0, 0640, false, false,
                            false, ""},
        ordinary_owner_case{"its own set-id file with a second name", 65534, 65534, 06755, false,
                            true, false, ""},
        ordinary_owner_case{
            "set-group-ID for a group it is not in", 65534, 0, 02775, false, false, false,
            "its set-group-ID bit would be lost: only a member of its group may set it again"},
        ordinary_owner_case{
            "set-user-ID of another owner", 0, 0, 04777, false, false, false,
            "its set-user-ID or set-group-ID bit would be lost: only its owner may set it again"},
        ordinary_owner_case{
            "a file capability without CAP_SETFCAP", 65534, 65534, 0755, true, false, false,
            "its file capabilities would be lost: setting them again needs CAP_SETFCAP"}),
    [](const testing::TestParamInfo<ordinary_owner_case>& info) {
        return name_of_case(info.param.what);
    });

// A directory that may be written and searched but not read: it cannot be
// opened for its sync, so its file system is synced instead.
TEST(owner, a_directory_that_may_not_be_read_is_synced_through_its_file_system) {
    require_ordinary_user();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    box.give_to_ordinary_user();
    ASSERT_EQ(chmod(box.work.c_str(), 0333), 0);
    run_result r = run_now(box, as_ordinary_user(), {"codes.txt"});
    ASSERT_EQ(chmod(box.work.c_str(), 0755), 0);
    expect_converted(box, r, made);
}

// An append-only flag, removed at the end of the test so that the file can go.
struct append_only_guard {
    fs::path file;
    append_only_guard(const append_only_guard&) = delete;
    append_only_guard& operator=(const append_only_guard&) = delete;
    explicit append_only_guard(fs::path path) : file(std::move(path)) {}
    ~append_only_guard() { run_shell_line("chattr -a " + quote(file.string()) + " 2>/dev/null"); }
    bool set() const {
        return run_shell_line("chattr +a " + quote(file.string()) + " 2>/dev/null") == 0;
    }
};

// The file made append-only (chattr +a) while its overwrite is under way:
// the overwrite completes and a longer conversion needs no cut, so the
// file is whole and converted, and nothing calls it damaged.
TEST_F(in_place_overwrite, a_file_made_append_only_part_way_is_converted_whole) {
    require_root("chattr +a");
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    {
        write_file(box.root.path / "flag-probe", "");
        const append_only_guard probe(box.root.path / "flag-probe");
        if (!probe.set()) GTEST_SKIP() << "chattr +a does not work here";
    }
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    const append_only_guard guard(box.work / "codes.txt");
    held_run run = start_held(box, hold_in_the_overwrite(box), {"codes.txt"}, processing);
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    ASSERT_TRUE(guard.set());
    run_result r = finish(box, run);
    expect_converted(box, r, made, {"codes.txt", "other.txt"});
    EXPECT_TRUE(read_file(box.work / "other.txt") == made.records);
}

// A fault in the overwrite in place: before any byte of the file changed,
// the file is as it was and only the fault is reported; part-way, the file
// is damaged, said so, and the whole conversion is kept under a name given
// in the reason; the new backup, then the only copy of the codes, replaces
// the older one at once.
struct overwrite_fault_case {
    const char* what;
    const char* calls;
    const char* fault;
    bool backup;
    bool torn;
    // Blank lines after the codes make the conversion shorter than the
    // file: its old tail must be cut.
    bool shorter = false;
};

void PrintTo(const overwrite_fault_case& c, std::ostream* os) { *os << c.what; }

class overwrite_fault : public traced_table<overwrite_fault_case> {};

TEST_P(overwrite_fault, calls_the_file_damaged_only_when_it_is) {
    const overwrite_fault_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    const std::string codes = made.codes + (c.shorter ? std::string(1 << 20, '\n') : "");
    write_file(box.work / "codes.txt", codes);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    std::set<std::string> names{"codes.txt", "other.txt"};
    std::vector<std::string> arguments{"codes.txt"};
    if (c.backup) {
        write_file(box.work / "codes.txt~", older_backup);
        names.insert("codes.txt~");
        arguments.insert(arguments.begin(), "--backup");
    }
    run_result r =
        run_now(box, strace_injecting(c.calls, c.fault, box.work / "codes.txt"), arguments);
    ASSERT_TRUE(fault_was_injected(box));
    if (!c.torn) {
        expect_refused_because(box, r, codes, made.count, "Input/output error", names);
        EXPECT_TRUE(read_file(box.work / "other.txt") == codes);
        if (c.backup) {
            EXPECT_EQ(read_file(box.work / "codes.txt~"), older_backup);
        }
        return;
    }
    const std::vector<std::string> kept = names_beginning(box.work, ".codes.txt.");
    ASSERT_EQ(kept.size(), 1u) << "the whole conversion is not kept beside the file";
    // The file itself is torn: what it holds is not checked, only its names.
    run_outcome expected{1,
                         processing + "codes.txt\r\n" + no_write_back + summary(made.count),
                         "code2option: codes.txt: Input/output error; the file is damaged, and "
                         "its whole conversion is in " +
                             kept[0] + "\r\n",
                         {{kept[0], made.records}},
                         names};
    // The codes, in the backup.
    if (c.backup) expected.files["codes.txt~"] = codes;
    expect_outcome(box, r, expected);
}

INSTANTIATE_TEST_SUITE_P(
    injected, overwrite_fault,
    testing::Values(overwrite_fault_case{"a failed seek before any byte", "lseek",
                                         "error=EIO:when=1", false, false},
                    overwrite_fault_case{"a failed first write", "write,pwrite64,writev",
                                         "error=EIO:when=1", false, false},
                    overwrite_fault_case{"a failed first write, with a backup",
                                         "write,pwrite64,writev", "error=EIO:when=1", true, false},
                    overwrite_fault_case{"a failed second write", "write,pwrite64,writev",
                                         "error=EIO:when=2", false, true},
                    overwrite_fault_case{"a failed second write, with a backup",
                                         "write,pwrite64,writev", "error=EIO:when=2", true, true},
                    overwrite_fault_case{"a failed cut of the old tail", "ftruncate",
                                         "error=EIO:when=1", false, true, true},
                    overwrite_fault_case{"a failed cut of the old tail, with a backup", "ftruncate",
                                         "error=EIO:when=1", true, true, true}),
    [](const testing::TestParamInfo<overwrite_fault_case>& info) {
        return name_of_case(info.param.what);
    });

// The order of the overwrite's calls on the code file, for a shorter
// conversion: the writes, a sync, the cut of the old tail, a sync again, so
// that a crash after the run never finds an unsynced file or an old tail.
TEST_F(in_place_overwrite, writes_syncs_cuts_and_syncs_again) {
    sandbox box;
    make_temp_dir(box);
    const std::string codes = "1 2 3 4 5 6 7 8\r\n" + std::string(4000, '\n');
    write_file(box.work / "codes.txt", codes);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    run_result r = run_now(box,
                           strace_with("write,pwrite64,writev,fsync,fdatasync,ftruncate", {},
                                       box.work / "codes.txt", true),
                           {"codes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.work / "codes.txt"), "1 2 346 7 8 5 6: 7 x 8 </option>\r\n");
    std::vector<std::string> steps;
    std::istringstream trace(read_file(box.root.path / "trace"));
    for (std::string line; std::getline(trace, line);) {
        const std::size_t start = line.find_first_not_of("0123456789 ");
        const std::string call = line.substr(start, line.find('(', start) - start);
        const std::string step = call.find("write") != std::string::npos  ? "write"
                                 : call.find("sync") != std::string::npos ? "sync"
                                                                          : call;
        if (steps.empty() || steps.back() != step || step != "write") steps.push_back(step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"write", "sync", "ftruncate", "sync"}))
        << read_file(box.root.path / "trace");
}

// The backup copy's sync comes before it replaces the older backup and
// before the code file changes: after a crash the copy, the only one of
// the codes, is never an empty file. In place, it replaces the older
// backup only after the code file's last sync.
struct backup_order_case {
    const char* what;
    bool elsewhere;  // the file on another file system: renamed, its backup a copy
};

void PrintTo(const backup_order_case& c, std::ostream* os) { *os << c.what; }

class backup_copy_order : public traced_table<backup_order_case> {};

// The first line of the trace that holds both `a` and `b`; npos if none.
std::size_t line_with(const std::vector<std::string>& lines, const std::string& a,
                      const std::string& b) {
    for (std::size_t at = 0; at < lines.size(); ++at)
        if (lines[at].find(a) != std::string::npos && lines[at].find(b) != std::string::npos)
            return at;
    return std::string::npos;
}

TEST_P(backup_copy_order, syncs_the_copy_before_it_replaces_anything) {
    const backup_order_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(64 * 1024);
    const auto elsewhere = place_codes_for_a_copied_backup(box, c.elsewhere, made.codes);
    if (elsewhere && !elsewhere->disk.mounted)
        GTEST_SKIP() << "the caller may not mount a small tmpfs";
    write_file(box.work / "codes.txt~", older_backup);
    run_result r = run_now(box,
                           strace_over("fsync,fdatasync,rename,renameat,renameat2,write,pwrite64",
                                       {}, {{}, true, true}),
                           {"--backup", "codes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(read_file(box.work / "codes.txt~") == made.codes);
    std::vector<std::string> lines;
    std::istringstream trace(read_file(box.root.path / "trace"));
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
    // Made without a name, the copy shows as "#INODE" in its directory.
    const std::string copy = "/#" + std::to_string(inode_of(box.work / "codes.txt~")) + ">";
    const std::size_t synced = line_with(lines, "sync(", copy);
    const std::size_t replaced = line_with(lines, "rename", "\"codes.txt~\")");
    const std::size_t touched = c.elsewhere ? line_with(lines, "rename", "\"real.txt\")")
                                            : line_with(lines, "write(", "codes.txt>");
    const std::string all = read_file(box.root.path / "trace");
    ASSERT_NE(synced, std::string::npos) << "the backup copy was never synced:\n" << all;
    ASSERT_NE(replaced, std::string::npos) << all;
    ASSERT_NE(touched, std::string::npos) << all;
    EXPECT_LT(synced, replaced) << all;
    EXPECT_LT(synced, touched) << all;
    if (!c.elsewhere) {
        // In place, the copy replaces the older backup only once the
        // overwrite is synced: before that, the older backup may be the
        // only whole copy of anything.
        std::size_t file_synced = std::string::npos;
        for (std::size_t at = 0; at < lines.size(); ++at)
            if (lines[at].find("sync(") != std::string::npos &&
                lines[at].find("/codes.txt>") != std::string::npos)
                file_synced = at;
        ASSERT_NE(file_synced, std::string::npos) << "the code file was never synced:\n" << all;
        EXPECT_LT(file_synced, replaced) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(with_a_backup, backup_copy_order,
                         testing::Values(backup_order_case{"in place", false},
                                         backup_order_case{"across file systems", true}),
                         [](const testing::TestParamInfo<backup_order_case>& info) {
                             return name_of_case(info.param.what);
                         });

// ---------------------------------------------------------------------------
// Clean-up that fails, and a failure after the file changed
// ---------------------------------------------------------------------------

using clean_up = traced;

// In place, the temporary file that cannot be removed after the overwrite
// holds the whole conversion: the reason says where.
TEST_F(clean_up, a_temporary_file_that_cannot_be_removed_after_the_overwrite_is_reported) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    run_result r =
        run_now(box, strace_injecting("unlink,unlinkat", "error=EIO:when=1"), {"codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    const std::vector<std::string> left = names_beginning(box.work, ".codes.txt.");
    ASSERT_EQ(left.size(), 1u);
    expect_outcome(
        box, r,
        {1,
         dialogue_of(made),
         "code2option: codes.txt: its whole conversion is also left in " + left[0] +
             ", which could not be removed: Input/output error (after the file was converted)\r\n",
         {{"codes.txt", made.records}, {"other.txt", made.records}, {left[0], made.records}}});
}

// A new OUT on a file system without unnamed files and without renames that
// refuse a taken name gets its name by a link, and its temporary name then
// goes: where that removal fails, OUT is complete all the same, and the
// name left is said.
TEST_F(clean_up, a_second_name_of_a_new_output_that_cannot_be_removed_is_said) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    const std::vector<std::string> arguments{"-o", "list.html", "codes.txt"};
    const std::string no_unnamed_file = refuse_unnamed_file(
        probe_calls([&made](const sandbox& b) { write_file(b.work / "codes.txt", made.codes); },
                    arguments, "openat"));
    run_result r =
        run_now(box,
                strace_with("openat,renameat2,unlinkat",
                            {no_unnamed_file, "renameat2:error=EINVAL", "unlinkat:error=EIO"}),
                arguments);
    ASSERT_TRUE(fault_was_injected(box));
    const std::vector<std::string> left = names_beginning(box.work, ".list.html.");
    ASSERT_EQ(left.size(), 1u) << "no second name left";
    expect_outcome(
        box, r,
        {1,
         dialogue_of(made),
         "code2option: list.html: " + left[0] +
             ", a second name of it, could not be removed: Input/output error (after "
             "the file was converted)\r\n",
         {{"codes.txt", made.codes}, {"list.html", made.records}, {left[0], made.records}}});
}

// A copy whose removal fails, after a failure of its own, keeps its name in
// the run, so that the reason says it: in place with a backup, the copy of
// the codes named from the start (no unnamed file for it), its sync fails,
// and so does every removal.
TEST_F(clean_up, a_backup_copy_that_failed_and_cannot_be_removed_is_said) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    const auto lay_out = [&made](const sandbox& b) {
        write_file(b.work / "codes.txt", made.codes);
        write_file(b.work / "codes.txt~", older_backup);
        fs::create_hard_link(b.work / "codes.txt", b.work / "other.txt");
    };
    lay_out(box);
    const std::vector<std::string> arguments{"-b", "codes.txt"};
    // The second unnamed file of the run is the backup's copy.
    const int copy_open =
        index_of_call(probe_calls(lay_out, arguments, "openat"), "openat", "O_TMPFILE", 2);
    ASSERT_GT(copy_open, 0);
    const std::string launcher =
        strace_over("openat,fsync,unlinkat",
                    {"openat:error=EOPNOTSUPP:when=" + std::to_string(copy_open),
                     "unlinkat:error=EIO", "fsync:error=EIO:when=2"},
                    {{}, false, true});
    run_result r = run_now(box, launcher, arguments);
    ASSERT_NE(marked_calls(box).find("fsync("), std::string::npos);
    ASSERT_NE(marked_calls(box).find(".codes.txt~."), std::string::npos)
        << "the failed sync is not the copy's:\n"
        << marked_calls(box);
    const std::vector<std::string> copy = names_beginning(box.work, ".codes.txt~.");
    ASSERT_EQ(copy.size(), 1u) << "no copy left";
    expect_refused(box, r, made.codes, made.count,
                   {"codes.txt", "codes.txt~", "other.txt", copy[0]});
    EXPECT_EQ(r.err,
              "code2option: codes.txt: cannot keep the old content in codes.txt~: "
              "Input/output error; " +
                  copy[0] + " (the old content) could not be removed: Input/output error\r\n");
    EXPECT_EQ(read_file(box.work / "codes.txt~"), older_backup);
    EXPECT_TRUE(read_file(box.work / copy[0]) == made.codes);
}

// In place with a backup, on a file system with room for the copies but
// not for the growth: the run fails after it named its files, and cannot
// remove them either. The reason names each, and the older backup stays.
TEST_F(clean_up, files_that_cannot_be_removed_after_a_failure_are_named) {
    sandbox box;
    make_temp_dir(box);
    const no_room_to_grow full(box);
    if (!full.disk.mounted) GTEST_SKIP() << "the caller may not mount a small tmpfs";
    const numbered_codes& made = full.made;
    run_result r =
        run_now(box, strace_injecting("unlink,unlinkat", "error=EIO"), {"--backup", "codes.txt"});
    ASSERT_TRUE(fault_was_injected(box));
    const std::vector<std::string> temp = names_beginning(box.work, ".codes.txt.");
    const std::vector<std::string> copy = names_beginning(box.work, ".codes.txt~.");
    ASSERT_EQ(temp.size(), 1u);
    ASSERT_EQ(copy.size(), 1u);
    expect_refused(box, r, made.codes, made.count,
                   {"codes.txt", "codes.txt~", "other.txt", temp[0], copy[0]});
    EXPECT_EQ(r.err, "code2option: codes.txt: No space left on device; " + temp[0] +
                         " (the new content, unused) could not be removed: Input/output error; " +
                         copy[0] +
                         " (the old content) could not be removed: Input/output error\r\n");
    EXPECT_EQ(read_file(box.work / "codes.txt~"), older_backup);
    EXPECT_TRUE(read_file(box.work / temp[0]) == made.records);
    EXPECT_TRUE(read_file(box.work / copy[0]) == made.codes);
}

// A write the system held back may fail only at the close of the new file,
// after the rename: reported, status 1, in the dialogue too, but never as
// "could not write file" (the file holds its records).
TEST_F(rename_path, a_failed_close_of_the_new_file_is_reported_after_the_conversion) {
    for (const bool dialogue : {false, true}) {
        SCOPED_TRACE(dialogue ? "the name typed into the dialogue"
                              : "the name on the command line");
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        const std::vector<std::string> arguments =
            dialogue ? std::vector<std::string>{} : std::vector<std::string>{"codes.txt"};
        // The new file is made without a name: its descriptor shows "#INODE".
        const std::string probe =
            probe_calls([&made](const sandbox& b) { write_file(b.work / "codes.txt", made.codes); },
                        {"codes.txt"}, "close");
        const int close_of_new = index_of_call(probe, "close", "/#");
        ASSERT_GT(close_of_new, 0) << probe;
        const std::string launcher =
            strace_injecting("close", "error=EIO:when=" + std::to_string(close_of_new));
        run_result r = dialogue ? run_with_input(box, launcher, arguments, "codes.txt\n")
                                : run_now(box, launcher, arguments);
        ASSERT_TRUE(fault_was_injected(box));
        expect_outcome(
            box, r,
            {1,
             (dialogue ? prompt : "") + dialogue_of(made),
             "code2option: codes.txt: Input/output error (after the file was converted)\r\n",
             {{"codes.txt", made.records}}});
    }
}

// Every step after the file changed that can fail, on each path: the
// failure is reported with status 1 and "(after the file was converted)",
// never as "could not write file", and the file holds its records. Where
// the file's own sync failed, the whole conversion is also kept, and named.
enum class settled_path {
    renamed,
    renamed_with_backup,
    in_place,
    in_place_with_backup,
    new_output,
    output
};

struct settle_fault_case {
    const char* what;
    settled_path path;
    const char* call;               // the call that fails
    const char* marker;             // what its line holds, as strace -y shows it
    int nth;                        // of those after the change
    bool keeps_conversion = false;  // the reason names a kept copy of the conversion
    bool older_left = false;        // the older backup's hidden name could not be removed
    bool no_swap = false;           // the file system swaps no names (RENAME_EXCHANGE refused)
};

void PrintTo(const settle_fault_case& c, std::ostream* os) { *os << c.what; }

class settle_fault : public traced_table<settle_fault_case> {};

bool is_in_place(settled_path path) {
    return path == settled_path::in_place || path == settled_path::in_place_with_backup;
}

bool has_backup(settled_path path) {
    return path == settled_path::renamed_with_backup || path == settled_path::in_place_with_backup;
}

bool into_output(settled_path path) {
    return path == settled_path::new_output || path == settled_path::output;
}

// The line of the trace that changes the replaced file.
std::string change_of(settled_path path) {
    switch (path) {
        case settled_path::renamed:
        case settled_path::renamed_with_backup:
            return "\"codes.txt\")";
        case settled_path::in_place:
        case settled_path::in_place_with_backup:
            return "write(";  // the first write traced: the overwrite's
        case settled_path::new_output:
            return "\"list.html\", AT_SYMLINK_FOLLOW)";
        case settled_path::output:
            return "\"list.html\")";
    }
    return {};
}

TEST_P(settle_fault, is_reported_after_the_conversion_and_the_file_holds_its_records) {
    const settle_fault_case& c = GetParam();
    const numbered_codes made = make_numbered_codes(64 * 1024);
    const std::string replaced = into_output(c.path) ? "list.html" : "codes.txt";
    std::set<std::string> names{"codes.txt", replaced};
    if (is_in_place(c.path)) names.insert("other.txt");
    if (has_backup(c.path)) names.insert("codes.txt~");
    const auto lay_out = [&](const sandbox& b) {
        write_file(b.work / "codes.txt", made.codes);
        if (is_in_place(c.path)) fs::create_hard_link(b.work / "codes.txt", b.work / "other.txt");
        if (has_backup(c.path)) write_file(b.work / "codes.txt~", older_backup);
        if (c.path == settled_path::output) write_file(b.work / "list.html", "the old page\n");
    };
    std::vector<std::string> arguments{"codes.txt"};
    if (has_backup(c.path)) arguments.insert(arguments.begin(), "--backup");
    if (into_output(c.path)) arguments.insert(arguments.begin(), {"-o", "list.html"});
    // Traced on the main thread: the overwrite's writes are its first.
    const std::string change_call = is_in_place(c.path) ? "write" : "renameat,renameat2,linkat";
    const std::vector<std::string> refused =
        c.no_swap ? std::vector<std::string>{swap_refused} : std::vector<std::string>{};
    const std::string probe = probe_calls(lay_out, arguments, change_call + "," + c.call, refused);
    // With a backup, the new file and the old swap names where they can.
    const std::string change = is_in_place(c.path) ? "/codes.txt>, "
                               : c.path == settled_path::renamed_with_backup && !c.no_swap
                                   ? "\"codes.txt\", RENAME_EXCHANGE)"
                                   : change_of(c.path);
    const int nth = index_of_call_after(probe, change, c.call, c.marker, c.nth);
    ASSERT_GT(nth, 0) << "no such call after the change:\n" << probe;
    sandbox box;
    make_temp_dir(box);
    lay_out(box);
    std::vector<std::string> faults = refused;
    faults.push_back(c.call + std::string(":error=EIO:when=") + std::to_string(nth));
    run_result r = run_now(
        box, strace_showing_paths(c.call + std::string(c.no_swap ? ",renameat2" : ""), faults),
        arguments);
    ASSERT_NE(marked_calls(box).find(c.marker), std::string::npos) << "not the call aimed at:\n"
                                                                   << marked_calls(box);
    // Converted, the codes kept in the backup, and what the reason names.
    run_outcome expected{1, dialogue_of(made), std::nullopt, {{replaced, made.records}}, names};
    if (is_in_place(c.path)) expected.files["other.txt"] = made.records;
    if (into_output(c.path)) expected.files["codes.txt"] = made.codes;
    if (has_backup(c.path)) expected.files["codes.txt~"] = made.codes;
    std::string kept_note;
    if (c.keeps_conversion) {
        const std::vector<std::string> kept = names_beginning(box.work, ".codes.txt.");
        ASSERT_EQ(kept.size(), 1u) << "the whole conversion is not kept beside the file";
        expected.files[kept[0]] = made.records;
        kept_note = "; its whole conversion is also kept in " + kept[0];
    }
    if (c.older_left) {
        const std::vector<std::string> left = names_beginning(box.work, ".codes.txt~.");
        ASSERT_EQ(left.size(), 1u) << "the older backup's hidden name is gone";
        expected.files[left[0]] = older_backup;
        kept_note = "; the older backup is still in " + left[0];
    }
    expected.err = "code2option: " + replaced + ": Input/output error" + kept_note +
                   " (after the file was converted)\r\n";
    expect_outcome(box, r, expected);
}

INSTANTIATE_TEST_SUITE_P(
    injected, settle_fault,
    testing::Values(
        settle_fault_case{"renamed, the directory's sync", settled_path::renamed, "fsync",
                          "/work>)", 1},
        settle_fault_case{"renamed with a backup, the directory's sync after the swap",
                          settled_path::renamed_with_backup, "fsync", "/work>)", 1},
        settle_fault_case{"renamed with a backup, the new file's close",
                          settled_path::renamed_with_backup, "close", "/#", 1},
        settle_fault_case{"no swap, renamed with a backup, the file's directory's sync",
                          settled_path::renamed_with_backup, "fsync", "/work>)", 1, false, false,
                          true},
        settle_fault_case{"no swap, renamed with a backup, the backup's directory's sync",
                          settled_path::renamed_with_backup, "fsync", "/work>)", 2, false, false,
                          true},
        settle_fault_case{
            "no swap, renamed with a backup, the removal of the older backup's hidden name",
            settled_path::renamed_with_backup, "unlinkat", ".codes.txt~.", 1, false, true, true},
        settle_fault_case{"a new output, its directory's sync", settled_path::new_output, "fsync",
                          "/work>)", 1},
        settle_fault_case{"a new output, its close", settled_path::new_output, "close", "/#", 1},
        settle_fault_case{"an output replaced, its directory's sync", settled_path::output, "fsync",
                          "/work>)", 1},
        settle_fault_case{"in place, the file's sync after the overwrite", settled_path::in_place,
                          "fsync", "/codes.txt>)", 1, true},
        settle_fault_case{"in place, the file's sync after its attributes", settled_path::in_place,
                          "fsync", "/codes.txt>)", 2, true},
        settle_fault_case{"in place, the directory's sync", settled_path::in_place, "fsync",
                          "/work>)", 1},
        settle_fault_case{"in place, the file's close", settled_path::in_place, "close",
                          "/codes.txt>)", 1},
        settle_fault_case{"in place with a backup, the file's sync after the overwrite",
                          settled_path::in_place_with_backup, "fsync", "/codes.txt>)", 1, true},
        settle_fault_case{"in place with a backup, the directory's sync",
                          settled_path::in_place_with_backup, "fsync", "/work>)", 1}),
    [](const testing::TestParamInfo<settle_fault_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// A new output file
// ---------------------------------------------------------------------------

using output = traced;

// A file made under OUT's name by someone else while the run is held after
// its pass is never replaced: the new output had no name (it is linked to
// OUT's name), or one (renamed without replacing), or one on a file system
// that cannot rename without replacing (linked, then its name removed), or
// one that makes no links either (the name found taken before a rename).
TEST_F(output, a_file_made_under_its_name_during_the_run_is_never_replaced) {
    enum class route { unnamed, renamed, linked, checked };
    for (const route way : {route::unnamed, route::renamed, route::linked, route::checked}) {
        const char* const ways[] = {"unnamed", "renamed", "linked", "checked"};
        SCOPED_TRACE(ways[static_cast<int>(way)]);
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        const std::vector<std::string> arguments{"-o", "list.html", "codes.txt"};
        std::vector<std::string> faults;
        if (way != route::unnamed) {
            faults.push_back(refuse_unnamed_file(probe_calls(
                [&made](const sandbox& b) { write_file(b.work / "codes.txt", made.codes); },
                arguments, "openat")));
        }
        if (way == route::linked || way == route::checked)
            faults.push_back("renameat2:error=EINVAL");
        if (way == route::checked) faults.push_back("linkat:error=EPERM");
        // Stopped at the dialogue's first line: the pass is done, OUT not
        // made. strace stays, to inject the faults that come after it.
        faults.push_back("write:" + stopped_there + ":when=1");
        held_run run = start_held(box, strace_with("openat,renameat2,linkat,write", faults),
                                  arguments, processing);
        ASSERT_TRUE(run.held) << why_not_held(box, run);
        write_file(box.work / "list.html", "someone else's page\n");
        run_result r = finish_stopped(box, run);
        EXPECT_NE(marked_calls(box).find("// Processing"), std::string::npos) << marked_calls(box);
        if (way == route::linked || way == route::checked) {
            EXPECT_NE(marked_calls(box).find("renameat2("), std::string::npos) << marked_calls(box);
        }
        if (way == route::checked) {
            EXPECT_NE(marked_calls(box).find("linkat("), std::string::npos) << marked_calls(box);
        }
        expect_outcome(box, r,
                       {1,
                        dialogue_of(made) + "could not write file list.html\r\n",
                        "code2option: list.html: File exists\r\n",
                        {{"codes.txt", made.codes}, {"list.html", "someone else's page\n"}}});
    }
}

// ---------------------------------------------------------------------------
// overlayfs
// ---------------------------------------------------------------------------

// The work directory as the merged view of an overlay whose lower layer
// holds codes.txt with a second name, other.txt, for one test.
struct overlay_work {
    fs::path lower;
    fs::path merged;
    bool mounted = false;
    overlay_work(const sandbox& box, const std::string& codes)
        : lower(box.root.path / "lower"), merged(box.work) {
        for (const char* dir : {"lower", "upper", "overlay-work"})
            fs::create_directory(box.root.path / dir);
        write_file(lower / "codes.txt", codes);
        fs::create_hard_link(lower / "codes.txt", lower / "other.txt");
        const std::string options = "lowerdir=" + lower.string() +
                                    ",upperdir=" + (box.root.path / "upper").string() +
                                    ",workdir=" + (box.root.path / "overlay-work").string();
        mounted = ::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
    }
    overlay_work(const overlay_work&) = delete;
    overlay_work& operator=(const overlay_work&) = delete;
    ~overlay_work() {
        if (mounted) {
            EXPECT_EQ(::umount2(merged.c_str(), 0), 0) << "the overlay stays mounted";
        }
    }
};

using overlay = traced;

// A file of the lower layer is copied up to the upper one (a new inode, no
// longer linked to other.txt) by the run's own open for writing: that is
// no change by another program, and the file is converted; the lower
// layer is never written. A file another program moves under the name just
// before that open is still one: the run refuses it.
TEST_F(overlay, the_run_s_own_copy_up_is_no_change_and_another_program_s_move_is) {
    require_root("an overlay mount");
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "a twin moved under the name" : "the run alone");
        sandbox box;
        make_temp_dir(box);
        const numbered_codes made = make_numbered_codes(64 * 1024);
        const overlay_work layers(box, made.codes);
        if (!layers.mounted) GTEST_SKIP() << "no overlay can be mounted here";
        if (!moved) {
            run_result r = run_now(box, "", {"codes.txt"});
            // other.txt is the lower layer's, as the copy-up left it.
            expect_outcome(box, r,
                           {0,
                            dialogue_of(made),
                            "",
                            {{"codes.txt", made.records}, {"other.txt", made.codes}}});
        } else {
            // Held right before its open of the file for writing, which
            // copies it up: at its look at the name before it (the run's
            // first readlinkat).
            held_run run = start_held(
                box, strace_injecting("readlinkat", "delay_exit=" + until_let_go + ":when=1"),
                {"codes.txt"}, "");
            ASSERT_TRUE(run.held) << why_not_held(box, run);
            const std::string twin(made.codes.size(), '9');
            write_file(box.work / "twin", twin);
            fs::rename(box.work / "twin", box.work / "codes.txt");
            run_result r = finish(box, run);
            ASSERT_TRUE(fault_was_injected(box));
            expect_refused_because(box, r, twin, made.count, changed_reason,
                                   {"codes.txt", "other.txt"});
            EXPECT_TRUE(read_file(box.work / "other.txt") == made.codes);
        }
        EXPECT_TRUE(read_file(layers.lower / "codes.txt") == made.codes)
            << "the lower layer changed";
    }
}

// ---------------------------------------------------------------------------
// A write cut short
// ---------------------------------------------------------------------------

// A write that a signal cuts short before it wrote anything (EINTR) is made
// again: the third write of each thread, the blocks' thread among them.
TEST_F(write_fault, a_write_cut_short_by_a_signal_is_made_again) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 16 << 20);
    run_result r = run_now(
        box, strace_over("write", {"write:error=EINTR:when=3"}, {{}, true, true}), {"codes.txt"});
    const std::string marked = marked_calls(box);
    EXPECT_NE(marked.find("/#"), std::string::npos)
        << "no write to the temporary file was cut short:\n"
        << marked;
    expect_converted(box, r, made);
}

// Every call that a signal can cut short (EINTR) is made again, on every
// path: EINTR injected into the one call a case aims at (a probe run finds
// which of its kind it is), and the run converts exactly as without it, by
// the same method (a call whose failure only made the run choose another
// way, or lose a flag, is seen so too).
enum class code_file_kind {
    plain,
    second_name,         // a hard link, other.txt: converted in place
    attribute,           // an extended attribute: converted in place
    other_owner,         // uid 65534's, which root gives the new file
    no_dump_flag,        // chattr +d, which the new file takes
    access_list,         // its own access control list: converted in place
    append_only_folder,  // chattr +a on its folder: in place, the copy in TMPDIR
};

struct retry_case {
    const char* what;
    std::vector<std::string> arguments;  // none: the dialogue, the name typed
    code_file_kind kind;
    bool shorter;  // its conversion is shorter: the tail is cut
    const char* call;
    const char* marker;  // what the call's line holds, as strace -y shows it
    int nth = 1;
    const char* also = nullptr;  // another fault ("CALL:FAULT") that leads the run there
};

void PrintTo(const retry_case& c, std::ostream* os) { *os << c.what; }

class retry_table : public traced_table<retry_case> {};

bool is_converted_in_place(code_file_kind kind) {
    return kind == code_file_kind::second_name || kind == code_file_kind::attribute ||
           kind == code_file_kind::access_list || kind == code_file_kind::append_only_folder;
}

// The code file as the case wants it; false where this system cannot.
bool lay_out_code_file(const fs::path& file, const std::string& codes, code_file_kind kind) {
    write_file(file, codes);
    switch (kind) {
        case code_file_kind::plain:
            return true;
        case code_file_kind::second_name:
            fs::create_hard_link(file, file.parent_path() / "other.txt");
            return true;
        case code_file_kind::attribute:
            return setxattr(file.c_str(), "user.note", "x", 1, 0) == 0;
        case code_file_kind::other_owner:
            return chown(file.c_str(), 65534, 65534) == 0;
        case code_file_kind::no_dump_flag:
            return std::system(("chattr +d " + quote(file.string()) + " 2>/dev/null").c_str()) == 0;
        case code_file_kind::access_list:
            return std::system(
                       ("setfacl -m u:65534:r " + quote(file.string()) + " 2>/dev/null").c_str()) ==
                   0;
        case code_file_kind::append_only_folder:
            return std::system(("chattr +a " + quote(file.parent_path().string()) + " 2>/dev/null")
                                   .c_str()) == 0;
    }
    return false;
}

// Whether the no-dump flag (chattr +d) is set on `file`.
bool has_no_dump_flag(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool got = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return got && (flags & FS_NODUMP_FL) != 0;
}

TEST_P(retry_table, a_call_cut_short_by_a_signal_is_made_again) {
    const retry_case& c = GetParam();
    if (c.kind == code_file_kind::other_owner) require_root("giving the code file to uid 65534");
    if (c.kind == code_file_kind::access_list) require_tool("setfacl", "the list is set with it");
    if (c.kind == code_file_kind::no_dump_flag || c.kind == code_file_kind::append_only_folder)
        require_tool("chattr", "the flag is set with it (package e2fsprogs)");
    const numbered_codes made = make_numbered_codes(64 * 1024);
    const std::string codes = made.codes + (c.shorter ? std::string(128 * 1024, '\n') : "");
    const auto lay_out = [&](const sandbox& b) {
        if (!lay_out_code_file(b.work / "codes.txt", codes, c.kind))
            GTEST_SKIP() << "this file system takes no extended attribute or no-dump flag";
    };
    // strace injects only into calls it traces.
    std::string calls = c.call;
    std::vector<std::string> faults;
    if (c.also != nullptr) {
        faults.emplace_back(c.also);
        calls += "," + faults.back().substr(0, faults.back().find(':'));
    }
    // The dialogue's probe gets no name: its calls up to the read of the
    // name are the same.
    // A folder made append-only must take files to be removed again.
    const auto unflag = [](const sandbox& b) {
        run_shell_line("chattr -a " + quote(b.work.string()) + " 2>/dev/null");
    };
    const int nth = index_of_call(probe_calls(lay_out, c.arguments, calls, faults, unflag), c.call,
                                  c.marker, c.nth);
    if (IsSkipped()) return;
    ASSERT_GT(nth, 0) << "the run makes no such call";
    sandbox box;
    make_temp_dir(box);
    const append_only_guard unflag_work(box.work);
    lay_out(box);
    const ino_t before = inode_of(box.work / "codes.txt");
    faults.push_back(std::string(c.call) + ":error=EINTR:when=" + std::to_string(nth));
    const std::string launcher = strace_over(calls, faults, {{}, false, true});
    run_result r = c.arguments.empty() ? run_with_input(box, launcher, {}, "codes.txt\n")
                                       : run_now(box, launcher, c.arguments);
    ASSERT_NE(marked_calls(box).find(c.marker), std::string::npos) << "not the call aimed at:\n"
                                                                   << marked_calls(box);
    const auto given = [&c](const char* word) {
        return std::find(c.arguments.begin(), c.arguments.end(), word) != c.arguments.end();
    };
    const bool records_out = given("-");
    const bool into_list = given("list.html");
    const std::string dialogue =
        (c.arguments.empty() ? prompt : "") + processing + "codes.txt\r\n" + summary(made.count);
    const bool converted = !records_out && !into_list;
    run_outcome expected{0,
                         records_out ? made.records : dialogue,
                         records_out ? dialogue : "",
                         {{"codes.txt", converted ? made.records : codes}}};
    if (c.kind == code_file_kind::second_name) expected.files["other.txt"] = made.records;
    if (into_list) expected.files["list.html"] = made.records;
    if (given("-b")) expected.files["codes.txt~"] = codes;
    expect_outcome(box, r, expected);
    if (!converted) return;
    EXPECT_EQ(inode_of(box.work / "codes.txt") == before, is_converted_in_place(c.kind))
        << "converted by another method than without the signal";
    if (c.kind == code_file_kind::other_owner) {
        EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, gid_t{65534}));
    }
    if (c.kind == code_file_kind::no_dump_flag) {
        EXPECT_TRUE(has_no_dump_flag(box.work / "codes.txt")) << "the new file lost the flag";
    }
}

const std::vector<std::string> the_codes{"codes.txt"};
constexpr code_file_kind plain = code_file_kind::plain;
constexpr code_file_kind second_name = code_file_kind::second_name;

INSTANTIATE_TEST_SUITE_P(
    interrupted, retry_table,
    testing::Values(
        retry_case{"the open of the code file", the_codes, plain, false, "openat",
                   "\"codes.txt\", O_RDONLY"},
        retry_case{"the open of its directory", the_codes, plain, false, "openat", "O_DIRECTORY"},
        retry_case{"the open of the file for writing", the_codes, plain, false, "openat",
                   "O_WRONLY"},
        retry_case{"the open of the temporary file", the_codes, plain, false, "openat",
                   "O_TMPFILE"},
        retry_case{"the lock of the code file", the_codes, plain, false, "flock", "LOCK_EX"},
        retry_case{"the first read of the code file", the_codes, plain, false, "read",
                   "/codes.txt>"},
        retry_case{"the last read of the code file", the_codes, plain, false, "read", "/codes.txt>",
                   2},
        retry_case{"a write of the dialogue", the_codes, plain, false, "write", "Processing"},
        retry_case{"the sync of the new file", the_codes, plain, false, "fsync", "/#"},
        retry_case{"the sync of the directory", the_codes, plain, false, "fsync", "/work>)"},
        retry_case{"the naming of the temporary file", the_codes, plain, false, "linkat",
                   "AT_SYMLINK_FOLLOW"},
        retry_case{"the rename over the file", the_codes, plain, false, "renameat",
                   "\"codes.txt\")"},
        retry_case{"-b, the swap of the new file and the old",
                   {"-b", "codes.txt"},
                   plain,
                   false,
                   "renameat2",
                   "RENAME_EXCHANGE"},
        retry_case{"-b, the backup's second name where names cannot be swapped",
                   {"-b", "codes.txt"},
                   plain,
                   false,
                   "linkat",
                   "\"codes.txt\", ",
                   1,
                   "renameat2:error=EINVAL:when=1"},
        retry_case{"-b, the backup published under its name",
                   {"-b", "codes.txt"},
                   plain,
                   false,
                   "renameat2",
                   "RENAME_NOREPLACE"},
        retry_case{"in place, the removal of the kept conversion", the_codes, second_name, false,
                   "unlinkat", "/work>, \".codes.txt."},
        retry_case{"in place, the reservation", the_codes, second_name, false, "fallocate",
                   "/codes.txt>"},
        retry_case{"in place, the read of the conversion", the_codes, second_name, false, "read",
                   "/#"},
        retry_case{"in place, a write of the overwrite", the_codes, second_name, false, "write",
                   "/codes.txt>"},
        retry_case{"in place, the sync of the file", the_codes, second_name, false, "fsync",
                   "/codes.txt>"},
        retry_case{"in place, the cut of the old tail", the_codes, second_name, true, "ftruncate",
                   "/codes.txt>"},
        retry_case{"-o OUT, the shared lock of the code file",
                   {"-o", "list.html", "codes.txt"},
                   plain,
                   false,
                   "flock",
                   "LOCK_SH"},
        retry_case{"-o -, a write of the records",
                   {"-o", "-", "codes.txt"},
                   plain,
                   false,
                   "write",
                   "write(1<"},
        retry_case{"the dialogue, the read of the name", {}, plain, false, "read", "read(0<"},
        retry_case{"the status of the code file by its name, at its claim", the_codes, plain, false,
                   "newfstatat", "AT_FDCWD<", 2},
        retry_case{"the status of the open code file", the_codes, plain, false, "newfstatat",
                   "/codes.txt>, \"\""},
        retry_case{"the status of the name in its directory", the_codes, plain, false, "newfstatat",
                   "AT_SYMLINK_NOFOLLOW"},
        retry_case{"the look for a symbolic link", the_codes, plain, false, "readlinkat",
                   "\"codes.txt\""},
        retry_case{"the list of extended attributes", the_codes, plain, false, "flistxattr",
                   "/codes.txt>"},
        retry_case{"the inode flags of the code file", the_codes, code_file_kind::no_dump_flag,
                   false, "ioctl", "/codes.txt>, FS_IOC_GETFLAGS"},
        retry_case{"the mode of the new file", the_codes, plain, false, "fchmod", "/#"},
        retry_case{"the owner of the new file", the_codes, code_file_kind::other_owner, false,
                   "fchown", "/#"},
        retry_case{"in place, the read of an extended attribute", the_codes,
                   code_file_kind::attribute, false, "fgetxattr", "user.note"},
        retry_case{"the removal of a list the new file took from its folder", the_codes, plain,
                   false, "fremovexattr", "/#"},
        retry_case{"-b, the file's list given to its copy",
                   {"-b", "codes.txt"},
                   code_file_kind::access_list,
                   false,
                   "fsetxattr",
                   "posix_acl_access"},
        retry_case{"the flags of an append-only folder", the_codes,
                   code_file_kind::append_only_folder, false, "statx", "/work>, \"\""},
        retry_case{"in place, the free space where nothing can be reserved", the_codes, second_name,
                   false, "fstatfs", "/codes.txt>", 2, "fallocate:error=EOPNOTSUPP"}),
    [](const testing::TestParamInfo<retry_case>& info) { return name_of_case(info.param.what); });

// ---------------------------------------------------------------------------
// A run with a backup cut short, and the next run
// ---------------------------------------------------------------------------

// What a run with a backup leaves when it is killed or loses its power at
// its worst moment, where the file system swaps no names (and what earlier
// versions left anywhere): the code file with one other name, the backup's
// own or the hidden one its codes take first. Built here exactly. The next
// run, plain or with a backup, converts the file by rename, so that name
// keeps the codes; an overwrite in place would destroy them under every
// name. A name of the user's own is another matter: the file is converted
// in place, as ever.
struct left_name_case {
    const char* what;
    std::string second_name;           // a hard link of the code file
    std::vector<std::string> options;  // the next run's, before the file's name
    std::string backup;         // the name that receives the codes, where it is not second_name
    bool older_backup = false;  // FILE~ holds an older backup
    std::string file = "codes.txt";
    bool in_place = false;  // the second name is the user's: it shares the conversion
};

void PrintTo(const left_name_case& c, std::ostream* os) { *os << c.what; }

class left_name : public testing::TestWithParam<left_name_case> {};

TEST_P(left_name, keeps_the_codes_under_that_name_and_converts_the_file) {
    const left_name_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    const numbered_codes made = make_numbered_codes(64 * 1024);
    write_file(box.work / c.file, made.codes);
    fs::create_hard_link(box.work / c.file, box.work / c.second_name);
    std::map<std::string, std::string> files{{c.file, made.records}, {c.second_name, made.codes}};
    if (c.in_place) files[c.second_name] = made.records;
    if (c.older_backup) {
        write_file(box.work / (c.file + "~"), older_backup);
        files[c.file + "~"] = older_backup;
    }
    if (!c.backup.empty()) files[c.backup] = made.codes;
    std::vector<std::string> arguments = c.options;
    arguments.push_back(c.file);
    const run_result r = run_now(box, "", arguments);
    expect_outcome(box, r, {0, processing + c.file + "\r\n" + summary(made.count), "", files});
    // By rename the file is a new one, and the codes keep their inode; in
    // place both names still share one.
    EXPECT_EQ(inode_of(box.work / c.file) == inode_of(box.work / c.second_name), c.in_place);
}

// A name of more than the hundred bytes a hidden name keeps: Latin letters,
// then one that UTF-8 writes in two bytes, astride the hundredth.
const std::string long_name = std::string(96, 'c') + "\xce\xa9\xce\xa9.txt";

INSTANTIATE_TEST_SUITE_P(
    then_the_next_run, left_name,
    testing::Values(
        left_name_case{"the backup's name then a plain run", "codes.txt~", {}, ""},
        left_name_case{"the backup's name then -b", "codes.txt~", {"-b"}, ""},
        left_name_case{"the backup's name then -S", "codes.txt~", {"-S", ".bak"}, "codes.txt.bak"},
        left_name_case{"the hidden name then a plain run", ".codes.txt~.Ab3xYz", {}, ""},
        left_name_case{"the hidden name then -b", ".codes.txt~.Ab3xYz", {"-b"}, "codes.txt~"},
        left_name_case{"the hidden name beside an older backup then a plain run",
                       ".codes.txt~.Ab3xYz",
                       {},
                       "",
                       true},
        left_name_case{"the hidden name beside an older backup then -b",
                       ".codes.txt~.Ab3xYz",
                       {"-b"},
                       "codes.txt~",
                       true},
        left_name_case{"the suffix's name then -S", "codes.txt.bak", {"-S", ".bak"}, ""},
        left_name_case{"the suffix's hidden name then --backup=SUFFIX",
                       ".codes.txt.bak.9zZ0aA",
                       {"--backup=.bak"},
                       "codes.txt.bak"},
        left_name_case{"a long name's hidden name cut at 100 bytes then a plain run",
                       "." + long_name.substr(0, 100) + ".Ab3xYz",
                       {},
                       "",
                       false,
                       long_name},
        left_name_case{"a long name's hidden name cut at a character then a plain run",
                       "." + long_name.substr(0, 98) + ".Ab3xYz",
                       {},
                       "",
                       false,
                       long_name},
        left_name_case{
            "a name of the user's then a plain run", "other.txt", {}, "", false, "codes.txt", true},
        left_name_case{"a hidden name of another form then a plain run",
                       ".codes.txt~.Ab3xY",
                       {},
                       "",
                       false,
                       "codes.txt",
                       true}),
    [](const testing::TestParamInfo<left_name_case>& info) {
        return name_of_case(info.param.what);
    });

// A real run with a backup, held by strace at one of its steps and killed
// there (SIGKILL: nothing cleans up), then the next run over what it left.
// Where names are swapped, the kill after the swap leaves the file
// converted and the codes under the new file's hidden name: the next run
// refuses the converted file. Where they cannot be (the swap refused, as
// FUSE refuses it), it leaves the file with a second name that holds the
// codes: the next run converts it by rename and that name keeps them.
struct killed_step_case {
    const char* what;
    std::vector<std::string> faults;   // strace's: the hold, and the swap refused
    const char* calls;                 // traced
    bool older_backup;                 // codes.txt~ holds an older backup
    std::vector<std::string> options;  // the next run's
};

void PrintTo(const killed_step_case& c, std::ostream* os) { *os << c.what; }

class killed_step : public traced_table<killed_step_case> {};

// What a directory holds: each name and its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : list_names(dir)) contents[name] = read_file(dir / name);
    return contents;
}

TEST_P(killed_step, leaves_names_the_next_run_keeps_the_codes_in) {
    const killed_step_case& c = GetParam();
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    if (c.older_backup) write_file(box.work / "codes.txt~", older_backup);
    held_run run =
        start_held(box, strace_over(c.calls, c.faults, {}), {"--backup", "codes.txt"}, processing);
    ASSERT_TRUE(run.held) << why_not_held(box, run);
    ASSERT_EQ(kill(run.tool, SIGKILL), 0);
    EXPECT_EQ(finish(box, run).status, 128 + SIGKILL);
    const std::map<std::string, std::string> left = contents_of(box.work);
    const std::vector<std::string> kept = names_beginning(box.work, ".codes.txt.");
    const std::vector<std::string> hidden = names_beginning(box.work, ".codes.txt~.");
    const bool swapped = left.at("codes.txt") == made.records;
    std::map<std::string, std::string> expected_left{{"codes.txt", made.codes}};
    if (swapped) {
        // The codes under the new file's hidden name, the older backup
        // under its own.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(hidden.size(), 0u);
        expected_left = {
            {"codes.txt", made.records}, {kept[0], made.codes}, {"codes.txt~", older_backup}};
    } else {
        // The codes under a second name of the file (the backup's or its
        // hidden one), and the whole conversion under its hidden name where
        // the run had named it (before it tried to swap).
        ASSERT_LE(kept.size(), 1u);
        for (const std::string& name : kept) expected_left[name] = made.records;
        if (left.count("codes.txt~") != 0) expected_left["codes.txt~"] = made.codes;
        for (const std::string& name : hidden) expected_left[name] = made.codes;
        ASSERT_EQ(expected_left.size(), 2 + kept.size()) << "no second name of the codes";
    }
    ASSERT_EQ(left, expected_left);

    std::vector<std::string> arguments = c.options;
    arguments.push_back("codes.txt");
    const run_result r = run_now(box, "", arguments);
    std::map<std::string, std::string> after = expected_left;
    if (swapped) {
        expect_outcome(box, r,
                       {1, processing + "codes.txt\r\n" + no_write_back + summary(0),
                        "code2option: codes.txt: line 1 is an option record already; --force "
                        "converts it again\r\n",
                        after});
        return;
    }
    after["codes.txt"] = made.records;
    if (!c.options.empty()) after["codes.txt~"] = made.codes;
    expect_outcome(box, r, {0, dialogue_of(made), "", after});
}

const std::string held_there = "delay_exit=" + until_let_go;

INSTANTIATE_TEST_SUITE_P(
    with_a_backup, killed_step,
    testing::Values(killed_step_case{"after the swap then a plain run",
                                     {"renameat2:" + held_there + ":when=1"},
                                     "renameat2",
                                     true,
                                     {}},
                    killed_step_case{"after the swap then -b",
                                     {"renameat2:" + held_there + ":when=1"},
                                     "renameat2",
                                     true,
                                     {"-b"}},
                    killed_step_case{"no swap after the codes' hidden name then a plain run",
                                     {swap_refused, "linkat:" + held_there + ":when=2"},
                                     "renameat2,linkat",
                                     false,
                                     {}},
                    killed_step_case{"no swap after the codes' hidden name then -b",
                                     {swap_refused, "linkat:" + held_there + ":when=2"},
                                     "renameat2,linkat",
                                     false,
                                     {"-b"}},
                    killed_step_case{"no swap after the backup took its name then a plain run",
                                     {swap_refused, "fsync:" + held_there + ":when=2"},
                                     "renameat2,fsync",
                                     false,
                                     {}},
                    killed_step_case{"no swap after the backup took its name then -b",
                                     {swap_refused, "fsync:" + held_there + ":when=2"},
                                     "renameat2,fsync",
                                     false,
                                     {"-b"}}),
    [](const testing::TestParamInfo<killed_step_case>& info) {
        return name_of_case(info.param.what);
    });

}  // namespace
