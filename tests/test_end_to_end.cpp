// End-to-end: the built binary run as a user runs it, in a fresh temporary
// directory, the file name piped into standard input; standard output and
// the code file are compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "end_to_end_support.h"

namespace {

using namespace std::string_literals;

// The basic dialogue: the name is piped in, and the tool prints the prompt, then the processing
// line with the name and a CR LF, then the summary for three records. The file is rewritten under
// its own name, and the work directory ends with exactly that one name, so no temporary copy or
// backup is left beside it.
TEST(dialogue, converts_the_named_file_and_reports_the_count) {
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.out, prompt + processing + "codes.txt\r\n" + summary(3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_records);
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
}

// Files and standard inputs that end up with the same dialogue shape.
struct run_case {
    // Label of the case; PrintTo and the test-name generator both use it, and name_of_case turns
    // it into the test's name.
    const char* what;
    std::string file;  // content of "codes.txt"
    // The exact bytes piped into standard input. This is where the name and its line end, CR, 0x1A
    // or NUL bytes are tried.
    std::string input;
    std::string out;  // after the prompt
    // Exact bytes codes.txt must hold after the run. Cases that never open the file expect "x\n"
    // unchanged.
    std::string file_after;
    std::string err_start = "";  // how the reason on standard error begins; none if empty
};

// GoogleTest finds this overload by argument-dependent lookup. Failure messages then show the
// label instead of a byte dump of the whole struct.
void PrintTo(const run_case& c, std::ostream* os) { *os << c.what; }

// Carries no state of its own. It exists only so that TEST_P and INSTANTIATE_TEST_SUITE_P have a
// fixture to parameterise over run_case.
class run_table : public testing::TestWithParam<run_case> {};

// Each case is one piped dialogue run in a fresh sandbox. Standard output is compared whole.
// Standard error is either empty, or a single reason line whose start is fixed but whose rest
// (such as a system error text) may vary.
TEST_P(run_table, gives_the_dialogue_and_the_file) {
    const run_case& c = GetParam();
    sandbox box;
    write_file(box.work / "codes.txt", c.file);
    run_result r = box.run(c.input);
    EXPECT_EQ(r.out, prompt + c.out) << c.what;
    // An empty err_start means the run must write nothing at all to standard error, not merely
    // start with nothing.
    if (c.err_start.empty()) {
        EXPECT_EQ(r.err, "") << c.what;
    } else {
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.what << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("\r\n")) << c.what;
        // Exactly one '\n' in all of standard error: the reason is one line and is not repeated or
        // followed by more output.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
    }
    // Every case in this table, a missing or unopenable name included, expects exit status 0 from
    // the dialogue. Named files on the command line differ, as the command_line tests show.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(box.work / "codes.txt"), c.file_after) << c.what;
    // Checking the full set of names catches a file created under a mistyped prefix, a temporary
    // copy or a backup left behind.
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"}) << c.what;
}

// The processing line for codes.txt, shared by every case that gets as far as opening the file.
const std::string converted = processing + "codes.txt\r\n";
// The record expected for the code "1 2 3 4 5 6 7 8". The large-file test shows the layout for
// words w1 to w8: w1 w2 w3w4w6 w7 w8 w5 w6: w7 x w8 </option>, then CR LF.
const std::string r18 = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
// The same layout with every word empty: a line of only spaces and tabs yields this, not a skipped
// line.
const std::string blank_record = "      :  x  </option>\r\n";

// The `s` suffix makes std::string keep embedded NUL bytes; built from a plain const char*, the
// string would stop at the first NUL. Adjacent literals are split where a hex or octal escape
// would otherwise swallow the next digit: "\x1a" "9 9 9" and "\0" "6". Worked NUL case: words
// "\x80\xff", "2", "3", "\0", "5", "6", "7", "8" join w3, w4 and w6 into "3\06", giving the
// expected record. An empty or whitespace-only input prints "could not open file " with an empty
// name.
INSTANTIATE_TEST_SUITE_P(
    runs, run_table,
    testing::Values(
        run_case{"missing file", "x\n", "nosuch.txt\n",
                 "could not open file nosuch.txt\r\n" + summary(0), "x\n",
                 "code2option: nosuch.txt: "},
        run_case{"empty standard input", "x\n", "", "could not open file \r\n" + summary(0), "x\n",
                 "code2option: no file name was given\r\n"},
        // On Windows the names of devices open anywhere: they are no code files.
        run_case{"a device name", "x\n", "NUL\n", "could not open file NUL\r\n" + summary(0), "x\n",
                 "code2option: NUL: "},
        run_case{"whitespace-only standard input", "x\n", " \t\r\n\n",
                 "could not open file \r\n" + summary(0), "x\n",
                 "code2option: no file name was given\r\n"},
        run_case{"only the first word is the name", "1 2 3 4 5 6 7 8", "  codes.txt other\n",
                 converted + summary(1), r18},
        run_case{"name ended by the end of input", "1 2 3 4 5 6 7 8\n", "codes.txt",
                 converted + summary(1), r18},
        run_case{"name ended by 0x1A", "1 2 3 4 5 6 7 8\n",
                 "codes.txt\x1a"
                 "junk",
                 converted + summary(1), r18},
        run_case{"CR inside the name is dropped", "1 2 3 4 5 6 7 8\n", "codes\r.txt\r\n",
                 converted + summary(1), r18},
        run_case{"empty file", "", "codes.txt\n", converted + summary(0), ""},
        run_case{"empty lines only", "\n\r\n\n", "codes.txt\n", converted + summary(0), ""},
        run_case{"blank lines between and around codes",
                 "\n1 2 3 4 5 6 7 8\n\n\r\n1 2 3 4 5 6 7 8\n\n1 2 3 4 5 6 7 8\n\n", "codes.txt\n",
                 converted + summary(3), r18 + r18 + r18},
        run_case{"a line of spaces and tabs is a code", "1 2 3 4 5 6 7 8\n \t \n", "codes.txt\n",
                 converted + summary(2), r18 + blank_record},
        run_case{"CR LF, stray CR and a last line without line end",
                 "1 2 3 4 5 6 7 \r8\r\n1 2 3 4 5 6 7 8", "codes.txt\n", converted + summary(2),
                 r18 + r18},
        run_case{"0x1A ends the code file",
                 "1 2 3 4 5 6 7 8\n\x1a"
                 "9 9 9\n",
                 "codes.txt\n", converted + summary(1), r18},
        run_case{"NUL and high bytes pass through", "\x80\xff 2 3 \0 5 6 7 8\n"s, "codes.txt\n",
                 converted + summary(1),
                 "\x80\xff 2 3\0"
                 "6 7 8 5 6: 7 x 8 </option>\r\n"s},
        run_case{"a NUL byte in the name does not open its prefix", "x\n", "codes.txt\0.bak\n"s,
                 "could not open file codes.txt\0.bak\r\n"s + summary(0), "x\n",
                 "code2option: codes.txt\0.bak: "s}),
    [](const testing::TestParamInfo<run_case>& info) { return name_of_case(info.param.what); });

