// Crash states, end to end: a run of the built binary is recorded with
// strace, and crash_replay.py rebuilds every state that a power cut could
// leave on the disk at each point of it, under ext4's ordered mode and under
// a strict model where only syncs hold, then looks at each state as a user
// would after the reboot; for the modes that say so, it also runs the next
// run (plain, and with -b) over each state. Each mode of the tool must
// leave no state that breaks a promise; with one of its syncs skipped, the
// same check must find the states that break one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "end_to_end_support.h"

namespace {

// Under CI=true the suite has installed every tool: one missing is a fault
// of the machine, not a reason to skip.
bool is_under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// The interpreter that python3 stood for when the tests were configured
// (where python3 is a version manager's shim, starting the shim costs more
// than a replay), or python3 where there was none then.
std::string python() {
    const std::string configured = CRASH_REPLAY_PYTHON;
    if (access(configured.c_str(), X_OK) == 0) return quote(configured);
    return "python3";
}

// Why the tools this test needs are missing, or empty.
std::string missing_tools() {
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        return "strace is not installed: the run is recorded with it";
    if (std::system((python() + " -c '' >/dev/null 2>&1").c_str()) != 0)
        return "python3 is not installed: the crash states are rebuilt by a script in it";
    return {};
}

#define require_tools()                                                              \
    if (const std::string missing = missing_tools(); !missing.empty()) {             \
        if (is_under_ci()) FAIL() << missing << " (CI=true: the suite installs it)"; \
        GTEST_SKIP() << missing;                                                     \
    }

const std::string replayer = CRASH_REPLAY_SCRIPT;

// Where an overwrite in place keeps its whole conversion: beside the file,
// in TMPDIR on the disk (the directory takes no new file), or in /var/tmp
// on the disk where TMPDIR is a tmpfs (in a mount namespace of its own).
enum class copy_place { beside, tmpdir, var_tmp };
// Why a run is refused: a line of the file is a record already; the
// backup's name is a folder (found before anything is made); the backup's
// rename fails after the swap (EIO injected), which swaps back; the
// reservation fails (ENOSPC injected) after the kept copies were named and
// synced.
enum class refusal { none, records, backup_is_a_folder, backup_rename_fails, no_room };
enum class output { none, new_file, existing };

struct code_file {
    const char* name;
    bool in_place = false;  // another name of the user's: the file is overwritten in place
    bool shorter = false;   // blank lines: the conversion is shorter than the codes
};

struct crash_case {
    const char* name;
    std::vector<code_file> files = {{"codes.txt"}};
    std::vector<std::string> options = {};  // before the files
    bool older = false;                     // an older backup (of each file, or of OUT) stands
    output out = output::none;
    copy_place copy = copy_place::beside;
    bool no_swap = false;  // the file system swaps no names (RENAME_EXCHANGE refused)
    refusal refused = refusal::none;
    bool rerun = false;  // the next run over each state, plain and with -b
    bool large = false;  // a conversion larger than the tool's 1 MiB write buffer
};

void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }

// The backup's suffix the options give; empty without a backup.
std::string backup_suffix_of(const crash_case& c) {
    for (std::size_t at = 0; at < c.options.size(); ++at) {
        const std::string& option = c.options[at];
        if (option == "-b") return "~";
        if (option == "-S") return c.options.at(at + 1);
        if (option.starts_with("--backup=")) return option.substr(9);
    }
    return {};
}

struct codes_and_records {
    std::string codes;
    std::string records;
};

// Numbered codes from `first` on whose conversion holds at least `size`
// bytes: over several 4 KiB pieces even when small, so that a piece can
// persist alone.
codes_and_records make_codes(std::size_t size, bool shorter, int first) {
    codes_and_records made;
    for (int n = first; made.records.size() < size; ++n) {
        const std::string k = std::to_string(n);
        made.codes += k + " 2 3 4 5 6 7 " + k + "\r\n";
        // Blank lines give no record.
        if (shorter) made.codes += std::string(24, '\n');
        made.records += k + " 2 346 7 " + k + " 5 6: 7 x " + k + " </option>\r\n";
    }
    return made;
}

const std::string older_backup = "the older backup\r\n";
const std::string older_list = "an older list\r\n";
const std::string older_list_backup = "the older list's backup\r\n";
const char* const list = "list.html";

