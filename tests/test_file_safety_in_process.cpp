// File safety with faults injected in-process: each run forked from the
// test, its system calls made through a table that fails, signals or holds
// the call a case aims at (system_call_faults.h). After each, the code file
// is compared byte for byte with what it held, and its directory and the
// temporary directory are listed, as the end-to-end tests do.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "file_safety_support.h"
#include "system_call_faults.h"

namespace {

std::string describe_errno(int error) { return std::to_string(error); }

// Held after the pass, before the commit: at the dialogue's first line.
fault hold_after_the_pass() {
    return {"write_some", "~/stdout", 1, fault_action::hold, 0, false, ""};
}

// The first call of `entry` after the pass.
fault fail_after_the_pass(const std::string& entry, int error) {
    return {entry, "", 1, fault_action::fail, error, false, "write_some(~/stdout"};
}

// A code file named by a symbolic link, codes.txt -> real.txt, its
// numbered codes of 64 KiB.
numbered_codes link_to_real_codes(const sandbox& box) {
    make_temp_dir(box);
    numbered_codes made = make_numbered_codes(64 * 1024);
    write_file(box.work / "real.txt", made.codes);
    fs::create_symlink("real.txt", box.work / "codes.txt");
    return made;
}

// ---- The last check before the file changes ---------------------------------

// A change made while the run is held after its pass; the file under the
// name (or the link's target) must be left as the change left it.
struct last_check_case {
    const char* what;
    bool linked;  // codes.txt is a link to real.txt
    // Changes the file; returns what codes.txt then holds.
    std::function<std::string(const sandbox&, const std::string&)> change;
    std::vector<fault> faults;
    std::set<std::string> names;
};

void PrintTo(const last_check_case& c, std::ostream* os) { *os << c.what; }

class last_check : public testing::TestWithParam<last_check_case> {};

// A line appended, the modification time put back (touch -r): only the
// size tells.
std::string append_keeping_the_time(const sandbox& box, const std::string& codes) {
    const fs::path file = box.work / "codes.txt";
    const auto time = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::app) << "7 7 7 7 7 7 7 7\r\n";
    fs::last_write_time(file, time);
    return codes + "7 7 7 7 7 7 7 7\r\n";
}

// One byte rewritten in place: the same size; only the time tells.
std::string rewrite_one_byte(const sandbox& box, const std::string& codes) {
    const int fd = ::open((box.work / "codes.txt").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "9", 1, 0), 1);
    ::close(fd);
    std::string now = codes;
    now[0] = '9';
    return now;
}

// The link pointed at another file: the name leads elsewhere.
std::string point_the_link_elsewhere(const sandbox& box, const std::string& /*codes*/) {
    const std::string other = "9 9 9 9 9 9 9 9\r\n";
    write_file(box.work / "other.txt", other);
    fs::remove(box.work / "codes.txt");
    fs::create_symlink("other.txt", box.work / "codes.txt");
    return other;
}

// The file moved to saved.txt, another put at real.txt, the link pointed at
// saved.txt: the name still leads to the claimed file, its entry in the
// folder the run resolved does not.
std::string move_the_file_and_follow_it(const sandbox& box, const std::string& codes) {
    fs::rename(box.work / "real.txt", box.work / "saved.txt");
    write_file(box.work / "real.txt", "9 9 9 9 9 9 9 9\r\n");
    fs::remove(box.work / "codes.txt");
    fs::create_symlink("saved.txt", box.work / "codes.txt");
    return codes;
}

std::string leave_it(const sandbox& /*box*/, const std::string& codes) { return codes; }