// A name that is a directory is reported as unopenable in the same words as a missing file. The
// run still exits 0, and the directory is left in place.
TEST(run, does_not_open_a_directory) {
    sandbox box;
    fs::create_directory(box.work / "sub");
    run_result r = box.run("sub\n");
    EXPECT_EQ(r.out, prompt + "could not open file sub\r\n" + summary(0));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_directory(box.work / "sub"));
}

// Opening a FIFO for reading with no writer blocks. The expected output shows the tool refuses it
// instead, and the "timeout 10" passed to run keeps a blocking tool from hanging the whole suite.
TEST(run, does_not_wait_on_a_fifo) {
    sandbox box;
    // Created inside the sandbox's work directory, so the name "pipe" resolves there when the tool
    // runs.
    ASSERT_EQ(mkfifo((box.work / "pipe").c_str(), 0644), 0);
    run_result r = box.run("pipe\n", "timeout 10");
    EXPECT_EQ(r.out, prompt + "could not open file pipe\r\n" + summary(0));
    EXPECT_EQ(r.status, 0);
}

// Opening a missing name must not create it: the work directory, which holds nothing before the
// run, must hold nothing after it.
TEST(run, creates_no_file_for_a_missing_name) {
    sandbox box;
    run_result r = box.run("nosuch.txt\n");
    EXPECT_EQ(r.out, prompt + "could not open file nosuch.txt\r\n" + summary(0));
    EXPECT_TRUE(list_names(box.work).empty());
}