// A string as JSON writes it.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The case laid out in a sandbox: its files, what the run must leave, the
// run's arguments, and what the replay is told.
struct laid_out {
    fs::path temp_dir;     // TMPDIR
    std::string copy_dir;  // where the run may keep its copy, as the run sees it
    std::vector<std::string> arguments;
    std::string as_user;  // the launcher's words that make the run an ordinary user's
    std::string skip;     // why the case cannot run here
    std::map<std::string, std::string> before;  // the work directory, name by name
    std::map<std::string, std::string> after;   // the same after the run
    std::string layout;                         // JSON for the replay
};

// Why the case's copy place cannot be had here, or empty.
std::string why_not_here(const sandbox& box, const crash_case& c) {
    if (c.copy == copy_place::beside) return {};
    if (const char* why_not = why_no_ordinary_user(); why_not != nullptr) return why_not;
    if (c.copy == copy_place::tmpdir) return {};
    if (!caller_is_root()) return "a mount namespace needs root, and the caller is not";
    const std::string probe = quote((box.root.path / "probe").string());
    if (std::system(("unshare -m --propagation private sh -c " +
                     quote("mkdir " + probe + " && truncate -s 16M " + probe + ".img && " +
                           "mkfs.ext4 -q -F " + probe + ".img && mount -o loop " + probe + ".img " +
                           probe) +
                     " >/dev/null 2>&1; s=$?; rm -rf " + probe + " " + probe + ".img; exit $s")
                        .c_str()) != 0)
        return "no ext4 image can be made and mounted in a mount namespace here (unshare, "
               "mkfs.ext4, a loop device)";
    return {};
}

// The other name of the user's that a file converted in place has.
std::string other_name_of(const code_file& f) { return std::string("other-") + f.name; }

void lay_out_files(const sandbox& box, const crash_case& c, laid_out& l, std::string& files_json) {
    const std::string suffix = backup_suffix_of(c);
    const bool refused = c.refused != refusal::none;
    int first = 0;
    for (const code_file& f : c.files) {
        codes_and_records made =
            make_codes(c.large ? (std::size_t{5} << 18) : 10000, f.shorter, first);
        first += 100000;
        if (c.refused == refusal::records) made.codes += "1 2 3 x </option>\r\n";
        write_file(box.work / f.name, made.codes);
        // Not the mode a new file gets: a lost chmod shows.
        chmod((box.work / f.name).c_str(), 0640);
        const fs::path expected = box.root.path / (std::string(f.name) + ".expected");
        write_file(expected, made.records);
        l.before[f.name] = made.codes;
        const bool replaced = c.out == output::none && !refused;
        l.after[f.name] = replaced ? made.records : made.codes;
        if (f.in_place) {
            const std::string other = other_name_of(f);
            fs::create_hard_link(box.work / f.name, box.work / other);
            l.before[other] = made.codes;
            l.after[other] = l.after[f.name];
        }
        if (!suffix.empty() && c.out == output::none) {
            const std::string backup = f.name + suffix;
            if (c.refused == refusal::backup_is_a_folder) {
                fs::create_directory(box.work / backup);
            } else if (c.older) {
                write_file(box.work / backup, older_backup);
                l.before[backup] = older_backup;
                l.after[backup] = older_backup;
            }
            if (replaced) l.after[backup] = made.codes;
        }
        if (c.out != output::none) l.after[list] = made.records;
        files_json += std::string(files_json.empty() ? "" : ", ") +
                      "{\"name\": " + json_string(f.name) +
                      ", \"conversion\": " + json_string(expected.string()) + ", \"method\": \"" +
                      (f.in_place || c.copy != copy_place::beside ? "in_place" : "rename") + "\"" +
                      (suffix.empty() ? "" : ", \"backup\": " + json_string(f.name + suffix)) + "}";
        l.arguments.push_back(f.name);
    }
}

