// Crash states, end to end: a run of the built binary is recorded with
// strace, and crash_replay.py rebuilds every state that a power cut could
// leave on the disk at each point of it, under ext4's ordered mode and under
// a strict model where only syncs hold, then looks at each state as a user
// would after the reboot. Each mode of the tool must leave no state that
// breaks a promise; with one of its syncs skipped, the same check must find
// the states that break one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "end_to_end_support.h"

namespace {

#define skip_without_tools()                                                              \
    if (std::system("strace -V >/dev/null 2>&1") != 0)                                    \
        GTEST_SKIP() << "strace is not installed: the run is recorded with it";           \
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0)                                \
    GTEST_SKIP() << "python3 is not installed: the crash states are rebuilt by a script " \
                    "in it"

const std::string replayer = CRASH_REPLAY_SCRIPT;

// The tracee's leak check off (LeakSanitizer cannot work under ptrace), the
// address space laid out without randomness, as the other traced tests do;
// strings in full, in hexadecimal, so that every written byte is recorded.
const std::string recorder =
    "setarch -R strace -E ASAN_OPTIONS=detect_leaks=0 -f -y -qq -xx -s 4194304 -o ../trace "
    "-e trace=\"$(python3 " +
    quote(replayer) + " calls)\" ";

enum class method { rename, in_place, in_place_copy_elsewhere, output };
enum class older { none, backup, output };

struct crash_case {
    const char* name;
    method how;
    bool backup = false;
    older existing = older::none;
    bool shorter = false;  // blank lines: the conversion is shorter than the codes
    bool large = false;    // a conversion larger than the tool's 1 MiB write buffer
};

void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }

struct codes_and_records {
    std::string codes;
    std::string records;
};

// Numbered codes whose conversion holds at least `size` bytes: over
// several 4 KiB pieces even when small, so that a piece can persist alone.
codes_and_records make_codes(std::size_t size, bool shorter) {
    codes_and_records made;
    for (int n = 0; made.records.size() < size; ++n) {
        const std::string k = std::to_string(n);
        made.codes += k + " 2 3 4 5 6 7 " + k + "\r\n";
        // Blank lines give no record.
        if (shorter) made.codes += std::string(24, '\n');
        made.records += k + " 2 346 7 " + k + " 5 6: 7 x " + k + " </option>\r\n";
    }
    return made;
}

fs::path temp_dir_of(const sandbox& box) { return box.root.path / "tmp"; }

const std::string older_backup = "the older backup\r\n";
const std::string older_list = "an older list\r\n";

// The case's files in a fresh sandbox, and the run's arguments and
// launcher prefix; `skip` says why the case cannot run here.
struct laid_out {
    codes_and_records made;
    std::vector<std::string> arguments;
    std::string as_user;
    std::string skip;
};

laid_out lay_out(const sandbox& box, const crash_case& c) {
    laid_out l;
    fs::create_directory(temp_dir_of(box));
    chmod(temp_dir_of(box).c_str(), 01777);
    l.made = make_codes(c.large ? (std::size_t{5} << 18) : 10000, c.shorter);
    write_file(box.work / "codes.txt", l.made.codes);
    // Not the mode a new file gets: a lost chmod shows.
    chmod((box.work / "codes.txt").c_str(), 0640);
    write_file(box.root.path / "expected", l.made.records);
    if (c.how == method::in_place)
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    if (c.existing == older::backup) write_file(box.work / "codes.txt~", older_backup);
    if (c.existing == older::output) {
        write_file(box.work / "list.html", older_list);
        chmod((box.work / "list.html").c_str(), 0604);
    }
    if (c.how == method::output) l.arguments = {"-o", "list.html"};
    if (c.backup) l.arguments.push_back("-b");
    l.arguments.push_back("codes.txt");
    if (c.how == method::in_place_copy_elsewhere) {
        // A directory that takes no new file: the copy goes to TMPDIR.
        if (const char* why_not = why_no_ordinary_user(); why_not != nullptr) {
            l.skip = why_not;
            return l;
        }
        box.give_to_ordinary_user();
        chmod(box.work.c_str(), 0555);
        l.as_user = as_ordinary_user();
    }
    return l;
}