// Built by hand with fork and pipes rather than box.run, because the test must read the prompt
// while the tool's standard input is still open and empty. A tool that read the name first, or
// buffered the prompt until exit, would show nothing within the poll timeout.
TEST(run, shows_the_prompt_before_it_waits_for_the_name) {
    sandbox box;
    write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
    int to_tool[2], from_tool[2];
    ASSERT_EQ(pipe(to_tool), 0);
    ASSERT_EQ(pipe(from_tool), 0);
    pid_t pid = fork();
    // In the child, standard input and output become the pipe ends. The other two ends are closed
    // so that EOF can reach both sides later; standard error is inherited.
    if (pid == 0) {
        dup2(to_tool[0], 0);
        dup2(from_tool[1], 1);
        close(to_tool[1]);
        close(from_tool[0]);
        // chdir first, so that "codes.txt" resolves relative to the work directory. _exit(127)
        // runs when chdir or exec fails, so the forked copy never returns into the test framework
        // or runs its exit handlers.
        if (chdir(box.work.c_str()) == 0) execl(box.binary.c_str(), "code2option", nullptr);
        _exit(127);
    }
    // The parent must drop its copies of the child's ends. While from_tool[1] stays open here, the
    // final read loop could never see EOF.
    close(to_tool[0]);
    close(from_tool[1]);
    // The prompt must arrive while standard input is still open and empty.
    std::string seen;
    // Each poll waits up to ten seconds. The loop stops once as many bytes as the prompt has
    // arrived, or on a timeout, error or EOF; a short `seen` then fails the next check.
    pollfd p{from_tool[0], POLLIN, 0};
    while (seen.size() < prompt.size() && poll(&p, 1, 10000) == 1) {
        char buf[256];
        ssize_t n = read(from_tool[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(seen, prompt);
    // Ten bytes: the nine of "codes.txt" plus the newline. Closing the write end right after gives
    // the tool EOF on its standard input.
    ASSERT_EQ(write(to_tool[1], "codes.txt\n", 10), 10);
    close(to_tool[1]);
    char buf[256];
    ssize_t n;
    // Drains until the tool closes standard output, which happens at the latest when it exits.
    // `seen` keeps the prompt, so the final comparison covers the whole output.
    while ((n = read(from_tool[0], buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<std::size_t>(n));
    close(from_tool[0]);
    int status = 0;
    // Reaps the child; the tool must have exited normally with status 0.
    waitpid(pid, &status, 0);
    EXPECT_EQ(seen, prompt + converted + summary(1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rewriting must keep mode 0640 and the uid/gid pair 65534. A tool that wrote a new file and
// renamed it over the old one would leave the caller's owner and default mode unless it copied
// them across.
TEST(write_back, keeps_permission_bits_and_owner) {
    skip_under_wine(
        "POSIX permission bits and owners: Windows keeps attributes and access "
        "rights instead, which wine does not map to them");
    // chown to another uid is refused to a non-root caller, so the test skips rather than failing
    // its ASSERT.
    if (!caller_is_root()) GTEST_SKIP() << "giving a file to uid 65534 needs root";
    sandbox box;
    write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0640), 0);
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), r18);
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 0640u);
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, gid_t{65534}));
}

// The work name is a relative symbolic link into a sibling "data" directory. After the run, the
// link must still be a link with the same text, and its target must hold the record.
TEST(write_back, keeps_a_symbolic_link_and_rewrites_its_target) {
    sandbox box;
    fs::create_directory(box.root.path / "data");
    write_file(box.root.path / "data" / "real.txt", "1 2 3 4 5 6 7 8\n");
    fs::create_symlink("../data/real.txt", box.work / "codes.txt");
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.out, prompt + converted + summary(1));
    EXPECT_TRUE(fs::is_symlink(box.work / "codes.txt"));
    EXPECT_EQ(fs::read_symlink(box.work / "codes.txt"), "../data/real.txt");
    EXPECT_EQ(read_file(box.root.path / "data" / "real.txt"), r18);
    // Only real.txt in data: no temporary file or backup is left next to the target.
    EXPECT_EQ(list_names(box.root.path / "data"), std::set<std::string>{"real.txt"});
}

// An extended attribute set before the run must survive the rewrite, which a fresh file put in the
// old one's place would lose.
TEST(write_back, keeps_extended_attributes) {
    skip_under_wine("POSIX extended attributes");
    sandbox box;
    write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
    const std::string path = (box.work / "codes.txt").string();
    // The four bytes "kept" are stored without a terminator. Some file systems refuse user.*
    // attributes, hence the skip.
    if (setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system takes no user extended attributes";
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), r18);
    // Zero-filled, so the four bytes getxattr returns are NUL-terminated for EXPECT_STREQ;
    // getxattr's return value is the attribute's length, 4.
    char value[16] = {};
    EXPECT_EQ(getxattr(path.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
}

// The two names share one file. Both must show the record, and the link count must stay 2, which
// holds only if the shared file is rewritten rather than one name being pointed at a new file.
TEST(write_back, keeps_hard_links_together) {
    sandbox box;
    write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), r18);
    EXPECT_EQ(read_file(box.work / "other.txt"), r18);
    EXPECT_EQ(fs::hard_link_count(box.work / "codes.txt"), 2u);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"codes.txt", "other.txt"}));
}

// The directory would allow a new file to be made and renamed over codes.txt, but the file itself
// is read-only. The run must leave it unchanged rather than get around its mode that way.
TEST(write_back, does_not_replace_a_read_only_file_in_a_writable_directory) {
    require_ordinary_user();
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0444), 0);
    // Hands the sandbox to the ordinary user before the run, so the permission checks apply to
    // that user and not to the test's own identity.
    box.give_to_ordinary_user();
    // expect_file_kept checks the output, which begins with the prompt and the processing line,
    // and that codes.txt still holds three_codes.
    expect_file_kept(box, box.run("codes.txt\n", as_ordinary_user()), prompt + converted,
                     three_codes, 3);
}

// The work directory is made 0555, so no new file can be made beside codes.txt. The run is still
// expected to convert it fully, using a copy in the temporary directory named by TMPDIR and
// removing that copy afterwards.
TEST(write_back, rewrites_in_place_where_the_directory_takes_no_new_file) {
    require_ordinary_user();
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    fs::create_directory(box.root.path / "tmp");
    box.give_to_ordinary_user();
    // When the suite runs as root, tmp is given to uid and gid 65534, the same ids the permission
    // test gives its file to, so the tool run as the ordinary user can create its copy there.
    if (caller_is_root()) {
        ASSERT_EQ(chown((box.root.path / "tmp").c_str(), 65534, 65534), 0);
    }
#ifdef CODE2OPTION_UNDER_WINE
    // Windows takes its temporary folder from the user's profile, not TMPDIR.
    const fs::path temp = windows_temp_folder(box, as_ordinary_user());
#else
    const fs::path temp = box.root.path / "tmp";
#endif
    // Fails early if the temporary folder the test will inspect does not exist; every later check
    // in this test depends on it.
    ASSERT_TRUE(fs::is_directory(temp)) << temp;
    // Making and removing the copy there moves the folder's time: a test
    // that inspects another folder than the tool used fails here.
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the folder's modification time an hour back means that any entry the tool makes or
    // removes there moves the time forward, which the check after the run relies on.
    fs::last_write_time(temp, an_hour_ago);
    // Done after give_to_ordinary_user, so the 0555 mode is what the ordinary user finds when the
    // run starts.
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    run_result r = box.run("codes.txt\n",
                           "TMPDIR=" + (box.root.path / "tmp").string() + " " + as_ordinary_user());
    EXPECT_EQ(r.out, prompt + converted + summary(3));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_records);
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
    // A newer time shows an entry was made or removed in this folder, so the tool really used
    // TMPDIR's folder and did not succeed some other way.
    EXPECT_GT(fs::last_write_time(temp), an_hour_ago) << "the tool made no file in " << temp;
    // rfind(…, 0) == 0 tests for a prefix: no name starting with "code2option." may be left
    // behind.
    for (const std::string& name : list_names(temp))
        EXPECT_NE(name.rfind("code2option.", 0), 0u) << "left in " << temp << ": " << name;