// OUT before the run, and with a backup its older backup.
std::string lay_out_output(const sandbox& box, const crash_case& c, laid_out& l) {
    if (c.out == output::none) return "null";
    const std::string suffix = backup_suffix_of(c);
    std::string layout = "{\"name\": " + json_string(list);
    if (c.out == output::existing) {
        write_file(box.work / list, older_list);
        chmod((box.work / list).c_str(), 0604);
        l.before[list] = older_list;
        if (!suffix.empty()) {
            l.after[list + suffix] = older_list;
            layout += ", \"backup\": " + json_string(list + suffix);
            if (c.older) {
                write_file(box.work / (list + suffix), older_list_backup);
                l.before[list + suffix] = older_list_backup;
            }
        }
    }
    return layout + "}";
}

laid_out lay_out(const sandbox& box, const crash_case& c) {
    laid_out l;
    l.temp_dir = box.root.path / "tmp";
    fs::create_directory(l.temp_dir);
    chmod(l.temp_dir.c_str(), 01777);
    l.skip = why_not_here(box, c);
    if (!l.skip.empty()) return l;
    if (c.out != output::none) l.arguments = {"-o", list};
    l.arguments.insert(l.arguments.end(), c.options.begin(), c.options.end());
    std::string files_json;
    lay_out_files(box, c, l, files_json);
    const std::string out_json = lay_out_output(box, c, l);
    l.copy_dir = c.copy == copy_place::var_tmp ? "/var/tmp" : l.temp_dir.string();
    if (c.copy != copy_place::beside) {
        // A directory that takes no new file: the copy goes to TMPDIR, or
        // from a TMPDIR in memory to /var/tmp.
        box.give_to_ordinary_user();
        chmod(box.work.c_str(), 0555);
        l.as_user = as_ordinary_user();
    }
    // The user's other names of the files converted in place.
    std::string others = "[";
    for (const code_file& f : c.files) {
        if (!f.in_place) continue;
        others += std::string(others.size() > 1 ? ", " : "") + json_string(other_name_of(f));
    }
    others += "]";
    std::string rerun = "null";
    if (c.rerun) {
        rerun = "{\"binary\": " + json_string(box.binary.string()) +
                ", \"runs\": [[], [\"-b\"]], \"temp_dir\": " + json_string(l.temp_dir.string()) +
                "}";
    }
    l.layout = "{\"work\": " + json_string(box.work.string()) + ", \"copy_dirs\": [" +
               json_string(l.copy_dir) +
               "], \"umask\": 18, \"refused\": " + (c.refused != refusal::none ? "true" : "false") +
               ", \"files\": [" + files_json + "], \"out\": " + out_json +
               ", \"others\": " + others + ", \"rerun\": " + rerun + "}";
    write_file(box.root.path / "layout.json", l.layout);
    return l;
}

// The faults the case injects ("-e inject=..." words), and the calls they
// need traced besides the recorded ones.
std::string faults_of(const crash_case& c) {
    std::string faults;
    if (c.no_swap) faults += " -e inject=renameat2:error=EINVAL:when=1";
    // After the swap, the older backup's replacement is the first renameat.
    if (c.refused == refusal::backup_rename_fails) faults += " -e inject=renameat:error=EIO:when=1";
    if (c.refused == refusal::no_room) faults += " -e inject=fallocate:error=ENOSPC:when=1";
    return faults;
}

