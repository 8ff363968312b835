// End-to-end: --output and --backup, the ways to keep the codes. Each case
// is a command line in a fresh sandbox and everything it must leave: every
// file's bytes (and nothing else in the directory), modes, the exit status,
// standard output and standard error.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "end_to_end_support.h"

namespace {

// The codes every case writes to a.txt before its set_up runs: one line with a CRLF ending. Rows
// that expect a.txt to hold these bytes after the run are saying the run left a.txt alone.
const std::string codes_a = "1 2 3 4 5 6 7 8\r\n";
// The bytes that converting codes_a must give: one record line ending in CRLF. Several rows also
// write it as the starting content of a.txt or c.txt, to stand for a file that already holds
// option records.
const std::string records_a = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
// The codes written to b.txt: two code lines with a blank line between them, all with bare LF
// endings.
const std::string codes_b = "a b c d e f g h\n\nA B C D E F G H\n";
// What converting codes_b must give: two record lines, both ending in CRLF even though codes_b
// uses LF. The blank line between the codes gives no record.
const std::string records_b =
    "a b cdf g h e f: g x h </option>\r\nA B CDF G H E F: G x H </option>\r\n";

// Builds the standard output for one file that converts without trouble: the shared processing
// text, the name, a CRLF, then summary(count). The rows pass 1 for a.txt and 2 for b.txt, one for
// each record line that file gives.
std::string dialogue_of(const std::string& name, int count) {
    return processing + name + "\r\n" + summary(count);
}

// One row of the table. The rows list their values by position, so the fields must keep this
// order. modes and needs_posix have defaults, so a row may stop after files.
struct keep_case {
    const char* what;
    // May be nullptr. The test checks this before calling it, so rows that need nothing extra pass
    // nullptr.
    std::function<void(const sandbox&)> set_up;  // after a.txt and b.txt are written
    std::vector<std::string> arguments;
    // Run by the shell before the tool starts, so a word like "umask 022;" or "exec >>a.txt;"
    // applies to the tool's own process and its standard streams.
    std::string prefix;  // shell words before the binary
    // The exit status the run must give. In the rows, 0 is a clean run, 1 is a run that went on
    // past a file it could not read or write, and 2 is a refusal or usage error where nothing was
    // converted.
    int status;
    std::string out;
    // Standard error begins so; nothing on it if empty; all of it when
    // this ends in a line end.
    std::string err_start;
    // Every entry's name must exist, and no other name may, so a leftover temporary or backup
    // fails the row. Bytes are compared only for regular files; for other kinds the value is just
    // a placeholder, such as "" or "(the directory in the way)".
    std::map<std::string, std::string> files;  // the whole work directory after the run
    // Permission bits checked only for the names listed here, for example {"list.html", 0640}.
    std::map<std::string, mode_t> modes = {};
    // Set on rows that rely on permission bits, umask, special files, hard-link behaviour or shell
    // redirection; such rows are skipped under Wine before any sandbox is made.
    bool needs_posix = false;
};

// Googletest finds this overload through argument-dependent lookup in the same namespace and uses
// it to print the parameter in failure messages. A failing row therefore shows its description
// rather than a dump of every field.
void PrintTo(const keep_case& c, std::ostream* os) { *os << c.what; }

// An empty fixture; everything a case needs comes from GetParam().
class keep_table : public testing::TestWithParam<keep_case> {};

// Each row runs in its own sandbox with a.txt and b.txt freshly written. The test runs the command
// line once, then checks the status, standard output, standard error, every listed file's bytes,
// the exact set of names in the work directory, and any modes.
TEST_P(keep_table, leaves_what_it_must) {
    const keep_case& c = GetParam();
    // The skip comes before the sandbox exists, so a skipped row creates nothing.
    if (c.needs_posix) skip_under_wine("POSIX permission bits, umask and users");
    sandbox box;
    // The two code files are written before set_up, so set_up can replace them (as the
    // option-record rows do with a.txt), link to them, or lay obstacles next to them.
    write_file(box.work / "a.txt", codes_a);
    write_file(box.work / "b.txt", codes_b);
    if (c.set_up) c.set_up(box);
    // Standard input is empty; the prefix goes in front of the binary in the shell command.
    run_result r = box.run_with(c.arguments, "", c.prefix);
    // The row's description is added to each failure, because the parameter name alone may not
    // make the failing row clear.
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    // An empty err_start means standard error must stay empty, and one ending in a line end must
    // match exactly. Any other value is only a prefix, because the rest depends on the platform's
    // error text. For example, the "-o -" row expects "code2option: nosuch.txt: " and accepts
    // whatever reason follows.
    if (c.err_start.empty() || c.err_start.ends_with("\n"))
        EXPECT_EQ(r.err, c.err_start) << c.what;
    else
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.what << ": " << r.err;
    // Collected from the expected files, so that the directory listing can be compared against
    // exactly these names afterwards.
    std::set<std::string> names;
    // Iterating a std::map visits the names in sorted order; only membership matters for the later
    // comparison.
    for (const auto& [name, bytes] : c.files) {
        names.insert(name);
        // Of a directory, a FIFO or a dangling link only the name counts.
        if (!fs::is_regular_file(box.work / name)) continue;
        // The bytes are compared exactly, so line endings count: CRLF versus LF is a difference.
        EXPECT_EQ(read_file(box.work / name), bytes) << c.what << ": " << name;
    }
    // An exact set comparison: any extra name fails the row, including a hidden temporary or
    // backup the tool left behind, and so does a missing one.
    EXPECT_EQ(list_names(box.work), names) << c.what;
    // Only the listed names are checked; mode_of's result is compared as a whole with values like
    // 0644.
    for (const auto& [name, mode] : c.modes)
        EXPECT_EQ(mode_of(box.work / name), mode) << c.what << ": " << name;
}

// The output of a run over a.txt then b.txt, in argument order, with 1 and 2 records.
const std::string both_dialogues = dialogue_of("a.txt", 1) + dialogue_of("b.txt", 2);

// What the dialogue says of a file that is refused after its pass.
std::string refused_dialogue_of(const std::string& name, int count) {
    // The same frame as dialogue_of, with a "could not write file" line between the name line and
    // the summary. The count is what the pass found before the refusal: 0 for a file that is all
    // records, 1 when one code line comes first.
    return processing + name + "\r\ncould not write file " + name + "\r\n" + summary(count);
}

// The standard error line for a file refused because it already holds option records. line is
// 1-based and names the first record line: codes_a, a blank line, then a record gives 3.
std::string record_reason(const std::string& name, int line) {
    return "code2option: " + name + ": line " + std::to_string(line) +
           " is an option record already; --force converts it again\r\n";
}

// records_a converted again, as --force does.
const std::string records_of_records_a = "1 2 34675 6: 7 8 5: 6: x 7 </option>\r\n";

// A socket bound to `path`, left behind as a file of its own kind.
void make_socket(const fs::path& path) {
    // Binding a Unix-domain stream socket to a path creates a filesystem entry of socket type.
    // That entry stays after the descriptor is closed, which is how the work directory comes to
    // hold a file of that kind.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zero-initialized, so the byte after the copied path is already the terminating NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, which keeps that final NUL in place.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // The size passed is the whole structure; the path inside it ends at the NUL.
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Closed before the assertion: ASSERT_EQ returns from this function when it fails, and closing
    // first keeps the descriptor from being left open on that path.
    close(fd);
    // A failed bind fails the row here, in set_up, before the tool runs.
    ASSERT_EQ(bound, 0);
}

// The standard error text when the output file is refused before any conversion. `why` supplies
// the reason, for example "is not a regular file".
std::string refused_output(const std::string& name, const std::string& why) {
    return "code2option: the output file '" + name + "' " + why + "; nothing was converted\r\n";
}

// The work directory of a run that changes nothing: just the two code files with their original
// bytes.
const std::map<std::string, std::string> untouched = {{"a.txt", codes_a}, {"b.txt", codes_b}};

// A hidden name the tool gives a.txt's codes beside their backup, its
// unique part in the platform's form.
#ifdef CODE2OPTION_UNDER_WINE
const std::string hidden_backup_of_a = ".a.txt~.0123456789ab";
#else
// On builds without CODE2OPTION_UNDER_WINE, this is the hidden name the rows plant as a second
// hard link of a.txt. It stands in the expected files map, so the listing and bytes checks use it
// exactly as written here.
const std::string hidden_backup_of_a = ".a.txt~.Ab3xYz";
#endif

// One test per row. The name generator turns each row's description into its test name through
// name_of_case.
INSTANTIATE_TEST_SUITE_P(
    command_lines, keep_table,
    testing::
        Values(
            keep_case{
                "two code files into one output",
                nullptr,
                {"-o", "list.html", "a.txt", "b.txt"},
                "",
                0,
                both_dialogues,
                "",
                {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", records_a + records_b}}},
            keep_case{
                "--output= spelling, a missing code file left out",
                nullptr,
                {"--output=list.html", "a.txt", "nosuch.txt", "b.txt"},
                "",
                1,
                dialogue_of("a.txt", 1) + "could not open file nosuch.txt\r\n" + summary(0) +
                    dialogue_of("b.txt", 2),
                "code2option: nosuch.txt: " + no_such_file + "\r\n",
                {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", records_a + records_b}}},
            keep_case{"-o - gives exactly the records; the dialogue goes to standard error",
                      nullptr,
                      {"-o", "-", "a.txt", "nosuch.txt", "b.txt"},
                      "",
                      1,
                      records_a + records_b,
                      processing + "a.txt\r\n" + summary(1) +
                          "could not open file nosuch.txt\r\ncode2option: nosuch.txt: ",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}}},
            keep_case{"an existing output keeps mode 0640 and gets the records",
                      [](const sandbox& box) {
                          // The old page gives the output existing content; after the run it must
                          // hold only records_a, so the old bytes are replaced rather than
                          // appended to.
                          write_file(box.work / "list.html", "old page\n");
                          // Owner read and write plus group read, that is 0640. The row expects
                          // exactly 0640 after the run, so an existing output keeps its own mode
                          // rather than taking a new file's.
                          fs::permissions(box.work / "list.html", fs::perms::owner_read |
                                                                      fs::perms::owner_write |
                                                                      fs::perms::group_read);
                      },
                      {"-o", "list.html", "a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", records_a}},
                      {{"list.html", 0640}},
                      true},
            keep_case{"a new output gets 0666 less the umask",
                      nullptr,
                      {"-o", "list.html", "a.txt"},
                      "umask 022;",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", records_a}},
                      {{"list.html", 0644}},
                      true},
            keep_case{"the output spelled ./a.txt is the code file: refused",
                      nullptr,
                      {"-o", "./a.txt", "a.txt"},
                      "",
                      2,
                      "",
                      "code2option: the output file './a.txt' is the code file 'a.txt'; nothing "
                      "was converted\r\n",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}}},
            keep_case{"the output through a symbolic link to a code file: refused",
                      [](const sandbox& box) { fs::create_symlink("b.txt", box.work / "link"); },
                      {"-o", "link", "a.txt", "b.txt"},
                      "",
                      2,
                      "",
                      "code2option: the output file 'link' is the code file 'b.txt'; nothing was "
                      "converted\r\n",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"link", codes_b}}},
            keep_case{"-o without a code file is a usage error",
                      nullptr,
                      {"-o", "list.html"},
                      "",
                      2,
                      "",
                      "code2option: --output needs at least one FILE; try 'code2option --help'\r\n",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}}},
            keep_case{"--backup replaces an older backup",
                      [](const sandbox& box) { write_file(box.work / "a.txt~", "older\n"); },
                      {"--backup", "a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a}, {"a.txt~", codes_a}, {"b.txt", codes_b}}},
            keep_case{"--backup=SUFFIX on a hard-linked file: both links converted, backup kept",
                      [](const sandbox& box) {
                          // other.txt and a.txt become two names of one file. The row expects
                          // records_a under both names and codes_a in a.txt.bak, so the new
                          // content must land in the file both names share while the backup
                          // receives the old codes.
                          fs::create_hard_link(box.work / "a.txt", box.work / "other.txt");
                      },
                      {"--backup=.bak", "a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a},
                       {"other.txt", records_a},
                       {"a.txt.bak", codes_a},
                       {"b.txt", codes_b}}},
            keep_case{
                "a backup that cannot be made leaves the file as it was",
                [](const sandbox& box) {
                    // A directory named a.txt~ sits where the backup would go. The file placed
                    // inside it makes the directory non-empty, so it cannot simply be replaced,
                    // and the expected error names is_a_directory. In the expected dialogue, the
                    // insert at processing.size() + 7 skips the 5 bytes of "a.txt" and its 2-byte
                    // CRLF, which puts the "could not write" line before the summary.
                    fs::create_directory(box.work / "a.txt~");
                    // The empty file "in the way" is what makes the directory non-empty.
                    write_file(box.work / "a.txt~" / "in the way", "");
                },
                {"-b", "a.txt"},
                "",
                1,
                dialogue_of("a.txt", 1)
                    .insert(processing.size() + 7, "could not write file a.txt\r\n"),
                "code2option: a.txt: cannot keep the old content in a.txt~: " + is_a_directory +
                    "\r\n",
                {{"a.txt", codes_a}, {"a.txt~", "(the directory in the way)"}, {"b.txt", codes_b}}},
            // In place the copy of the codes would be the only one left once the
            // file is overwritten: a name it cannot take is found before.
            keep_case{
                "in place, a backup that cannot be made leaves the file as it was",
                [](const sandbox& box) {
                    // The hard link keeps the conversion in place. The row expects other.txt still
                    // holding codes_a, so a backup that cannot be made must stop the run before
                    // a.txt's shared content is overwritten.
                    fs::create_hard_link(box.work / "a.txt", box.work / "other.txt");
                    // The same non-empty directory obstacle as the row before, here with the hard
                    // link present as well.
                    fs::create_directory(box.work / "a.txt~");
                    write_file(box.work / "a.txt~" / "in the way", "");
                },
                {"-b", "a.txt"},
                "",
                1,
                dialogue_of("a.txt", 1)
                    .insert(processing.size() + 7, "could not write file a.txt\r\n"),
                "code2option: a.txt: cannot keep the old content in a.txt~: Is a directory\r\n",
                {{"a.txt", codes_a},
                 {"a.txt~", "(the directory in the way)"},
                 {"b.txt", codes_b},
                 {"other.txt", codes_a}},
                {},
                true},
            keep_case{
                "one code file named twice in place: refused before anything is read",
                nullptr,
                {"-b", "a.txt", "./a.txt"},
                "",
                2,
                "",
                "code2option: 'a.txt' and './a.txt' are the same file; nothing was converted\r\n",
                {{"a.txt", codes_a}, {"b.txt", codes_b}}},
            keep_case{"a backup that would replace another code file: refused",
                      [](const sandbox& box) { write_file(box.work / "a.txt~", codes_b); },
                      {"-b", "a.txt", "a.txt~"},
                      "",
                      2,
                      "",
                      "code2option: the backup of 'a.txt' would replace the code file 'a.txt~'; "
                      "nothing was converted\r\n",
                      {{"a.txt", codes_a}, {"a.txt~", codes_b}, {"b.txt", codes_b}}},
            // What a run with a backup leaves when it is cut short where names
            // cannot be swapped (and earlier versions anywhere): the file with
            // one other name, its backup's or the hidden one its codes take
            // first. The next run converts it by rename: that name keeps them.
            keep_case{"a backup's name left on the file: a plain run keeps the codes there",
                      [](const sandbox& box) {
                          // a.txt~ is set up as a second name of a.txt. After a plain run without
                          // -b, a.txt must hold records_a while a.txt~ still holds codes_a, so the
                          // two names no longer share content.
                          fs::create_hard_link(box.work / "a.txt", box.work / "a.txt~");
                      },
                      {"a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a}, {"a.txt~", codes_a}, {"b.txt", codes_b}}},
            keep_case{"the hidden name of the codes left on the file: a plain run keeps them",
                      [](const sandbox& box) {
                          // The same situation through the hidden name instead of the backup's.
                          // The listing check also requires that the hidden name is still present
                          // afterwards, holding the codes.
                          fs::create_hard_link(box.work / "a.txt", box.work / hidden_backup_of_a);
                      },
                      {"a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a}, {hidden_backup_of_a, codes_a}, {"b.txt", codes_b}}},
            keep_case{"a backup's name left on the file: -b finds the backup made",
                      [](const sandbox& box) {
                          // With -b, the backup name already holding a.txt's codes counts as the
                          // backup made; the row expects the same result as the plain run and no
                          // extra names.
                          fs::create_hard_link(box.work / "a.txt", box.work / "a.txt~");
                      },
                      {"-b", "a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a}, {"a.txt~", codes_a}, {"b.txt", codes_b}}},
            keep_case{"a backup that is a second name of another code file: refused",
                      [](const sandbox& box) {
                          // a.txt~ is a second name of b.txt, and b.txt is itself on the command
                          // line. Making a.txt's backup would overwrite b.txt's codes, so the
                          // whole run is refused with status 2 and both files keep codes_b.
                          fs::create_hard_link(box.work / "b.txt", box.work / "a.txt~");
                      },
                      {"-b", "a.txt", "b.txt"},
                      "",
                      2,
                      "",
                      "code2option: the backup of 'a.txt' would replace the code file 'b.txt'; "
                      "nothing was converted\r\n",
                      {{"a.txt", codes_a}, {"a.txt~", codes_b}, {"b.txt", codes_b}}},
            keep_case{"a backup of the output that would replace a code file: refused",
                      [](const sandbox& box) { write_file(box.work / "b", "old page\n"); },
                      {"--backup=.txt", "-o", "b", "b.txt"},
                      "",
                      2,
                      "",
                      "code2option: the backup of 'b' would replace the code file 'b.txt'; nothing "
                      "was converted\r\n",
                      {{"a.txt", codes_a}, {"b", "old page\n"}, {"b.txt", codes_b}}},
            keep_case{"an output whose only code file is missing keeps its page",
                      [](const sandbox& box) { write_file(box.work / "list.html", "old page\n"); },
                      {"-o", "list.html", "nosuch.txt"},
                      "",
                      1,
                      "could not open file nosuch.txt\r\n" + summary(0),
                      "code2option: nosuch.txt: " + no_such_file +
                          "\r\ncode2option: list.html: no code file could be read; it was left as "
                          "it was\r\n",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", "old page\n"}}},
            keep_case{"--backup of the output file keeps the old page",
                      [](const sandbox& box) { write_file(box.work / "list.html", "old page\n"); },
                      {"-o", "list.html", "--backup", "b.txt"},
                      "",
                      0,
                      dialogue_of("b.txt", 2),
                      "",
                      {{"a.txt", codes_a},
                       {"b.txt", codes_b},
                       {"list.html", records_b},
                       {"list.html~", "old page\n"}}},
            keep_case{"an empty backup suffix is refused",
                      nullptr,
                      {"--backup=", "a.txt"},
                      "",
                      2,
                      "",
                      "code2option: option '--backup' needs a value; try 'code2option --help'\r\n",
                      untouched},
            keep_case{"a backup suffix holding a slash is refused",
                      nullptr,
                      {"--backup=/x", "a.txt"},
                      "",
                      2,
                      "",
                      "code2option: the backup suffix '/x' holds a path separator; try "
                      "'code2option --help'\r\n",
                      untouched},
            keep_case{"a backup suffix leading up a directory is refused",
                      nullptr,
                      {"--backup=../y", "b.txt"},
                      "",
                      2,
                      "",
                      "code2option: the backup suffix '../y' holds a path separator; try "
                      "'code2option --help'\r\n",
                      untouched},
            keep_case{"a backslash in a backup suffix is an ordinary byte",
                      nullptr,
                      {"--backup=\\x", "a.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1),
                      "",
                      {{"a.txt", records_a}, {"a.txt\\x", codes_a}, {"b.txt", codes_b}},
                      {},
                      true},
            keep_case{"a dangling symbolic link as the output is refused",
                      [](const sandbox& box) {
                          // The link points into a directory that does not exist. is_regular_file
                          // follows links and is false here, so only the name "out" is checked,
                          // and the link must still exist afterwards.
                          fs::create_symlink("nowhere/list.html", box.work / "out");
                      },
                      {"-o", "out", "a.txt"},
                      "",
                      2,
                      "",
                      refused_output("out", "is a dangling symbolic link"),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"out", ""}},
                      {},
                      true},
            keep_case{
                "a FIFO as the output is refused",
                [](const sandbox& box) { ASSERT_EQ(mkfifo((box.work / "fifo").c_str(), 0644), 0); },
                {"-o", "fifo", "a.txt"},
                "",
                2,
                "",
                refused_output("fifo", "is not a regular file"),
                {{"a.txt", codes_a}, {"b.txt", codes_b}, {"fifo", ""}},
                {},
                true},
            keep_case{"a socket as the output is refused",
                      [](const sandbox& box) { make_socket(box.work / "sock"); },
                      {"-o", "sock", "a.txt"},
                      "",
                      2,
                      "",
                      refused_output("sock", "is not a regular file"),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"sock", ""}},
                      {},
                      true},
            keep_case{"a device as the output is refused",
                      nullptr,
                      {"-o", "/dev/full", "a.txt"},
                      "",
                      2,
                      "",
                      refused_output("/dev/full", "is not a regular file"),
                      untouched,
                      {},
                      true},
            keep_case{"the null device as the output is a dry run",
                      nullptr,
                      {"-o", "/dev/null", "a.txt", "b.txt"},
                      "",
                      0,
                      both_dialogues,
                      "",
                      untouched,
                      {},
                      true},
            keep_case{"standard output appended to the code file of -o - is refused",
                      nullptr,
                      {"-o", "-", "a.txt"},
                      "exec >>a.txt;",
                      2,
                      "",
                      "code2option: standard output is the code file 'a.txt'; nothing was "
                      "converted\r\n",
                      untouched,
                      {},
                      true},
            keep_case{"standard output appended to a code file converted in place is refused",
                      nullptr,
                      {"b.txt", "a.txt"},
                      "exec >>a.txt;",
                      2,
                      "",
                      "code2option: standard output is the code file 'a.txt'; nothing was "
                      "converted\r\n",
                      untouched,
                      {},
                      true},
            keep_case{"standard output appended to the output file is refused",
                      [](const sandbox& box) { write_file(box.work / "list.html", "old page\n"); },
                      {"-o", "list.html", "a.txt"},
                      "exec >>list.html;",
                      2,
                      "",
                      "code2option: standard output is the output file 'list.html'; nothing was "
                      "converted\r\n",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", "old page\n"}},
                      {},
                      true},
            keep_case{"standard error appended to a code file is refused without a word into it",
                      nullptr,
                      {"a.txt"},
                      "exec 2>>a.txt;",
                      2,
                      "",
                      "",
                      untouched,
                      {},
                      true},
            keep_case{"standard error appended to the output file is refused without a word "
                      "into it",
                      [](const sandbox& box) { write_file(box.work / "list.html", "old page\n"); },
                      {"-o", "list.html", "a.txt"},
                      "exec 2>>list.html;",
                      2,
                      "",
                      "",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", "old page\n"}},
                      {},
                      true},
            keep_case{"standard error appended to a new output file is refused and it stays empty",
                      nullptr,
                      {"-o", "list.html", "a.txt"},
                      "exec 2>>list.html;",
                      2,
                      "",
                      "",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", ""}},
                      {},
                      true},
            keep_case{"the output named /dev/stderr, standard error a file: refused",
                      [](const sandbox& box) { write_file(box.work / "list.html", "old page\n"); },
                      {"-o", "/dev/stderr", "a.txt"},
                      "exec 2>>list.html;",
                      2,
                      "",
                      "",
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list.html", "old page\n"}},
                      {},
                      true},
            keep_case{"standard error appended to the code file of -o OUT is refused",
                      nullptr,
                      {"-o", "list.html", "a.txt"},
                      "exec 2>>a.txt;",
                      2,
                      "",
                      "",
                      untouched,
                      {},
                      true},
            keep_case{"standard error appended to the code file of -o - is refused",
                      nullptr,
                      {"-o", "-", "a.txt"},
                      "exec 2>>a.txt;",
                      2,
                      "",
                      "",
                      untouched,
                      {},
                      true},
            keep_case{
                "the output a hard link of a code file: refused",
                [](const sandbox&
                       box) { fs::create_hard_link(box.work / "a.txt", box.work / "other.txt"); },
                {"-o", "other.txt", "a.txt"},
                "",
                2,
                "",
                "code2option: the output file 'other.txt' is the code file 'a.txt'; nothing "
                "was converted\r\n",
                {{"a.txt", codes_a}, {"b.txt", codes_b}, {"other.txt", codes_a}}},
            keep_case{"a directory as the output: refused before anything is read",
                      [](const sandbox& box) { fs::create_directory(box.work / "list"); },
                      {"-o", "list", "a.txt"},
                      "",
                      2,
                      "",
                      refused_output("list", "is " + a_directory),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list", ""}}},
            keep_case{"a link to a directory as the output: refused, with a backup too",
                      [](const sandbox& box) {
                          // pages is a real directory and list is a symbolic link to it. Both are
                          // non-regular to the bytes check, so the row checks only that both names
                          // remain and that -b adds no backup name.
                          fs::create_directory(box.work / "pages");
                          // Created as a directory link, so the output path resolves to a
                          // directory.
                          fs::create_directory_symlink("pages", box.work / "list");
                      },
                      {"-b", "-o", "list", "a.txt"},
                      "",
                      2,
                      "",
                      refused_output("list", "is " + a_directory),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"list", ""}, {"pages", ""}},
                      {},
                      true},
            keep_case{"an output in a missing directory is not written",
                      nullptr,
                      {"-o", "nodir/list.html", "a.txt"},
                      "",
                      1,
                      dialogue_of("a.txt", 1) + "could not write file nodir/list.html\r\n",
                      "code2option: nodir/list.html: " + no_such_file + "\r\n",
                      untouched,
                      {},
                      true},
            keep_case{"a file of option records is left as it is",
                      [](const sandbox& box) { write_file(box.work / "a.txt", records_a); },
                      {"a.txt"},
                      "",
                      1,
                      refused_dialogue_of("a.txt", 0),
                      record_reason("a.txt", 1),
                      {{"a.txt", records_a}, {"b.txt", codes_b}}},
            keep_case{"a file of option records keeps its older backup too",
                      [](const sandbox& box) {
                          // a.txt holds records and a.txt~ holds an older backup. The refusal must
                          // leave both as they were, so no backup is written for a file that is
                          // refused.
                          write_file(box.work / "a.txt", records_a);
                          // The older backup content that must survive the refused run.
                          write_file(box.work / "a.txt~", "older\n");
                      },
                      {"--backup", "a.txt"},
                      "",
                      1,
                      refused_dialogue_of("a.txt", 0),
                      record_reason("a.txt", 1),
                      {{"a.txt", records_a}, {"a.txt~", "older\n"}, {"b.txt", codes_b}}},
            keep_case{"a record after a code and a blank line, whitespace after it",
                      [](const sandbox& box) {
                          write_file(box.work / "a.txt", codes_a + "\n" + "x </option> \t\v\f\r\n");
                      },
                      {"a.txt", "b.txt"},
                      "",
                      1,
                      refused_dialogue_of("a.txt", 1) + dialogue_of("b.txt", 2),
                      record_reason("a.txt", 3),
                      {{"a.txt", codes_a + "\n" + "x </option> \t\v\f\r\n"}, {"b.txt", records_b}}},
            keep_case{
                "</OPTION> in capitals and a line of only whitespace are codes",
                [](const sandbox& box) {
                    // Capital </OPTION> and a line holding only a space and a tab both count as
                    // codes. The summary says 2, and the expected content shows both lines
                    // converted.
                    write_file(box.work / "a.txt", "1 2 3 4 5 6 7 </OPTION>\r\n \t\r\n");
                },
                {"a.txt"},
                "",
                0,
                dialogue_of("a.txt", 2),
                "",
                {{"a.txt",
                  "1 2 346 7 </OPTION> 5 6: 7 x </OPTION> </option>\r\n      :  x  </option>\r\n"},
                 {"b.txt", codes_b}}},
            keep_case{"--force converts option records again",
                      [](const sandbox& box) { write_file(box.work / "a.txt", records_a); },
                      {"--force", "a.txt", "-f", "b.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1) + dialogue_of("b.txt", 2),
                      "",
                      {{"a.txt", records_of_records_a}, {"b.txt", records_b}}},
            keep_case{"--force with -o puts a file of option records converted again in OUT",
                      [](const sandbox& box) { write_file(box.work / "c.txt", records_a); },
                      {"-f", "-o", "list.html", "a.txt", "c.txt", "b.txt"},
                      "",
                      0,
                      dialogue_of("a.txt", 1) + dialogue_of("c.txt", 1) + dialogue_of("b.txt", 2),
                      "",
                      {{"a.txt", codes_a},
                       {"b.txt", codes_b},
                       {"c.txt", records_a},
                       {"list.html", records_a + records_of_records_a + records_b}}},
            keep_case{"--force with -o - streams a file of option records converted again",
                      [](const sandbox& box) { write_file(box.work / "c.txt", records_a); },
                      {"--force", "-o", "-", "c.txt", "b.txt"},
                      "",
                      0,
                      records_of_records_a + records_b,
                      dialogue_of("c.txt", 1) + dialogue_of("b.txt", 2),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"c.txt", records_a}}},
            keep_case{"-o leaves the records of a file of option records out",
                      [](const sandbox& box) { write_file(box.work / "c.txt", records_a); },
                      {"-o", "list.html", "a.txt", "c.txt", "b.txt"},
                      "",
                      1,
                      dialogue_of("a.txt", 1) + dialogue_of("c.txt", 0) + dialogue_of("b.txt", 2),
                      record_reason("c.txt", 1),
                      {{"a.txt", codes_a},
                       {"b.txt", codes_b},
                       {"c.txt", records_a},
                       {"list.html", records_a + records_b}}},
            keep_case{"-o - stops at a file of option records",
                      [](const sandbox& box) { write_file(box.work / "c.txt", records_a); },
                      {"-o", "-", "a.txt", "c.txt", "b.txt"},
                      "",
                      1,
                      records_a,
                      dialogue_of("a.txt", 1) + processing + "c.txt\r\n" +
                          record_reason("c.txt", 1) + summary(0),
                      {{"a.txt", codes_a}, {"b.txt", codes_b}, {"c.txt", records_a}}}),
    [](const testing::TestParamInfo<keep_case>& info) { return name_of_case(info.param.what); });

// An output in a directory that takes no new file: an existing output is
// rewritten in place; a new one cannot be made, and the dialogue ends so.
TEST(keeping_codes, writes_an_output_in_a_directory_that_takes_no_new_file) {
    // Rows that follow rely on directory permissions stopping file creation, which is why this
    // test requires running as an ordinary user.
    require_ordinary_user();
    sandbox box;
    write_file(box.work / "a.txt", codes_a);
    write_file(box.work / "list.html", "old page\n");
    // A temporary directory outside the work directory that stays writable. TMPDIR points the run
    // at it, and the final listing check requires it to be empty, so nothing is left there.
    fs::create_directory(box.root.path / "tmp");
    box.give_to_ordinary_user();
    // Only when the caller is root is the directory's owner changed, to the ids given here.
    // Otherwise it already belongs to the caller, who created it.
    if (caller_is_root()) {
        ASSERT_EQ(chown((box.root.path / "tmp").c_str(), 65534, 65534), 0);
    }
    // Mode 0555 lets no one add an entry to the work directory, but existing files inside it can
    // still be opened for writing.
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    // Shell words run before the binary: the TMPDIR assignment, then whatever as_ordinary_user
    // returns.
    const std::string as_nobody =
        "TMPDIR=" + (box.root.path / "tmp").string() + " " + as_ordinary_user();
    // The existing list.html can be rewritten through its open file even though the directory
    // takes no new name, so the run succeeds with status 0.
    run_result r = box.run_with({"-o", "list.html", "a.txt"}, "", as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    // The old page is replaced completely by the records.
    EXPECT_EQ(read_file(box.work / "list.html"), records_a);
    // new.html would need a new entry in the read-only directory, so this second run must fail
    // with status 1.
    r = box.run_with({"-o", "new.html", "a.txt"}, "", as_nobody);
    EXPECT_EQ(r.status, 1);
    // Standard output ends with the "could not write" line and has no summary after it.
    EXPECT_EQ(r.out, dialogue_of("a.txt", 1) + "could not write file new.html\r\n");
    // Only the prefix is checked, because the reason after it is the platform's error text.
    EXPECT_TRUE(r.err.starts_with("code2option: new.html: ")) << r.err;
    // Neither new.html nor any temporary name appeared in the work directory.
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"a.txt", "list.html"}));
    // With -o the code file is only read, so it keeps its codes after both runs.
    EXPECT_EQ(read_file(box.work / "a.txt"), codes_a);
#ifndef CODE2OPTION_UNDER_WINE
    // Not checked on builds with CODE2OPTION_UNDER_WINE; elsewhere the TMPDIR directory must be
    // left empty.
    EXPECT_EQ(list_names(box.root.path / "tmp"), std::set<std::string>{});
#endif
}

}  // namespace