#ifndef CODE2OPTION_UNDER_WINE
    // The Linux tmp folder belongs to this test alone, so it must be completely empty after the
    // run.
    EXPECT_EQ(list_names(temp), std::set<std::string>{});  // this one is the test's own
#endif
}

// Neither the file nor its directory can be written, so no route to rewriting exists; the file
// must be kept and the failure reported.
TEST(write_back, reports_a_directory_that_is_not_writable_at_all) {
    require_ordinary_user();
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0444), 0);
    box.give_to_ordinary_user();
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    expect_file_kept(box, box.run("codes.txt\n", as_ordinary_user()), prompt + converted,
                     three_codes, 3);
}

TEST(write_back, converts_a_large_file_whole) {
    sandbox box;
    std::string codes, records;
    for (int i = 0; i < 200000; ++i) {
        std::string n = std::to_string(i);
        codes += n + " 2 3 4 5 6 7 " + n + "\r\n";
        records += n + " 2 346 7 " + n + " 5 6: 7 x " + n + " </option>\r\n";
    }
    write_file(box.work / "codes.txt", codes);
    run_result r = box.run("codes.txt\n");
    EXPECT_EQ(r.out, prompt + converted + summary(200000));
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print two strings of several
    // megabytes.
    EXPECT_TRUE(read_file(box.work / "codes.txt") == records);
}

// The command line: named files, options, and what stays as it was.
TEST(command_line, converts_named_files_in_turn_and_reports_each) {
    // Named files are handled in order, and standard input is never read: "ignored.txt" gets no
    // prompt. A missing name is reported on both streams and the run goes on, and "--" lets "-x"
    // be a file. One failure makes the exit status 1.
    sandbox box;
    write_file(box.work / "a.txt", "1 2 3 4 5 6 7 8\n");
    write_file(box.work / "-x", "1 2 3 4 5 6 7 8\n\n1 2 3 4 5 6 7 8");
    run_result r = box.run_with({"a.txt", "nosuch.txt", "--", "-x"}, "ignored.txt\n");
    EXPECT_EQ(r.out, processing + "a.txt\r\n" + summary(1) + "could not open file nosuch.txt\r\n" +
                         summary(0) + processing + "-x\r\n" + summary(2));
    EXPECT_TRUE(r.err.starts_with("code2option: nosuch.txt: ")) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(box.work / "a.txt"), r18);
    EXPECT_EQ(read_file(box.work / "-x"), r18 + r18);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"-x", "a.txt"}));
}

// An empty file counts as converted with a summary of 0; only a failure raises the exit status
// above 0.
TEST(command_line, exits_0_when_every_named_file_was_converted) {
    sandbox box;
    write_file(box.work / "a.txt", "1 2 3 4 5 6 7 8\n");
    write_file(box.work / "b.txt", "");
    run_result r = box.run_with({"a.txt", "b.txt"}, "");
    EXPECT_EQ(r.out, processing + "a.txt\r\n" + summary(1) + processing + "b.txt\r\n" + summary(0));
    EXPECT_EQ(r.status, 0);
}

// The read-only file is reported as not writable, yet its summary still counts the one line read.
// It stays byte for byte as it was, the next file is still converted, and the exit status becomes
// 1.
TEST(command_line, reports_a_named_file_it_may_not_write_and_goes_on) {
    require_ordinary_user();
    sandbox box;
    write_file(box.work / "ro.txt", "1 2 3 4 5 6 7 8\n");
    write_file(box.work / "rw.txt", "1 2 3 4 5 6 7 8\n");
    ASSERT_EQ(chmod((box.work / "ro.txt").c_str(), 0444), 0);
    box.give_to_ordinary_user();
    run_result r = box.run_with({"ro.txt", "rw.txt"}, "", as_ordinary_user());
    EXPECT_EQ(r.out, processing + "ro.txt\r\ncould not write file ro.txt\r\n" + summary(1) +
                         processing + "rw.txt\r\n" + summary(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(box.work / "ro.txt"), "1 2 3 4 5 6 7 8\n");
    EXPECT_EQ(read_file(box.work / "rw.txt"), r18);
}

// The version string is pasted from the CODE2OPTION_VERSION macro at compile time. Only the first
// line of output is compared. --help after a file name still wins: nothing is read or converted,
// and the exit status is 0.
TEST(command_line, prints_help_and_version_and_touches_nothing) {
    const std::string version = "code2option " CODE2OPTION_VERSION "\r\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, "Usage: code2option [OPTION]... [FILE]...\r\n"},
        {{"-h"}, "Usage: code2option [OPTION]... [FILE]...\r\n"},
        {{"codes.txt", "--help"}, "Usage: code2option [OPTION]... [FILE]...\r\n"},
        {{"--version"}, version},
    };
    // A fresh sandbox for each case, so a case that wrongly converted the file cannot hide that
    // from the next case.
    for (const auto& [arguments, first_line] : cases) {
        sandbox box;
        write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
        run_result r = box.run_with(arguments, "codes.txt\n");
        EXPECT_EQ(r.out.substr(0, first_line.size()), first_line) << arguments[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(box.work / "codes.txt"), "1 2 3 4 5 6 7 8\n");
    }
}