// The shell line that snapshots the watched directories, records the run
// (with `planted`, more inject words) and replays it; in a mount namespace
// where /var/tmp takes the copy. Each step leaves its output in a file of
// the sandbox's root.
std::string script_of(const sandbox& box, const crash_case& c, const laid_out& l,
                      const std::string& planted, bool replay) {
    const std::string root = quote(box.root.path.string());
    const std::string work = quote(box.work.string());
    const std::string copy_dir = quote(l.copy_dir);
    // The tracee's leak check off (LeakSanitizer cannot work under ptrace),
    // the address space laid out without randomness, as the other traced
    // tests do; strings in full, in hexadecimal, so that every written byte
    // is recorded.
    const std::string recorder =
        "setarch -R strace -E ASAN_OPTIONS=detect_leaks=0 -f -y -qq -xx -s 4194304 -o " + root +
        "/trace -e trace=\"$(" + python() + " " + quote(replayer) + " calls)\"" + faults_of(c) +
        planted + " ";
    std::string run = "(cd " + work +
                      " && ulimit -c 0; umask 022; exec env TMPDIR=" + quote(l.temp_dir.string()) +
                      " " + recorder + l.as_user + " ../code2option";
    for (const std::string& argument : l.arguments) run += " " + quote(argument);
    run += " </dev/null >" + root + "/stdout 2>" + root + "/stderr); s=$?; echo $s >" + root +
           "/status";
    std::string line = python() + " " + quote(replayer) + " snapshot " + work + " " + copy_dir +
                       " >" + root + "/before.json && " + run + "; ls -A " + copy_dir + " >" +
                       root + "/in_copy_dir";
    if (replay)
        line += "; " + python() + " " + quote(replayer) + " check --trace " + root +
                "/trace --before " + root + "/before.json --layout " + root +
                "/layout.json --exit-status $s >" + root + "/replay 2>&1; echo $? >" + root +
                "/replay_status";
    if (c.copy != copy_place::var_tmp) return line;
    // The work directory and /var/tmp on an ext4 image (whatever holds the
    // sandbox, /tmp may be in memory), TMPDIR a tmpfs; the work directory
    // copied back once the run and its replay are done.
    const std::string disk = quote((box.root.path / "disk").string());
    const std::string image = quote((box.root.path / "disk.img").string());
    return "unshare -m --propagation private sh -c " +
           quote("truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image + " && mkdir " + disk +
                 " && mount -o loop " + image + " " + disk + " && cp -a " + work + " " + disk +
                 "/work && mkdir -m 1777 " + disk + "/lasting && mount --bind " + disk + "/work " +
                 work + " && mount -t tmpfs -o size=32m,mode=1777 tmpfs " +
                 quote(l.temp_dir.string()) + " && mount --bind " + disk + "/lasting /var/tmp && " +
                 line + "; umount " + work + " && rm -rf " + work + " && cp -a " + disk + "/work " +
                 work + "; rm -f " + image);
}