TEST_P(last_check, refuses_and_leaves_the_file_as_the_change_left_it) {
    const last_check_case& c = GetParam();
    sandbox box;
    numbered_codes made;
    if (c.linked) {
        made = link_to_real_codes(box);
    } else {
        made = fill_sandbox(box, 64 * 1024);
        // An old modification time, so that a rewrite now changes it.
        fs::last_write_time(box.work / "codes.txt",
                            fs::last_write_time(box.work / "codes.txt") - std::chrono::hours(24));
    }
    std::vector<fault> faults = c.faults;
    faults.push_back(hold_after_the_pass());
    in_process_run run = start_in_process(box, {"codes.txt"}, faults);
    ASSERT_TRUE(wait_until_held(run)) << "the run ended before its pass did";
    const std::string now = c.change(box, made.codes);
    const std::map<std::string, std::string> others = [&] {
        std::map<std::string, std::string> contents;
        for (const std::string& name : list_names(box.work))
            if (name != "codes.txt") contents[name] = read_file(box.work / name);
        return contents;
    }();
    const run_result r = finish(box, run);
    expect_file_kept(box, r, processing + "codes.txt\r\n", now, made.count, c.names);
    for (const auto& [name, bytes] : others)
        EXPECT_TRUE(read_file(box.work / name) == bytes) << name << " changed";
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

const std::set<std::string> alone{"codes.txt"};
const std::set<std::string> linked{"codes.txt", "real.txt"};

INSTANTIATE_TEST_SUITE_P(
    after_the_pass, last_check,
    testing::Values(
        last_check_case{
            "a line appended, its time put back", false, append_keeping_the_time, {}, alone},
        last_check_case{"one byte rewritten, the same size", false, rewrite_one_byte, {}, alone},
        last_check_case{"the link pointed at another file",
                        true,
                        point_the_link_elsewhere,
                        {},
                        {"codes.txt", "real.txt", "other.txt"}},
        last_check_case{"the file moved and the link after it, another in its place",
                        true,
                        move_the_file_and_follow_it,
                        {},
                        {"codes.txt", "real.txt", "saved.txt"}},
        last_check_case{"its handle not identified",
                        false,
                        leave_it,
                        {fail_after_the_pass("identify_file", EIO)},
                        alone},
        last_check_case{"its name not identified",
                        false,
                        leave_it,
                        {fail_after_the_pass("identify_path", EIO)},
                        alone},
        last_check_case{"its entry not identified",
                        false,
                        leave_it,
                        {fail_after_the_pass("identify_in", EIO)},
                        alone}),
    [](const testing::TestParamInfo<last_check_case>& info) {
        return name_of_case(info.param.what);
    });

// ---- Bounds ------------------------------------------------------------------

// The unnamed temporary file refused, as a file system without them does:
// the run makes a named one beside the code file.
fault refuse_unnamed_file() {
    return {"create_unnamed_file", "", 1, fault_action::fail, EOPNOTSUPP, true, ""};
}

// The file size limit answered as `limit` for every look at it.
fault size_limit_of(std::uint64_t limit) {
    return {"file_size_limit", "", 1, fault_action::fail, static_cast<long long>(limit), true, ""};
}

// In place (a second name), a conversion of exactly the limit fits; one
// byte less and it is refused before the file changes.
TEST(size_limit_edge, a_conversion_of_exactly_the_limit_is_made_and_one_over_refused) {
    for (const int over : {0, 1}) {
        SCOPED_TRACE(over == 0 ? "exactly the limit" : "one byte over it");
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        const run_result r =
            run_in_process(box, {"codes.txt"}, {size_limit_of(made.records.size() - over)});
        if (over == 0) {
            expect_converted(box, r, made, {"codes.txt", "other.txt"});
            EXPECT_TRUE(read_file(box.work / "other.txt") == made.records);
        } else {
            expect_refused_because(box, r, made.codes, made.count, "File too large",
                                   {"codes.txt", "other.txt"});
        }
    }
}

// The last real-time signal ends the run as the first does: the named
// temporary file removed, the file whole.
TEST(last_real_time_signal, ends_the_run_and_leaves_nothing) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 1 << 20);
    in_process_run run = start_in_process(
        box, {"codes.txt"},
        {refuse_unnamed_file(), {"read_block", "codes.txt", 2, fault_action::hold, 0, false, ""}});
    ASSERT_TRUE(wait_until_held(run)) << "the run ended before its second read";
    EXPECT_EQ(names_beginning(box.work, ".codes.txt.").size(), 1u)
        << "no named temporary file beside the code file";
    ASSERT_EQ(kill(run.child, SIGRTMAX), 0);
    const run_result r = finish(box, run);
    expect_outcome(box, r,
                   {128 + SIGRTMAX, std::nullopt, std::nullopt, {{"codes.txt", made.codes}}});
}