// An unknown option is refused with status 2 before any file is touched, even when a valid file
// precedes it. In "-help", -h is known and -e is the first unknown letter, which is why the
// message names "-e".
TEST(command_line, rejects_an_unknown_option_before_converting_anything) {
    // A word of single letters is a cluster of them: "-help" is -h -e -l -p.
    const std::pair<std::string, std::string> cases[] = {
        {"-x", "-x"}, {"--bogus", "--bogus"}, {"--helpme", "--helpme"}, {"-help", "-e"}};
    for (const auto& [option, unknown] : cases) {
        sandbox box;
        write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
        run_result r = box.run_with({"codes.txt", option}, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "code2option: unknown option '" + unknown + "'; try 'code2option --help'\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(box.work / "codes.txt"), "1 2 3 4 5 6 7 8\n");
    }
}

// The command line as Unix tools take it: attached values, long prefixes,
// clustered flags, options after the files, "--". Each case starts with
// a.txt (one code) and list.html (an old page) in the work directory.
struct option_case {
    const char* what;
    std::vector<std::string> arguments;
    // Expected exit status: 0 when everything was converted, 1 when a file failed, 2 for a refused
    // command line.
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;  // the whole work directory after the run
};

// As for run_case: failures show the label, not the vectors and map.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.what; }

// Fixture for option_table, which parameterises the runs over option_case.
class option_table : public testing::TestWithParam<option_case> {};

// The same with POSIXLY_CORRECT set, which makes getopt_long take every
// word after the first file as a file: options are options wherever they
// stand.
TEST_P(option_table, parses_as_getopt_long_does) {
    // Each case runs twice in fresh sandboxes, once with no extra environment and once with
    // POSIXLY_CORRECT=1 passed to run_with. Both runs must give identical results.
    const option_case& c = GetParam();
    for (const std::string environment : {"", "POSIXLY_CORRECT=1"}) {
        SCOPED_TRACE(environment);
        sandbox box;
        write_file(box.work / "a.txt", "1 2 3 4 5 6 7 8\n");
        write_file(box.work / "list.html", "old page\n");
        run_result r = box.run_with(c.arguments, "", environment);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::set<std::string> names;
        // The map lists every name expected afterwards. Each is checked for content, and the set
        // of names is then compared, so any extra file fails.
        for (const auto& [name, bytes] : c.files) {
            names.insert(name);
            EXPECT_EQ(read_file(box.work / name), bytes) << name;
        }
        EXPECT_EQ(list_names(box.work), names);
    }
}

// Output for converting a.txt, which holds one code.
const std::string a_done = processing + "a.txt\r\n" + summary(1);
// The content of a.txt before the run. It stays so when -o sends the record elsewhere, and it is
// what a backup of a.txt holds.
const std::string a_codes = "1 2 3 4 5 6 7 8\n";
const std::string page = "old page\n";
// A refused command line ends with this hint on standard error. Refused cases expect empty
// standard output and status 2.
std::string refusal(const std::string& misuse) {
    return "code2option: " + misuse + "; try 'code2option --help'\r\n";
}

// With -o, a.txt stays as it was and list.html takes the record; a backup of list.html then keeps
// "old page". The default backup suffix is "~", and -S or --suffix sets the suffix and also turns
// on a backup. --backup takes its value only when attached, so in "--backup .bak" the word ".bak"
// is a missing file: status 1, and a.txt is still converted. A second -o, an empty -o value, and a
// value given to --force are refused with status 2, and nothing is changed.
INSTANTIATE_TEST_SUITE_P(
    getopt, option_table,
    testing::Values(option_case{"an attached short value",
                                {"-olist.html", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}}},
                    option_case{"an unambiguous long prefix with =",
                                {"--out=list.html", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}}},
                    option_case{"options after the file",
                                {"a.txt", "--output", "list.html"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}}},
                    option_case{"--backup after the file",
                                {"a.txt", "--backup"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt~", a_codes}, {"list.html", page}}},
                    option_case{"-o and -S after the file, -o clustered with -f",
                                {"a.txt", "-fo", "list.html", "-S", ".bak"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}, {"list.html.bak", page}}},
                    option_case{"a prefix of --backup",
                                {"--back", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt~", a_codes}, {"list.html", page}}},
                    // -b takes no value: -bo is -b -o, never a suffix "o".
                    option_case{"-b and -o clustered",
                                {"-bo", "list.html", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}, {"list.html~", page}}},
                    option_case{"--backup's suffix is attached: a word after it is a file",
                                {"--backup", ".bak", "a.txt"},
                                1,
                                "could not open file .bak\r\n" + summary(0) + a_done,
                                "code2option: .bak: " + no_such_file + "\r\n",
                                {{"a.txt", r18}, {"a.txt~", a_codes}, {"list.html", page}}},
                    option_case{"-S sets the suffix and implies a backup",
                                {"-S", ".bak", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.bak", a_codes}, {"list.html", page}}},
                    option_case{"-S then -b: the suffix stays",
                                {"-S", ".bak", "-b", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.bak", a_codes}, {"list.html", page}}},
                    option_case{"-b then -S: the suffix stays",
                                {"-b", "-S", ".bak", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.bak", a_codes}, {"list.html", page}}},
                    option_case{"--suffix= then --backup: the suffix stays",
                                {"--suffix=.bak", "--backup", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.bak", a_codes}, {"list.html", page}}},
                    option_case{"-S clustered after -b",
                                {"-bS.bak", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.bak", a_codes}, {"list.html", page}}},
                    option_case{"-S with -o keeps the output's old page",
                                {"-S", ".old", "-o", "list.html", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", a_codes}, {"list.html", r18}, {"list.html.old", page}}},
                    option_case{"--suffix= with -f clustered after",
                                {"--suffix=.old", "-f", "a.txt"},
                                0,
                                a_done,
                                "",
                                {{"a.txt", r18}, {"a.txt.old", a_codes}, {"list.html", page}}},
                    option_case{"-- ends the options",
                                {"--", "-o"},
                                1,
                                "could not open file -o\r\n" + summary(0),
                                "code2option: -o: " + no_such_file + "\r\n",
                                {{"a.txt", a_codes}, {"list.html", page}}},
                    option_case{"a second -o",
                                {"-o", "x.html", "-o", "list.html", "a.txt"},
                                2,
                                "",
                                refusal("only one output file can be given"),
                                {{"a.txt", a_codes}, {"list.html", page}}},
                    option_case{"an empty -o value",
                                {"-o", "", "a.txt"},
                                2,
                                "",
                                refusal("option '-o' needs a value"),
                                {{"a.txt", a_codes}, {"list.html", page}}},
                    option_case{"a value given to --force",
                                {"--force=yes", "a.txt"},
                                2,
                                "",
                                refusal("option '--force' takes no value"),
                                {{"a.txt", a_codes}, {"list.html", page}}}),
    [](const testing::TestParamInfo<option_case>& info) { return name_of_case(info.param.what); });

// Runs the tool on a terminal of its own, as a user types at it: standard
// input and output are the terminal (no echo; output bytes as they are
// written), standard error a file. `typed` is typed once the prompt shows,
// or once the tool has ended without one.
run_result run_typed(const sandbox& box, const std::vector<std::string>& arguments,
                     const std::string& typed) {
    // Zero-filled apart from the fields set here. ECHO is left off, so typed text does not come
    // back as output, and OPOST is off, so the terminal passes the tool's bytes unchanged; any CR
    // LF seen is the tool's own.
    termios mode{};
    mode.c_cflag = CS8 | CREAD;
    mode.c_lflag = ICANON;
    // VEOF would be 0 in the zeroed struct; it is set to the usual Ctrl-D so that canonical input
    // has a normal end-of-file character.
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VMIN] = 1;
    // Some speed must be set on the new terminal; the value has no effect on a pseudo-terminal's
    // bytes.
    cfsetispeed(&mode, B38400);
    cfsetospeed(&mode, B38400);
    // argv holds pointers into `words`, which must outlive execv; it does, because both live until
    // the function returns. The extra slot stays nullptr and ends the array.
    std::vector<std::string> words{"code2option"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(),
                   [](std::string& word) { return word.data(); });
    // The path is computed before the fork, so the child only has to open it.
    const std::string errors = (box.root.path / "stderr").string();
    int terminal = -1;
    // forkpty gives the child the new terminal as standard input, output and error, and gives the
    // parent the other side in `terminal`.
    const pid_t pid = forkpty(&terminal, nullptr, &mode, nullptr);
    if (pid == 0) {
        // Standard error moves to a file so that reasons are not mixed with the terminal output;
        // if the open fails, error stays on the terminal.
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        if (chdir(box.work.c_str()) == 0) execv(box.binary.c_str(), argv.data());
        _exit(127);
    }
    run_result result;
    // If the fork failed, the result is returned with its defaults: no output, no errors read, and
    // whatever status run_result starts with.
    if (pid < 0) return result;
    // Reads what the tool wrote; false once it has closed the terminal.
    auto read_some = [&] {
        pollfd ready{terminal, POLLIN, 0};
        char block[256];
        const ssize_t got = poll(&ready, 1, 10000) == 1 ? read(terminal, block, sizeof block) : -1;
        if (got > 0) result.out.append(block, static_cast<std::size_t>(got));
        return got > 0;
    };
    bool open = true;
    // Reads until the prompt appears. If the tool ends without one, for example after refusing its
    // options, `open` becomes false and nothing is typed.
    while (result.out.find(prompt) == std::string::npos && (open = read_some())) {
    }
    if (open) {
        // The whole typed text is written in one call; in canonical mode the tool then reads it as
        // one line once the newline arrives.
        EXPECT_EQ(write(terminal, typed.data(), typed.size()), ssize_t(typed.size()));
    }
    // Collects the rest of the output until the tool closes the terminal or falls silent for the
    // poll timeout.
    while (open && (open = read_some())) {
    }
    // Closing the parent's side before waitpid means a child still running loses its terminal and
    // cannot keep waitpid waiting on it.
    close(terminal);
    int raw = 0;
    // The status is filled in only for a normal exit; if the tool was killed, the default value
    // stays and the status check fails.
    if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    // Read after the child is reaped, so everything the tool wrote to standard error is in the
    // file.
    result.err = read_file(errors);
    return result;
}

// The options that apply to a FILE apply to the name given at the prompt,
// piped or typed; -o without a FILE stays refused. Each case starts with
// codes.txt in the work directory.
struct dialogue_option_case {
    // Label, also used for the test names with a _typed or _piped suffix.
    const char* what;
    std::vector<std::string> arguments;
    // The content codes.txt starts with: codes, or records already converted.
    std::string file;  // codes.txt
    // Expected exit status of the run.
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;  // the whole work directory after the run
    bool backup_is_a_second_name = false;      // codes.txt~ a hard link to codes.txt
};

void PrintTo(const dialogue_option_case& c, std::ostream* os) { *os << c.what; }

// The bool chooses a typed run on a terminal (true) or a piped run (false), so every case runs
// both ways.
class dialogue_options : public testing::TestWithParam<std::tuple<dialogue_option_case, bool>> {};

// Both runs type or pipe the same "codes.txt\n", so the only difference between the two is the
// terminal.
TEST_P(dialogue_options, apply_to_the_name_piped_or_typed) {
    const dialogue_option_case& c = std::get<0>(GetParam());
    const bool typed = std::get<1>(GetParam());
    if (typed) skip_under_wine("a POSIX terminal");
    // The hard link is made from the Linux side, which a run under wine might not see as a second
    // name.
    if (c.backup_is_a_second_name) skip_under_wine("a second name made on the Linux side");
    sandbox box;
    write_file(box.work / "codes.txt", c.file);
    // codes.txt~ starts as a second name for the file being converted. Afterwards the expected map
    // needs codes.txt~ to keep the codes and codes.txt to hold the record, so the run must not
    // leave the two as one file.
    if (c.backup_is_a_second_name)
        fs::create_hard_link(box.work / "codes.txt", box.work / "codes.txt~");
    run_result r = typed ? run_typed(box, c.arguments, "codes.txt\n")
                         : box.run_with(c.arguments, "codes.txt\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::set<std::string> names;
    for (const auto& [name, bytes] : c.files) {
        names.insert(name);
        EXPECT_EQ(read_file(box.work / name), bytes) << name;
    }
    EXPECT_EQ(list_names(box.work), names);
}

// Output of a piped or typed run that converts the one code in codes.txt.
const std::string codes_done = prompt + converted + summary(1);
// r18 converted again, as --force does.
const std::string r18_again = "1 2 34675 6: 7 8 5: 6: x 7 </option>\r\n";

// Records without -f are refused with status 1, and the summary is 0. -o with no FILE is refused
// before the prompt, so output is empty in both runs. Combine crosses the eight cases with both
// bools, giving sixteen tests.
INSTANTIATE_TEST_SUITE_P(
    dialogue, dialogue_options,
    testing::Combine(
        testing::Values(dialogue_option_case{"-b",
                                             {"-b"},
                                             a_codes,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18}, {"codes.txt~", a_codes}}},
                        dialogue_option_case{"--backup",
                                             {"--backup"},
                                             a_codes,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18}, {"codes.txt~", a_codes}}},
                        dialogue_option_case{"--backup with a suffix",
                                             {"--backup=.bak"},
                                             a_codes,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18}, {"codes.txt.bak", a_codes}}},
                        dialogue_option_case{"-S",
                                             {"-S", ".old"},
                                             a_codes,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18}, {"codes.txt.old", a_codes}}},
                        dialogue_option_case{"-f converts records again",
                                             {"-f"},
                                             r18,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18_again}}},
                        dialogue_option_case{
                            "records without -f",
                            {},
                            r18,
                            1,
                            prompt + converted + "could not write file codes.txt\r\n" + summary(0),
                            "code2option: codes.txt: line 1 is an option record already; "
                            "--force converts it again\r\n",
                            {{"codes.txt", r18}}},
                        // What a run with a backup leaves when it is cut short:
                        // the backup is made already.
                        dialogue_option_case{"a backup that is a second name of the file",
                                             {"-b"},
                                             a_codes,
                                             0,
                                             codes_done,
                                             "",
                                             {{"codes.txt", r18}, {"codes.txt~", a_codes}},
                                             true},
                        dialogue_option_case{"-o without a FILE",
                                             {"-o", "list.html"},
                                             a_codes,
                                             2,
                                             "",
                                             refusal("--output needs at least one FILE"),
                                             {{"codes.txt", a_codes}}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<dialogue_option_case, bool>>& info) {
        // The suffix keeps the typed and piped runs of one case apart under distinct test names.
        return name_of_case(std::get<0>(info.param).what) +
               (std::get<1>(info.param) ? "_typed" : "_piped");
    });

// "--" with nothing after it names no file, so the tool falls back to the dialogue and converts
// the piped name.
TEST(command_line, a_lone_double_dash_keeps_the_dialogue) {
    sandbox box;
    write_file(box.work / "codes.txt", "1 2 3 4 5 6 7 8\n");
    run_result r = box.run_with({"--"}, "codes.txt\n");
    EXPECT_EQ(r.out, prompt + converted + summary(1));
    EXPECT_EQ(r.status, 0);
}

// A file of option records is never converted again: converting records
// would mangle them beyond recovery.
TEST(dialogue, leaves_a_file_of_option_records_as_it_is) {
    sandbox box;
    write_file(box.work / "codes.txt", three_records);
    run_result r = box.run("codes.txt\n");
    expect_file_kept(box, r, prompt + converted, three_records, 0);
    EXPECT_EQ(r.err,
              "code2option: codes.txt: line 1 is an option record already; --force converts it "
              "again\r\n");
}

// A code file saved as UTF-16 (Windows PowerShell 5.1's '>' and Out-File)
// is refused whole, named or at the prompt, on every platform: its lines
// would convert into records full of NUL bytes.
struct utf16_file_case {
    // Label for output and test names.
    const char* what;
    // Raw bytes written to codes.txt, BOM included.
    std::string file;
    // An empty vector makes the test pipe "codes.txt\n" for the dialogue; otherwise standard input
    // is empty.
    std::vector<std::string> arguments;  // none: the name is piped in
};

void PrintTo(const utf16_file_case& c, std::ostream* os) { *os << c.what; }

class utf16_code_file : public testing::TestWithParam<utf16_file_case> {};

// Correct only for ASCII text: each byte becomes one UTF-16 unit, with the NUL high byte placed by
// byte order after the BOM. "1\n" little-endian gives FF FE 31 00 0A 00.
std::string as_utf16(const std::string& text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) bytes += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return bytes;
}

// Whether named or given at the prompt, the file is opened and the processing line shown, then the
// file is refused whole with summary 0 and left unchanged.
TEST_P(utf16_code_file, is_refused_and_left_as_it_is) {
    const utf16_file_case& c = GetParam();
    sandbox box;
    write_file(box.work / "codes.txt", c.file);
    // With no arguments, the name comes from the prompt; with arguments, standard input is left
    // empty.
    const bool dialogue = c.arguments.empty();
    run_result r = box.run_with(c.arguments, dialogue ? "codes.txt\n" : "");
    expect_file_kept(box, r, (dialogue ? prompt : "") + processing + "codes.txt\r\n", c.file, 0);
    EXPECT_EQ(r.err, "code2option: codes.txt: it is UTF-16 text; save it as UTF-8 or ANSI\r\n");
}

// The last case shows --force does not override the UTF-16 refusal, even for records.
INSTANTIATE_TEST_SUITE_P(
    refused, utf16_code_file,
    testing::Values(
        utf16_file_case{"little-endian, named", as_utf16(three_codes, false), {"codes.txt"}},
        utf16_file_case{"big-endian, named", as_utf16(three_codes, true), {"codes.txt"}},
        utf16_file_case{"little-endian, at the prompt", as_utf16(three_codes, false), {}},
        utf16_file_case{"records, forced", as_utf16(three_records, false), {"-f", "codes.txt"}}),
    [](const testing::TestParamInfo<utf16_file_case>& info) {
        return name_of_case(info.param.what);
    });

// Standard output or error appended to the named file: refused before
// the file is read. The prompt comes before the name is known, so it is
// the one thing standard output has put into the file; not a word of the
// reason goes into it, and the file is never converted with the prompt as
// a line of it.
struct stream_on_file_case {
    // Label for output and test names.
    const char* what;
    // Shell text placed before the run that sends one stream to the end of codes.txt.
    std::string redirection;
    std::string out;
    std::string err;
    // Bytes codes.txt must hold afterwards, including anything the redirected stream wrote.
    std::string file_after;
};

void PrintTo(const stream_on_file_case& c, std::ostream* os) { *os << c.what; }

class dialogue_stream_on_file : public testing::TestWithParam<stream_on_file_case> {};

// Both cases expect status 2, the only file in the work directory still codes.txt, and its codes
// never converted.
TEST_P(dialogue_stream_on_file, is_refused_and_the_file_not_converted) {
    skip_under_wine("a POSIX shell's redirection onto the file");
    const stream_on_file_case& c = GetParam();
    sandbox box;
    write_file(box.work / "codes.txt", three_codes);
    // The redirection text is passed to run in the same place that other tests use for "timeout
    // 10" or TMPDIR.
    run_result r = box.run("codes.txt\n", c.redirection);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(read_file(box.work / "codes.txt"), c.file_after) << c.what;
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"}) << c.what;
}

// With standard error on the file, the prompt appears and the run stops with status 2, writing no
// reason: the file keeps its codes. With standard output on the file, the prompt lands in the
// file, the reason goes to standard error, and nothing else is written.
INSTANTIATE_TEST_SUITE_P(
    dialogue, dialogue_stream_on_file,
    testing::Values(stream_on_file_case{"standard error", "exec 2>>codes.txt;", prompt, "",
                                        three_codes},
                    stream_on_file_case{
                        "standard output", "exec >>codes.txt;", "",
                        "code2option: standard output is the code file 'codes.txt'; nothing was "
                        "converted\r\n",
                        three_codes + prompt}),
    [](const testing::TestParamInfo<stream_on_file_case>& info) {
        // The case label alone names each instance.
        return name_of_case(info.param.what);
    });

}  // namespace