int run_shell(const std::string& line) {
    const int raw = std::system(("sh -c " + quote(line)).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int read_number(const fs::path& path) {
    const std::string text = read_file(path);
    return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -1
                                                                              : std::stoi(text);
}

struct recorded {
    run_result run;
    std::string copy_dir_listing;  // what the copy's directory held after the run
};

recorded record(const sandbox& box, const crash_case& c, const laid_out& l,
                const std::string& planted = "", bool replay = true) {
    static_cast<void>(run_shell(script_of(box, c, l, planted, replay)));
    recorded r;
    r.run.status = read_number(box.root.path / "status");
    r.run.out = read_file(box.root.path / "stdout");
    r.run.err = read_file(box.root.path / "stderr");
    r.copy_dir_listing = read_file(box.root.path / "in_copy_dir");
    return r;
}

// What the run left: each file converted or, refused, as it was; the codes
// in the backups, the records in OUT; nothing else in the work directory,
// TMPDIR or the copy's directory.
void expect_run_as_promised(const sandbox& box, const crash_case& c, const laid_out& l,
                            const recorded& r) {
    if (c.refused == refusal::none) {
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.run.err, "");
    } else {
        EXPECT_EQ(r.run.status, 1) << r.run.out;
        EXPECT_NE(r.run.err, "");
    }
    std::set<std::string> names;
    for (const auto& [name, bytes] : l.after) {
        names.insert(name);
        EXPECT_TRUE(read_file(box.work / name) == bytes) << name << " holds the wrong bytes";
    }
    if (c.refused == refusal::backup_is_a_folder) names.insert(c.files[0].name + std::string("~"));
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(r.copy_dir_listing, "") << "left in " << l.copy_dir;
    if (c.copy != copy_place::var_tmp) {
        EXPECT_EQ(list_names(l.temp_dir), std::set<std::string>{});
    }
}

struct replay_result {
    int status = -1;
    std::string report;
    int operations = -1;
    int ordered_states = -1, ordered_violating = -1, strict_states = -1, strict_violating = -1;
    int rerun_states = -1, rerun_violating = -1, unseen = -1, refused_left = -1;
};

replay_result read_replay(const sandbox& box) {
    replay_result result;
    result.status = read_number(box.root.path / "replay_status");
    result.report = read_file(box.root.path / "replay");
    const std::string& report = result.report;
    if (const std::size_t at = report.find(" operations on the watched files");
        at != std::string::npos)
        result.operations = std::stoi(report.substr(report.rfind('\n', at) + 1));
    const std::size_t at = report.rfind("result ordered=");
    if (at != std::string::npos)
        std::sscanf(report.c_str() + at,
                    "result ordered=%d/%d strict=%d/%d reruns=%d/%d unseen=%d refused_left=%d",
                    &result.ordered_states, &result.ordered_violating, &result.strict_states,
                    &result.strict_violating, &result.rerun_states, &result.rerun_violating,
                    &result.unseen, &result.refused_left);
    return result;
}

class crash_states : public testing::TestWithParam<crash_case> {};

TEST_P(crash_states, every_state_a_power_cut_can_leave_keeps_the_codes_or_the_conversion) {
    require_tools();
    const crash_case& c = GetParam();
    sandbox box;
    const laid_out l = lay_out(box, c);
    if (!l.skip.empty()) GTEST_SKIP() << l.skip;
    const recorded r = record(box, c, l);
    expect_run_as_promised(box, c, l, r);
    const replay_result replayed = read_replay(box);
    ASSERT_EQ(replayed.status, 0) << replayed.report;
    std::cout << "operations: " << replayed.operations
              << "; states checked: " << replayed.ordered_states << " ordered, "
              << replayed.strict_states << " strict; next runs over " << replayed.rerun_states
              << " states\n";
    // Each crash point gives a state of its own under either model, and the
    // states show each file holding what it held and what it is to hold,
    // and each backup holding the codes: a record the replay misread, or
    // one that missed the run, shows none of these.
    // A refusal found before anything is made leaves a single state, the
    // one before the run.
    if (c.refused == refusal::backup_is_a_folder) {
        EXPECT_EQ(std::make_tuple(replayed.operations, replayed.ordered_violating,
                                  replayed.strict_violating),
                  std::make_tuple(0, 0, 0))
            << replayed.report;
        return;
    }
    ASSERT_GT(replayed.operations, 0) << replayed.report;
    EXPECT_GE(replayed.ordered_states, replayed.operations + 1) << replayed.report;
    EXPECT_GE(replayed.strict_states, replayed.operations + 1) << replayed.report;
    EXPECT_EQ(replayed.unseen, 0) << replayed.report;
    if (c.rerun) {
        EXPECT_GT(replayed.rerun_states, 1) << replayed.report;
    }
    EXPECT_EQ(replayed.refused_left, 0) << replayed.report;
    // Violating states: under the ordered model, the strict one, and the
    // next run.
    EXPECT_EQ(std::make_tuple(replayed.ordered_violating, replayed.strict_violating,
                              replayed.rerun_violating),
              std::make_tuple(0, 0, 0))
        << replayed.report;
}

std::vector<crash_case> every_mode() {
    const code_file in_place = {"codes.txt", true};
    const code_file in_place_shorter = {"codes.txt", true, true};
    std::vector<crash_case> modes = {
        {.name = "rename", .rerun = true},
        {.name = "rename_backup", .options = {"-b"}, .rerun = true},
        {.name = "rename_backup_over_older", .options = {"-b"}, .older = true, .rerun = true},
        {.name = "rename_backup_no_swap", .options = {"-b"}, .no_swap = true, .rerun = true},
        {.name = "rename_backup_over_older_no_swap",
         .options = {"-b"},
         .older = true,
         .no_swap = true,
         .rerun = true},
        {.name = "rename_suffix", .options = {"-S", ".bak"}, .older = true, .rerun = true},
        {.name = "in_place", .files = {in_place}, .rerun = true},
        {.name = "in_place_shorter", .files = {in_place_shorter}, .rerun = true},
        {.name = "in_place_backup_over_older",
         .files = {in_place},
         .options = {"-b"},
         .older = true,
         .rerun = true},
        {.name = "in_place_copy_in_TMPDIR", .copy = copy_place::tmpdir},
        {.name = "in_place_copy_in_var_tmp", .copy = copy_place::var_tmp},
        {.name = "several_files", .files = {{"a.txt"}, {"b.txt", true}}, .rerun = true},
        {.name = "several_files_backup",
         .files = {{"a.txt"}, {"b.txt"}},
         .options = {"-b"},
         .older = true,
         .rerun = true},
        {.name = "output_new", .out = output::new_file},
        {.name = "output_over_existing", .out = output::existing},
        {.name = "output_backup_over_existing", .options = {"-b"}, .out = output::existing},
        {.name = "output_backup_over_older",
         .options = {"-b"},
         .older = true,
         .out = output::existing},
        {.name = "refused_records", .options = {"-b"}, .older = true, .refused = refusal::records},
        {.name = "refused_backup_is_a_folder",
         .options = {"-b"},
         .refused = refusal::backup_is_a_folder},
        {.name = "refused_backup_rename_after_the_swap",
         .options = {"-b"},
         .older = true,
         .refused = refusal::backup_rename_fails},
        {.name = "refused_in_place_no_room",
         .files = {in_place},
         .options = {"-b"},
         .older = true,
         .refused = refusal::no_room},
    };
    // The large sizes where the tool's write buffer makes a difference:
    // the new file and the overwrite in place written in several blocks.
    for (const char* name : {"rename", "in_place", "in_place_shorter", "output_new"}) {
        for (crash_case c : std::vector<crash_case>(modes)) {
            if (std::string(c.name) != name) continue;
            c.large = true;
            c.rerun = false;
            modes.push_back(c);
        }
    }
    return modes;
}

std::string name_of(const testing::TestParamInfo<crash_case>& info) {
    return std::string(info.param.name) + (info.param.large ? "_large" : "");
}

INSTANTIATE_TEST_SUITE_P(for_each_mode, crash_states, testing::ValuesIn(every_mode()), name_of);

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

// Which sync: its descriptor's path as the trace shows it ends in `marker`
// (WORK for the work directory, COPY for the copy's directory, or a literal
// end), and it is the `nth` such sync of the run's main thread.
struct planted_case {
    const char* name;
    crash_case mode;
    const char* marker;
    int nth;
    bool ordered_too;  // the ordered model finds it as well as the strict one
    bool by_next_run;  // only the next run over the states finds it
};

void PrintTo(const planted_case& c, std::ostream* os) { *os << c.name; }

std::string marker_of(const planted_case& c, const sandbox& box, const laid_out& l) {
    const std::string marker = c.marker;
    if (marker == "WORK") return "<" + escaped(fs::canonical(box.work).string()) + ">)";
    if (marker == "COPY") return "<" + escaped(l.copy_dir) + ">)";
    if (marker == "NEW") return ">(deleted))";  // a file made without a name
    return escaped("/" + marker) + ">)";
}

// Where the sync stands among the fsync calls of the run's main thread (the
// one that makes them), from 1; 0 where there is none.
int index_of_sync(const std::string& trace, const std::string& marker, int nth) {
    std::istringstream lines(trace);
    std::string main_thread;
    int index = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty()) main_thread = thread;
        if (thread != main_thread) continue;
        const std::string call = line.substr(line.find_first_not_of(' ', thread.size()));
        if (!call.starts_with("fsync(")) continue;
        ++index;
        const std::size_t close = call.find(" = ");
        if (call.substr(0, close).ends_with(marker) && --nth == 0) return index;
    }
    return 0;
}