// Runs a shell line; its exit status.
int run_shell(const std::string& line) {
    const int raw = std::system(("sh -c " + quote(line)).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The files of the work directory and TMPDIR as they are now, for the replay.
void take_snapshot(const sandbox& box) {
    ASSERT_EQ(run_shell("python3 " + quote(replayer) + " snapshot " + quote(box.work.string()) +
                        " " + quote(temp_dir_of(box).string()) + " >" +
                        quote((box.root.path / "before.json").string())),
              0);
}

// The run recorded into ../trace, with `faults` ("-e inject=..." words).
run_result record_run(const sandbox& box, const laid_out& l, const std::string& faults = "") {
    std::string line =
        "cd " + quote(box.work.string()) +
        " && ulimit -c 0; umask 022; exec env TMPDIR=" + quote(temp_dir_of(box).string()) + " " +
        recorder + faults + " " + l.as_user + " ../code2option";
    for (const std::string& argument : l.arguments) line += " " + quote(argument);
    run_result r;
    r.status = run_shell(line + " </dev/null >../stdout 2>../stderr");
    r.out = read_file(box.root.path / "stdout");
    r.err = read_file(box.root.path / "stderr");
    return r;
}

struct replay_result {
    int status = -1;
    std::string report;
    int ordered_states = -1, ordered_violating = -1, strict_states = -1, strict_violating = -1;
};

// crash_replay.py over the recorded run: its report and its counts.
replay_result replay(const sandbox& box, const crash_case& c, int exit_status) {
    const char* methods[] = {"rename", "in_place", "in_place", "output"};
    std::string line = "cd " + quote(box.work.string()) + " && python3 " + quote(replayer) +
                       " check --trace ../trace --before ../before.json --cwd . --file codes.txt" +
                       " --conversion ../expected --umask 022 --copy-dir " +
                       quote(temp_dir_of(box).string()) + " --method " +
                       methods[static_cast<int>(c.how)] + " --exit-status " +
                       std::to_string(exit_status);
    if (c.backup) line += " --backup codes.txt~";
    if (c.how == method::output) line += " --out list.html";
    if (c.how == method::in_place) line += " --other other.txt";
    replay_result result;
    result.status = run_shell(line + " >../replay 2>&1");
    result.report = read_file(box.root.path / "replay");
    const std::size_t at = result.report.rfind("result ordered=");
    if (at != std::string::npos)
        std::sscanf(result.report.c_str() + at, "result ordered=%d/%d strict=%d/%d",
                    &result.ordered_states, &result.ordered_violating, &result.strict_states,
                    &result.strict_violating);
    return result;
}

// What the run left: the conversion in place of the codes (or in OUT), the
// codes in the backup, nothing else in either directory.
void expect_converted(const sandbox& box, const crash_case& c, const laid_out& l,
                      const run_result& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> names = {"codes.txt"};
    if (c.how == method::output) {
        EXPECT_EQ(read_file(box.work / "codes.txt"), l.made.codes);
        EXPECT_EQ(read_file(box.work / "list.html"), l.made.records);
        names.insert("list.html");
    } else {
        EXPECT_EQ(read_file(box.work / "codes.txt"), l.made.records);
    }
    if (c.backup) {
        EXPECT_EQ(read_file(box.work / "codes.txt~"), l.made.codes);
        names.insert("codes.txt~");
    }
    if (c.how == method::in_place) names.insert("other.txt");
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

class crash_states : public testing::TestWithParam<crash_case> {};

TEST_P(crash_states, every_state_a_power_cut_can_leave_keeps_the_codes_or_the_conversion) {
    skip_without_tools();
    const crash_case& c = GetParam();
    sandbox box;
    const laid_out l = lay_out(box, c);
    if (!l.skip.empty()) GTEST_SKIP() << l.skip;
    take_snapshot(box);
    const run_result r = record_run(box, l);
    expect_converted(box, c, l, r);
    const replay_result replayed = replay(box, c, r.status);
    ASSERT_EQ(replayed.status, 0) << replayed.report;
    std::cout << "states checked: " << replayed.ordered_states << " ordered, "
              << replayed.strict_states << " strict\n";
    EXPECT_GT(replayed.ordered_states, 0) << replayed.report;
    EXPECT_GT(replayed.strict_states, 0) << replayed.report;
    // Violating states under the ordered and the strict model.
    EXPECT_EQ(std::make_pair(replayed.ordered_violating, replayed.strict_violating),
              std::make_pair(0, 0))
        << replayed.report;
}

std::vector<crash_case> every_mode_in_both_sizes() {
    const std::vector<crash_case> modes = {
        {"rename", method::rename},
        {"in_place", method::in_place},
        {"in_place_shorter", method::in_place, false, older::none, true},
        {"in_place_copy_in_TMPDIR", method::in_place_copy_elsewhere},
        {"rename_backup", method::rename, true},
        {"rename_backup_over_older", method::rename, true, older::backup},
        {"in_place_backup", method::in_place, true},
        {"in_place_backup_over_older", method::in_place, true, older::backup},
        {"output_new", method::output},
        {"output_over_existing", method::output, false, older::output},
    };
    std::vector<crash_case> cases;
    for (const bool large : {false, true}) {
        for (crash_case c : modes) {
            c.large = large;
            cases.push_back(c);
        }
    }
    return cases;
}

std::string name_of(const testing::TestParamInfo<crash_case>& info) {
    return std::string(info.param.name) + (info.param.large ? "_large" : "_small");
}

INSTANTIATE_TEST_SUITE_P(for_each_mode, crash_states, testing::ValuesIn(every_mode_in_both_sizes()),
                         name_of);

// ---- The checker checked: one sync skipped, and the states it guarded found

// A path as strace -xx shows it.
std::string escaped(const std::string& text) {
    std::string out;
    char byte[5];
    for (unsigned char ch : text) {
        std::snprintf(byte, sizeof byte, "\\x%02x", ch);
        out += byte;
    }
    return out;
}

enum class skipped_sync { temporary_file, directory_before_overwrite, directory_after_rename };

struct planted_case {
    const char* name;
    crash_case mode;
    skipped_sync sync;
    bool ordered_too;  // the ordered model finds it as well as the strict one
};

void PrintTo(const planted_case& c, std::ostream* os) { *os << c.name; }

// Whether an fsync line of the trace is the one `sync` names: the unnamed
// temporary file's, or the work directory's.
bool is_the_sync(const std::string& line, skipped_sync sync, const std::string& work) {
    if (sync == skipped_sync::temporary_file) return line.find(">(deleted))") != std::string::npos;
    return line.find("<" + escaped(work) + ">)") != std::string::npos;
}

// Where that fsync stands among the fsync calls of the run's main thread
// (the one that makes them), from 1; 0 where there is none.
int index_of_sync(const std::string& trace, skipped_sync sync, const std::string& work) {
    std::istringstream lines(trace);
    std::string main_thread;
    int index = 0;
    bool renamed = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty()) main_thread = thread;
        if (thread != main_thread) continue;
        const std::string call = line.substr(line.find_first_not_of(' ', thread.size()));
        if (call.starts_with("renameat(")) renamed = true;
        if (!call.starts_with("fsync(")) continue;
        ++index;
        if (sync == skipped_sync::directory_after_rename && !renamed) continue;
        if (is_the_sync(call, sync, work)) return index;
    }
    return 0;
}

class planted_fault : public testing::TestWithParam<planted_case> {};

TEST_P(planted_fault, is_found_in_the_states_it_leaves) {
    skip_without_tools();
    const planted_case& c = GetParam();
    int nth = 0;
    {
        sandbox clean;
        const laid_out l = lay_out(clean, c.mode);
        ASSERT_EQ(record_run(clean, l).status, 0);
        nth = index_of_sync(read_file(clean.root.path / "trace"), c.sync,
                            fs::canonical(clean.work).string());
        ASSERT_GT(nth, 0) << "no such sync in the run";
    }
    sandbox box;
    const laid_out l = lay_out(box, c.mode);
    take_snapshot(box);
    // The call is not made, and strace says it succeeded.
    const run_result r = record_run(box, l, "-e inject=fsync:retval=0:when=" + std::to_string(nth));
    expect_converted(box, c.mode, l, r);
    const std::string trace = read_file(box.root.path / "trace");
    const std::size_t injected = trace.find("(INJECTED)");
    ASSERT_NE(injected, std::string::npos) << "no sync was skipped";
    const std::size_t line_start = trace.rfind('\n', injected) + 1;
    EXPECT_TRUE(is_the_sync(trace.substr(line_start, injected - line_start), c.sync,
                            fs::canonical(box.work).string()))
        << "another sync was skipped: " << trace.substr(line_start, injected - line_start);
    const replay_result replayed = replay(box, c.mode, r.status);
    ASSERT_EQ(replayed.status, 0) << replayed.report;
    std::cout << "violating states: " << replayed.ordered_violating << " of "
              << replayed.ordered_states << " ordered, " << replayed.strict_violating << " of "
              << replayed.strict_states << " strict\n";
    EXPECT_GT(replayed.strict_violating, 0) << replayed.report;
    if (c.ordered_too) {
        EXPECT_GT(replayed.ordered_violating, 0) << replayed.report;
    }
}

const crash_case rename_small = {"rename", method::rename};
const crash_case in_place_small = {"in_place", method::in_place};
const crash_case in_place_backup_small = {"in_place_backup_over_older", method::in_place, true,
                                          older::backup};

INSTANTIATE_TEST_SUITE_P(
    for_each_sync, planted_fault,
    testing::Values(planted_case{"directory_after_rename", rename_small,
                                 skipped_sync::directory_after_rename, true},
                    planted_case{"temporary_file_on_the_rename_path", rename_small,
                                 skipped_sync::temporary_file, false},
                    planted_case{"temporary_file_in_place", in_place_small,
                                 skipped_sync::temporary_file, true},
                    planted_case{"directory_before_overwrite", in_place_small,
                                 skipped_sync::directory_before_overwrite, true},
                    planted_case{"directory_before_overwrite_with_backup", in_place_backup_small,
                                 skipped_sync::directory_before_overwrite, true}),
    [](const testing::TestParamInfo<planted_case>& info) { return std::string(info.param.name); });

}  // namespace
