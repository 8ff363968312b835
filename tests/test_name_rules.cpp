// The rules of names for both path styles, checked on whatever system the
// tests run on: paths, the names Windows reads as something else, the
// wildcards a Windows program expands, and names cut short.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "name_rules.h"

namespace {

using namespace std::string_literals;

// Labels each failure message with the style it ran under; any value other than windows prints as
// "posix".
const char* style_name(path_style style) {
    return style == path_style::windows ? "windows" : "posix";
}

// ---- Paths -------------------------------------------------------------------

struct split_case {
    // The style decides which bytes separate, so the same path can split differently under each,
    // as "a\\b.txt" does.
    path_style style;
    std::string path;
    // Expected directory part. A bare name with no separator gives ".", and a root separator is
    // kept, so "/codes.txt" gives "/" rather than an empty string.
    std::string dir;
    // Expected last component, which is empty when the path ends in a separator, as "dir/" does.
    std::string base;
};

class split_path_rules : public testing::TestWithParam<split_case> {};

TEST_P(split_path_rules, splits_at_the_last_separator_of_the_style) {
    const split_case& c = GetParam();
    // Both parts are compared, so a split point that moved shows up on whichever side it moved to.
    const auto [dir, base] = split_path(c.path, c.style);
    EXPECT_EQ(dir, c.dir) << style_name(c.style) << " " << c.path;
    EXPECT_EQ(base, c.base) << style_name(c.style) << " " << c.path;
}

// Under posix only '/' separates, so "a\\b.txt" stays whole. Under windows either separator counts
// and the last of either wins, as the two mixed cases show. "C:codes.txt" has no separator, so its
// directory is "." like a bare name, while "C:\\codes.txt" keeps the drive root "C:\\".
INSTANTIATE_TEST_SUITE_P(
    both_styles, split_path_rules,
    testing::Values(split_case{path_style::posix, "codes.txt", ".", "codes.txt"},
                    split_case{path_style::posix, "/codes.txt", "/", "codes.txt"},
                    split_case{path_style::posix, "a/b/codes.txt", "a/b", "codes.txt"},
                    split_case{path_style::posix, "a\\b.txt", ".", "a\\b.txt"},
                    split_case{path_style::posix, "dir/", "dir", ""},
                    split_case{path_style::windows, "codes.txt", ".", "codes.txt"},
                    split_case{path_style::windows, "a\\b\\codes.txt", "a\\b", "codes.txt"},
                    split_case{path_style::windows, "a/b\\codes.txt", "a/b", "codes.txt"},
                    split_case{path_style::windows, "a\\b/codes.txt", "a\\b", "codes.txt"},
                    split_case{path_style::windows, "C:\\codes.txt", "C:\\", "codes.txt"},
                    split_case{path_style::windows, "\\codes.txt", "\\", "codes.txt"},
                    split_case{path_style::windows, "C:codes.txt", ".", "C:codes.txt"}));

struct suffix_case {
    path_style style;
    std::string suffix;
    // True when the suffix holds at least one byte of the style's barred set.
    bool barred;
};

class suffix_rules : public testing::TestWithParam<suffix_case> {};

TEST_P(suffix_rules, a_suffix_never_leads_out_of_the_directory) {
    const suffix_case& c = GetParam();
    // find_first_of stops at the first barred byte, so a suffix is barred if any single byte of it
    // is in the set, wherever it sits.
    EXPECT_EQ(c.suffix.find_first_of(bytes_barred_from_suffixes(c.style)) != std::string::npos,
              c.barred)
        << style_name(c.style) << " '" << c.suffix << "'";
    // The separator the tool writes is one the style reads.
    EXPECT_NE(bytes_barred_from_suffixes(c.style).find(path_separators(c.style).front()),
              std::string_view::npos);
}

// Under posix only '/' is barred, so "\\x" and ":x" pass. Under windows '/', '\\' and ':' are all
// barred.
INSTANTIATE_TEST_SUITE_P(both_styles, suffix_rules,
                         testing::Values(suffix_case{path_style::posix, "~", false},
                                         suffix_case{path_style::posix, ".bak", false},
                                         suffix_case{path_style::posix, "/x", true},
                                         suffix_case{path_style::posix, "\\x", false},
                                         suffix_case{path_style::posix, ":x", false},
                                         suffix_case{path_style::windows, "~", false},
                                         suffix_case{path_style::windows, ".bak", false},
                                         suffix_case{path_style::windows, "/x", true},
                                         suffix_case{path_style::windows, "\\x", true},
                                         suffix_case{path_style::windows, ":x", true}));

// What no Windows name holds; a POSIX name holds them all.
INSTANTIATE_TEST_SUITE_P(characters_windows_bars, suffix_rules,
                         testing::Values(suffix_case{path_style::windows, "<old>", true},
                                         suffix_case{path_style::windows, "|1", true},
                                         suffix_case{path_style::windows, ".*", true},
                                         suffix_case{path_style::windows, "?", true},
                                         suffix_case{path_style::windows, "\"", true},
                                         suffix_case{path_style::windows, "\x01", true},
                                         suffix_case{path_style::windows, "~\t", true},
                                         suffix_case{path_style::windows, "\x1f", true},
                                         suffix_case{path_style::windows, ".b@k#1", false},
                                         suffix_case{path_style::windows, "~\x7f", false},
                                         suffix_case{path_style::windows, "~é", false},
                                         suffix_case{path_style::posix, "<old>|*?\"", false},
                                         suffix_case{path_style::posix, "~\x01", false}));

// What the user is told of a suffix that cannot end a backup's name.
struct suffix_misuse_case {
    path_style style;
    std::string suffix;
    // Expected message, empty when the suffix is accepted. The text is compared exactly, so any
    // change of wording in find_suffix_misuse must be made here too.
    std::string misuse;
};

class suffix_misuse_rules : public testing::TestWithParam<suffix_misuse_case> {};

TEST_P(suffix_misuse_rules, says_what_the_suffix_holds) {
    const suffix_misuse_case& c = GetParam();
    EXPECT_EQ(find_suffix_misuse(c.suffix, c.style), c.misuse)
        << style_name(c.style) << " '" << c.suffix << "'";
}

// An empty suffix and a posix suffix ending in a dot are accepted. Under windows a trailing dot is
// refused because the system drops it. The control-character message, unlike the others, leaves
// out the suffix itself.
INSTANTIATE_TEST_SUITE_P(
    both_styles, suffix_misuse_rules,
    testing::Values(
        suffix_misuse_case{path_style::posix, "~", ""},
        suffix_misuse_case{path_style::posix, "", ""},
        suffix_misuse_case{path_style::posix, ".bak.", ""},
        suffix_misuse_case{path_style::posix, ":x*", ""},
        suffix_misuse_case{path_style::posix, "../y",
                           "the backup suffix '../y' holds a path separator"},
        suffix_misuse_case{path_style::windows, ".bak", ""},
        suffix_misuse_case{path_style::windows, "\\x",
                           "the backup suffix '\\x' holds a path separator"},
        suffix_misuse_case{path_style::windows, "/x",
                           "the backup suffix '/x' holds a path separator"},
        suffix_misuse_case{
            path_style::windows, ":x",
            "the backup suffix ':x' holds ':', which names a stream of a file or a drive"},
        suffix_misuse_case{path_style::windows, ".b|k",
                           "the backup suffix '.b|k' holds '|', which no file name holds"},
        suffix_misuse_case{path_style::windows, "~\t",
                           "the backup suffix holds a control character, which no file name holds"},
        suffix_misuse_case{path_style::windows, ".bak.",
                           "the backup suffix '.bak.' ends in a dot or a space, which the system "
                           "drops from a name"},
        // The first barred byte is the one said, before the end.
        suffix_misuse_case{
            path_style::windows, ":/x.",
            "the backup suffix ':/x.' holds ':', which names a stream of a file or a drive"}));

// "R:codes.txt" is codes.txt in R:'s own current folder: its folder is
// not the run's, and only the system knows it.
TEST(path_rules, a_drive_relative_name_is_told_from_a_drive_path) {
    // Drive relative means one ASCII letter of either case, a colon, and then anything but a
    // separator, including nothing at all, as "R:" shows.
    for (const char* name : {"R:codes.txt", "r:codes.txt", "R:sub\\codes.txt", "R:sub/codes.txt",
                             "R:", "R:.codes.txt~"})
        EXPECT_TRUE(is_drive_relative(name, path_style::windows)) << name;
    // A separator right after the colon makes it a drive path. A digit or two letters before the
    // colon, a "\\\\?\\" prefix, and names too short to hold a letter and a colon are all refused.
    for (const char* name : {"R:\\codes.txt", "R:/codes.txt", "codes.txt", "\\codes.txt",
                             "\\\\?\\R:codes.txt", "1:codes.txt", "RR:codes.txt", "R", ""})
        EXPECT_FALSE(is_drive_relative(name, path_style::windows)) << name;
    // Under posix no name is drive relative, since ':' is an ordinary byte there.
    EXPECT_FALSE(is_drive_relative("R:codes.txt", path_style::posix));
}

// ---- Names the system reads as something else ------------------------------------

struct name_case {
    path_style style;
    std::string name;
    // Whether names_a_file_stream sees a named stream, which a ':' past any drive letter marks.
    bool stream;
    // Whether names_null_device takes the name for the null device.
    bool null_device;
    // Whether loses_trailing_characters expects the last component to lose trailing dots or
    // spaces.
    bool loses_end;
};

class name_meaning_rules : public testing::TestWithParam<name_case> {};

TEST_P(name_meaning_rules, tells_streams_the_null_device_and_cut_names) {
    const name_case& c = GetParam();
    // Built once, so each of the three checks reports the style and the name together.
    const std::string what = std::string(style_name(c.style)) + " '" + c.name + "'";
    EXPECT_EQ(names_a_file_stream(c.name, c.style), c.stream) << what;
    EXPECT_EQ(names_null_device(c.name, c.style), c.null_device) << what;
    EXPECT_EQ(loses_trailing_characters(c.name, c.style), c.loses_end) << what;
}

INSTANTIATE_TEST_SUITE_P(
    posix, name_meaning_rules,
    // Every byte is a byte of the name: nothing is a stream, a device by
    // its spelling, or cut.
    testing::Values(name_case{path_style::posix, "codes.txt:stream", false, false, false},
                    name_case{path_style::posix, "C:codes.txt", false, false, false},
                    name_case{path_style::posix, "NUL", false, false, false},
                    name_case{path_style::posix, "NUL:", false, false, false},
                    name_case{path_style::posix, "codes.txt.", false, false, false},
                    name_case{path_style::posix, "codes.txt ", false, false, false}));

// "1:codes.txt" is a stream because only a letter can be a drive. "Nul:" with one colon is the
// device, while "NUL::" is a stream and no device. Unlike find_device_name below,
// names_null_device refuses "NUL.txt" and "dir\\NUL". "C:.", "dir\\..." and the patterns "*." and
// "a?. " are not counted as cut.
INSTANTIATE_TEST_SUITE_P(
    windows, name_meaning_rules,
    testing::Values(
        // Streams: a ':' past the drive, whatever the prefix.
        name_case{path_style::windows, "codes.txt", false, false, false},
        name_case{path_style::windows, "codes.txt:stream", true, false, false},
        name_case{path_style::windows, "codes.txt::$DATA", true, false, false},
        name_case{path_style::windows, "C:codes.txt", false, false, false},
        name_case{path_style::windows, "C:\\dir\\codes.txt", false, false, false},
        name_case{path_style::windows, "C:\\dir\\codes.txt:s", true, false, false},
        name_case{path_style::windows, "1:codes.txt", true, false, false},
        name_case{path_style::windows, "\\\\?\\C:\\codes.txt", false, false, false},
        name_case{path_style::windows, "\\\\?\\C:\\codes.txt:s", true, false, false},
        name_case{path_style::windows, "\\\\.\\C:\\codes.txt", false, false, false},
        name_case{path_style::windows, "//?/C:/codes.txt", false, false, false},
        name_case{path_style::windows, "//./C:/codes.txt:s", true, false, false},
        // The null device in each spelling cmd and the system take; the
        // device's colon is no stream.
        name_case{path_style::windows, "NUL", false, true, false},
        name_case{path_style::windows, "nul", false, true, false},
        name_case{path_style::windows, "Nul:", false, true, false},
        name_case{path_style::windows, "\\\\.\\NUL", false, true, false},
        name_case{path_style::windows, "\\\\.\\nul:", false, true, false},
        name_case{path_style::windows, "NUL::", true, false, false},
        name_case{path_style::windows, "NUL.txt", false, false, false},
        name_case{path_style::windows, "NULL", false, false, false},
        name_case{path_style::windows, "dir\\NUL", false, false, false},
        // Trailing dots and spaces go from the last component; "." and
        // ".." are folders, and a pattern is no name.
        name_case{path_style::windows, "codes.txt.", false, false, true},
        name_case{path_style::windows, "codes.txt ", false, false, true},
        name_case{path_style::windows, "codes.txt. .", false, false, true},
        name_case{path_style::windows, "dir\\codes.", false, false, true},
        name_case{path_style::windows, "dir./codes", false, false, false},
        name_case{path_style::windows, ".", false, false, false},
        name_case{path_style::windows, "..", false, false, false},
        name_case{path_style::windows, "dir\\...", false, false, false},
        name_case{path_style::windows, "C:.", false, false, false},
        name_case{path_style::windows, "*.", false, false, false},
        name_case{path_style::windows, "a?. ", false, false, false},
        name_case{path_style::windows, "", false, false, false}));

struct device_case {
    std::string name;
    // Upper-case device name expected under windows, or empty for a file.
    std::string device;  // on Windows; empty where the name is a file's
};

class device_name_rules : public testing::TestWithParam<device_case> {};

TEST_P(device_name_rules, a_device_is_found_by_its_name_on_windows_alone) {
    const device_case& c = GetParam();
    // Each name is checked under both styles, and posix must give "" every time, so no posix name
    // is ever a device.
    EXPECT_EQ(find_device_name(c.name, path_style::windows), c.device) << c.name;
    EXPECT_EQ(find_device_name(c.name, path_style::posix), "") << c.name;
}

// The cases expect a match on the last component up to its first dot, with trailing spaces
// ignored, reported in upper case: "nul .txt" gives NUL and "LPT9.a.b" gives LPT9. COM and LPT
// take one digit or one of the two-byte endings used here; "com10", "comA" and the "\xC2\xB4"
// ending are files. CONIN$ and CONOUT$ count only as whole names, with no folder or extension.
// "nul\\codes.txt" is a file because only the last component counts.
INSTANTIATE_TEST_SUITE_P(
    windows, device_name_rules,
    testing::Values(
        // Whatever the extension, the folder or the case.
        device_case{"aux.html", "AUX"}, device_case{"con.txt", "CON"},
        device_case{"prn.txt", "PRN"}, device_case{"nul.txt", "NUL"},
        device_case{"com1.txt", "COM1"}, device_case{"lpt1.html", "LPT1"},
        device_case{"Com0", "COM0"}, device_case{"LPT9.a.b", "LPT9"},
        device_case{"dir\\aux", "AUX"}, device_case{"C:\\dir/nul.txt", "NUL"},
        device_case{"C:con", "CON"}, device_case{"nul .txt", "NUL"}, device_case{"aux  ", "AUX"},
        device_case{"COM\xC2\xB9.txt", "COM\xC2\xB9"}, device_case{"lpt\xC2\xB3", "LPT\xC2\xB3"},
        // The null device in the spellings that are the dry run.
        device_case{"NUL", "NUL"}, device_case{"nul:", "NUL"}, device_case{"\\\\.\\NUL", "NUL"},
        device_case{"\\\\.\\com2", "COM2"}, device_case{"//./LPT1", "LPT1"},
        // The console's own names, whole.
        device_case{"CONIN$", "CONIN$"}, device_case{"conout$", "CONOUT$"},
        device_case{"dir\\CONOUT$", ""}, device_case{"conout$.txt", ""},
        // Files.
        device_case{"codes.txt", ""}, device_case{"auxiliary.html", ""}, device_case{"con_txt", ""},
        device_case{"xnul.txt", ""}, device_case{"com10.txt", ""}, device_case{"comA.txt", ""},
        device_case{"com\xC2\xB4.txt", ""}, device_case{"lpt.txt", ""},
        device_case{"nul\\codes.txt", ""}, device_case{".nul", ""}, device_case{"", ""},
        // Taken as spelled: a "\\?\" name, a device path with folders, a share.
        device_case{"\\\\?\\C:\\aux.html", ""}, device_case{"\\\\.\\C:\\nul.txt", ""},
        device_case{"\\\\server\\share\\aux.txt", ""}, device_case{"//server/share/con", ""}));

// A suffix is checked as the end of a name: "x" and the suffix.
TEST(name_meaning_rules, a_backup_suffix_that_windows_would_cut_is_seen_as_the_end_of_a_name) {
    // Each suffix is appended to "x", so it is judged as the end of a full name: "x." and "x.bak."
    // would lose their ending under windows.
    for (const char* suffix : {".", " ", "..", ".bak."})
        EXPECT_TRUE(loses_trailing_characters("x"s + suffix, path_style::windows)) << suffix;
    for (const char* suffix : {"~", ".bak", ".bak~"})
        EXPECT_FALSE(loses_trailing_characters("x"s + suffix, path_style::windows)) << suffix;
    // Under posix every byte is kept, so nothing is ever cut.
    EXPECT_FALSE(loses_trailing_characters("x.", path_style::posix));
}

TEST(name_meaning_rules, an_exact_path_keeps_a_component_that_windows_would_cut) {
    EXPECT_TRUE(ends_in_dropped_character("a.txt.", path_style::windows));
    EXPECT_TRUE(ends_in_dropped_character("a.txt ", path_style::windows));
    // A pattern such as "*." counts here, though loses_trailing_characters refuses "*." as no
    // name.
    EXPECT_TRUE(ends_in_dropped_character("*.", path_style::windows));
    // A component made only of dots is not reported as ending in a dropped character.
    EXPECT_FALSE(ends_in_dropped_character("...", path_style::windows));
    // An empty path ends in nothing, so it is false.
    EXPECT_FALSE(ends_in_dropped_character("", path_style::windows));
    // Under posix no byte is dropped.
    EXPECT_FALSE(ends_in_dropped_character("a.txt.", path_style::posix));
}

// ---- The command line and the prompt -----------------------------------------------

TEST(command_line_rules, slash_question_mark_asks_for_help_on_windows_alone) {
    // "/?" may stand anywhere among the arguments; here it is the second of three.
    const std::vector<std::string> anywhere{"codes.txt", "/?", "-f"};
    EXPECT_TRUE(asks_for_help_with_slash(anywhere, path_style::windows));
    EXPECT_FALSE(asks_for_help_with_slash(anywhere, path_style::posix));
    // Only the exact two-character argument counts. A longer argument, either character alone, or
    // '-' or '\\' in place of '/' do not.
    for (const char* near_miss : {"/?x", "?", "/", "-?", "\\?"})
        EXPECT_FALSE(asks_for_help_with_slash({near_miss}, path_style::windows)) << near_miss;
    // An empty argument list never asks for help.
    EXPECT_FALSE(asks_for_help_with_slash({}, path_style::windows));
}

TEST(command_line_rules, a_dropped_file_comes_quoted_on_windows_alone) {
    // The answer depends on the style alone; no name is passed.
    EXPECT_TRUE(names_may_be_quoted(path_style::windows));
    EXPECT_FALSE(names_may_be_quoted(path_style::posix));
}

// ---- Wildcards --------------------------------------------------------------------

struct pattern_case {
    path_style style;
    std::string argument;
    bool is_pattern;
    // Expected text before the last component, with its separator kept; for "C:*.txt" it is "C:".
    std::string folder;
    // Expected last component, the part holding the wildcards.
    std::string pattern;
    bool unmatched;  // left as it is, it names no file
};

class file_pattern_rules : public testing::TestWithParam<pattern_case> {};

TEST_P(file_pattern_rules, finds_a_pattern_in_the_last_component_alone) {
    const pattern_case& c = GetParam();
    // Seeded with "kept", so the test can show that find_file_pattern leaves its output untouched
    // when it returns false.
    file_pattern found{"kept", "kept"};
    EXPECT_EQ(find_file_pattern(c.argument, c.style, found), c.is_pattern)
        << style_name(c.style) << " " << c.argument;
    EXPECT_EQ(found.folder, c.is_pattern ? c.folder : "kept") << c.argument;
    EXPECT_EQ(found.pattern, c.is_pattern ? c.pattern : "kept") << c.argument;
    // is_unmatched_pattern is checked on its own, apart from find_file_pattern's result.
    EXPECT_EQ(is_unmatched_pattern(c.argument, c.style), c.unmatched) << c.argument;
}

// Under posix nothing is a pattern, since a '*' left by the shell is a byte of a name. Under
// windows a '*' or '?' counts only in the last component, so "*\\codes.txt" and "d?r/codes.txt"
// are plain names. Every windows pattern here is also expected to be unmatched.
INSTANTIATE_TEST_SUITE_P(
    both_styles, file_pattern_rules,
    testing::Values(
        // The shell has expanded it: a '*' left is a byte of a name.
        pattern_case{path_style::posix, "*.txt", false, "", "", false},
        pattern_case{path_style::posix, "dir/?.txt", false, "", "", false},
        pattern_case{path_style::windows, "*.txt", true, "", "*.txt", true},
        pattern_case{path_style::windows, "dir\\*.txt", true, "dir\\", "*.txt", true},
        pattern_case{path_style::windows, "dir/?.txt", true, "dir/", "?.txt", true},
        pattern_case{path_style::windows, "C:*.txt", true, "C:", "*.txt", true},
        pattern_case{path_style::windows, "C:\\d\\a?c*", true, "C:\\d\\", "a?c*", true},
        pattern_case{path_style::windows, "*\\codes.txt", false, "", "", false},
        pattern_case{path_style::windows, "d?r/codes.txt", false, "", "", false},
        pattern_case{path_style::windows, "codes.txt", false, "", "", false}));

struct match_case {
    std::string name;
    std::string pattern;
    bool matches;
};

class wildcard_rules : public testing::TestWithParam<match_case> {};

TEST_P(wildcard_rules, match_long_names_as_cmd_does) {
    const match_case& c = GetParam();
    // matches_file_pattern is a template on the character type. char is used here and char16_t
    // below.
    EXPECT_EQ(matches_file_pattern<char>(c.name, c.pattern), c.matches)
        << "'" << c.name << "' against '" << c.pattern << "'";
}

// '*' matches any run, including an empty one, so "" matches "*" and "ABC" matches "***"; an empty
// pattern does not match "ABC". "AXBXCX" fails "A*B*C" because the name must end where the pattern
// does, and "ABCBC" matches "A*BC" because '*' can take "BC". "?" takes exactly one character, so
// "AB.TXT" and ".TXT" fail "?.TXT".
INSTANTIATE_TEST_SUITE_P(
    windows, wildcard_rules,
    testing::Values(match_case{"A.TXT", "*.TXT", true}, match_case{"B.TXT", "A*", false},
                    // The long name alone: no 8.3 name makes "A.TXT1" match.
                    match_case{"A.TXT1", "*.TXT", false}, match_case{"A.TXT", "?.TXT", true},
                    match_case{"AB.TXT", "?.TXT", false}, match_case{".TXT", "?.TXT", false},
                    match_case{"ABCBC", "A*BC", true}, match_case{"AXBXCX", "A*B*C", false},
                    match_case{"AXBXC", "A*B*C", true}, match_case{"ABC", "A*D", false},
                    match_case{"", "*", true}, match_case{"ABC", "***", true},
                    match_case{"ABC", "", false},
                    // "*.*" takes names without a dot as well; "*." only those.
                    match_case{"A", "*.*", true}, match_case{"A.B", "*.*", true},
                    match_case{"A", "A*.*", true}, match_case{"B", "A*.*", false},
                    match_case{"README", "*.", true}, match_case{"A.TXT", "*.", false},
                    match_case{"AB", "A*.", true}, match_case{"BA", "A*.", false},
                    // Letters as they are: the caller gives both in one case.
                    match_case{"a.txt", "*.TXT", false}));

TEST(wildcard_rules, a_question_mark_stands_for_one_utf16_unit) {
    EXPECT_TRUE(matches_file_pattern<char16_t>(u"\u00C9T\u00C9.TXT", u"?T?.TXT"));
    // "\U0001F600" lies past the basic plane and takes two UTF-16 units, a surrogate pair, so one
    // '?' is too few.
    EXPECT_FALSE(matches_file_pattern<char16_t>(u"\U0001F600.TXT", u"?.TXT"));
    EXPECT_TRUE(matches_file_pattern<char16_t>(u"\U0001F600.TXT", u"??.TXT"));
}

// A name cut to a few bytes for a hidden name: never inside a character,
// whose bytes a file system of characters (exFAT, NTFS) would refuse.
struct cut_case {
    std::string name;
    // Most bytes the result may hold.
    std::size_t limit;
    // Expected longest prefix within the limit that does not end partway through a multi-byte
    // sequence.
    std::string kept;
};

class cut_rules : public testing::TestWithParam<cut_case> {};

TEST_P(cut_rules, never_cuts_a_character_in_two) {
    const cut_case& c = GetParam();
    // PrintToString shows the name's bytes escaped, so a failure stays readable when they are not
    // valid text.
    EXPECT_EQ(cut_at_character(c.name, c.limit), c.kept) << testing::PrintToString(c.name);
}

// Worked through the two-byte cases: "x\xCE\xB1\xCE\xB2" is 5 bytes. A limit of 3 keeps "x" and
// the first pair, a limit of 4 keeps the same 3 bytes because the second pair would need 5, and a
// limit of 2 keeps only "x". For the two three-byte sequences, limits 4 and 5 keep 3 bytes and
// limit 2 keeps none. The four-byte sequence after "a" needs a limit of 5. In "caf\xE9s" the byte
// after the cut is 's', so the cut at 4 stands. In the run of "\x80" bytes, cutting at 6 backs up
// three bytes to 3.
INSTANTIATE_TEST_SUITE_P(utf8, cut_rules,
                         testing::Values(cut_case{"codes.txt", 100, "codes.txt"},
                                         cut_case{"codes.txt", 5, "codes"}, cut_case{"", 0, ""},
                                         cut_case{"x\xCE\xB1\xCE\xB2", 2, "x"},
                                         cut_case{"x\xCE\xB1\xCE\xB2", 3, "x\xCE\xB1"},
                                         cut_case{"x\xCE\xB1\xCE\xB2", 4, "x\xCE\xB1"},
                                         cut_case{"\xE6\xBC\xA2\xE5\xAD\x97", 5, "\xE6\xBC\xA2"},
                                         cut_case{"\xE6\xBC\xA2\xE5\xAD\x97", 4, "\xE6\xBC\xA2"},
                                         cut_case{"\xE6\xBC\xA2\xE5\xAD\x97", 2, ""},
                                         cut_case{"a\xF0\x9F\x98\x80"
                                                  "b",
                                                  4, "a"},
                                         cut_case{"a\xF0\x9F\x98\x80"
                                                  "b",
                                                  5, "a\xF0\x9F\x98\x80"},
                                         // Bytes that are no UTF-8 (Latin-1): at most three go.
                                         cut_case{"ab\x80\x80\x80\x80\x80", 6, "ab\x80"},
                                         cut_case{"caf\xE9s", 4, "caf\xE9"}));

}  // namespace