class planted_fault : public testing::TestWithParam<planted_case> {};

TEST_P(planted_fault, is_found_in_the_states_it_leaves) {
    require_tools();
    const planted_case& c = GetParam();
    int nth = 0;
    {
        sandbox clean;
        const laid_out l = lay_out(clean, c.mode);
        if (!l.skip.empty()) GTEST_SKIP() << l.skip;
        ASSERT_EQ(record(clean, c.mode, l, "", false).run.status,
                  c.mode.refused == refusal::none ? 0 : 1);
        nth = index_of_sync(read_file(clean.root.path / "trace"), marker_of(c, clean, l), c.nth);
        ASSERT_GT(nth, 0) << "no such sync in the run:\n" << read_file(clean.root.path / "trace");
    }
    sandbox box;
    const laid_out l = lay_out(box, c.mode);
    // The call is not made, and strace says it succeeded.
    const recorded r =
        record(box, c.mode, l, " -e inject=fsync:retval=0:when=" + std::to_string(nth));
    expect_run_as_promised(box, c.mode, l, r);
    std::istringstream trace(read_file(box.root.path / "trace"));
    std::string skipped;
    for (std::string line; std::getline(trace, line) && skipped.empty();)
        if (line.find(" fsync(") != std::string::npos && line.ends_with("(INJECTED)"))
            skipped = line.substr(line.find("fsync("));
    ASSERT_NE(skipped, "") << "no sync was skipped";
    EXPECT_TRUE(skipped.substr(0, skipped.find(" = ")).ends_with(marker_of(c, box, l)))
        << "another sync was skipped: " << skipped;
    const replay_result replayed = read_replay(box);
    ASSERT_EQ(replayed.status, 0) << replayed.report;
    std::cout << "violating states: " << replayed.ordered_violating << " of "
              << replayed.ordered_states << " ordered, " << replayed.strict_violating << " of "
              << replayed.strict_states << " strict, " << replayed.rerun_violating << " of "
              << replayed.rerun_states << " next runs\n";
    if (c.by_next_run) {
        EXPECT_GT(replayed.rerun_violating, 0) << replayed.report;
        return;
    }
    EXPECT_GT(replayed.strict_violating, 0) << replayed.report;
    if (c.ordered_too) {
        EXPECT_GT(replayed.ordered_violating, 0) << replayed.report;
    }
}