// ---- The backup where no second name can be made ------------------------------

// The backup is a second name of the codes where the system makes one;
// where it refuses (a file of another user under fs.protected_hardlinks,
// another file system, too many links, none at all), a copy.
TEST(backup_without_a_link, is_a_copy_and_the_file_converted) {
    for (const int error : {EPERM, EXDEV, EMLINK, EOPNOTSUPP}) {
        SCOPED_TRACE(describe_errno(error));
        sandbox box;
        const numbered_codes made = fill_sandbox(box, 64 * 1024);
        // No exchange of names (as on FUSE): the codes keep a second name
        // for the backup while the new file takes theirs.
        const run_result r =
            run_in_process(box, {"-b", "codes.txt"},
                           {{"exchange_entries", "", 1, fault_action::fail, EOPNOTSUPP, true, ""},
                            {"link_entry", "", 1, fault_action::fail, error, true, ""}});
        expect_outcome(
            box, r,
            {0, dialogue_of(made), "", {{"codes.txt", made.records}, {"codes.txt~", made.codes}}});
        EXPECT_NE(recorded_calls(box).find("link_entry(~/work, \"codes.txt\""), std::string::npos)
            << "no second name of the codes was tried";
    }
}

// ---- Several names cleaned up at once --------------------------------------------

// In place with a backup and no unnamed files, the run holds two named
// files at the backup copy's sync: the conversion and the copy. A signal
// there removes both; the file, its second name and the older backup stay
// as they were.
TEST(several_names, are_all_removed_on_a_signal) {
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    write_file(box.work / "codes.txt~", older_backup);
    in_process_run run = start_in_process(
        box, {"-b", "codes.txt"},
        {refuse_unnamed_file(), {"sync_file", "codes.txt~.", 1, fault_action::hold, 0, false, ""}});
    ASSERT_TRUE(wait_until_held(run)) << "the run never synced a copy for the backup";
    EXPECT_EQ(names_beginning(box.work, ".codes.txt.").size(), 1u) << "no named conversion";
    EXPECT_EQ(names_beginning(box.work, ".codes.txt~.").size(), 1u) << "no named copy";
    ASSERT_EQ(kill(run.child, SIGTERM), 0);
    const run_result r = finish(box, run);
    expect_outcome(
        box, r,
        {128 + SIGTERM,
         std::nullopt,
         std::nullopt,
         {{"codes.txt", made.codes}, {"other.txt", made.codes}, {"codes.txt~", older_backup}}});
}

// ---- The new file's group ------------------------------------------------------------

// A user's file of another group of theirs is replaced by a new file of
// that group, not of the user's own: only the group differs.
TEST(new_file_group, is_the_file_s_where_only_the_group_differs) {
    require_root("a run as uid 65534 with a second group");
    const gid_t other_group = 4321;
    sandbox box;
    const numbered_codes made = fill_sandbox(box, 64 * 1024);
    box.give_to_ordinary_user();
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, other_group), 0);
    const run_result r = run_in_process(box, {"codes.txt"}, {}, [other_group] {
        if (setgroups(1, &other_group) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(121);
    });
    expect_converted(box, r, made);
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, other_group));
    EXPECT_EQ(recorded_calls(box).find("(INJECTED)"), std::string::npos);
    EXPECT_NE(recorded_calls(box).find("replace_entry("), std::string::npos) << "not renamed";
}

}  // namespace