crash_case mode_named(const char* name) {
    for (const crash_case& c : every_mode())
        if (std::string(c.name) == name && !c.large) return c;
    throw std::runtime_error(std::string("no mode ") + name);
}

std::vector<planted_case> every_sync() {
    return {
        {"rename_the_new_file", mode_named("rename"), "NEW", 1, false, false},
        {"rename_the_directory", mode_named("rename"), "WORK", 1, true, false},
        {"swap_the_new_file", mode_named("rename_backup_over_older"), "NEW", 1, true, false},
        {"swap_the_directory", mode_named("rename_backup_over_older"), "WORK", 1, true, false},
        {"no_swap_the_hidden_names", mode_named("rename_backup_over_older_no_swap"), "WORK", 1,
         false, false},
        {"no_swap_the_backup_s_name", mode_named("rename_backup_over_older_no_swap"), "WORK", 2,
         false, false},
        {"no_swap_the_file_s_rename", mode_named("rename_backup_over_older_no_swap"), "WORK", 3,
         false, false},
        {"no_swap_the_older_backup_s_hidden_name_gone",
         mode_named("rename_backup_over_older_no_swap"), "WORK", 4, true, false},
        {"in_place_the_conversion", mode_named("in_place_shorter"), "NEW", 1, true, false},
        {"in_place_the_kept_name", mode_named("in_place_shorter"), "WORK", 1, true, false},
        {"in_place_the_overwrite", mode_named("in_place_shorter"), "codes.txt", 1, false, true},
        {"in_place_the_cut", mode_named("in_place_shorter"), "codes.txt", 2, false, false},
        {"in_place_the_removal", mode_named("in_place_shorter"), "WORK", 2, true, false},
        {"in_place_the_backup_s_copy", mode_named("in_place_backup_over_older"), "NEW", 2, true,
         false},
        {"in_place_the_kept_names_with_a_backup", mode_named("in_place_backup_over_older"), "WORK",
         1, true, false},
        {"in_place_the_backup_s_name", mode_named("in_place_backup_over_older"), "WORK", 2, true,
         false},
        {"var_tmp_the_kept_copy", mode_named("in_place_copy_in_var_tmp"), "COPY", 1, true, false},
        {"var_tmp_the_removal", mode_named("in_place_copy_in_var_tmp"), "COPY", 2, true, false},
        {"output_the_new_file", mode_named("output_new"), "NEW", 1, false, false},
        {"output_the_directory", mode_named("output_new"), "WORK", 1, true, false},
        {"output_backup_the_directory", mode_named("output_backup_over_older"), "WORK", 1, true,
         false},
        {"refused_the_swap_back", mode_named("refused_backup_rename_after_the_swap"), "WORK", 1,
         true, false},
    };
}

INSTANTIATE_TEST_SUITE_P(for_each_sync, planted_fault, testing::ValuesIn(every_sync()),
                         [](const testing::TestParamInfo<planted_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
