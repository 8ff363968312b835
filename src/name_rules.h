// name_rules: what a file name means, as string work alone, for either
// family of systems: its separators, the names the system would read as
// another file, a stream or the null device, the wildcards a Windows
// program expands itself, and how a name is cut short. Each rule takes the path style it follows,
// so that both are tested on any system; the platform layer picks the native one and makes the
// calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the system reads a name, as LLVM's sys::path::Style has it.
enum class path_style { posix, windows };

// ---- Paths -----------------------------------------------------------------

// The separators of a path; the first is the one the tool writes.
std::string_view path_separators(path_style style);
// The suffix a backup's name takes unless another is given: NAME~.
inline constexpr std::string_view default_backup_suffix = "~";
// The bytes a backup suffix may not hold: they would lead out of the
// file's directory (on Windows also into a stream of the file, or onto
// another drive), and on Windows the characters no name there holds
// ('*', '?', '"', '<', '>', '|' and the control characters).
std::string_view bytes_barred_from_suffixes(path_style style);
// A backup's name: the file's name as the user gave it, plus the suffix.
std::string backup_name_of(std::string_view name, std::string_view suffix);
// Why `suffix` cannot end a backup's name: a byte barred from suffixes, or
// an end the system drops (the backup would be the file itself,
// "list.html." is "list.html"). Empty where it can.
std::string find_suffix_misuse(const std::string& suffix, path_style style);
// What is wrong with a name whose end the system drops, after the name.
inline constexpr std::string_view dropped_ending_words =
    " ends in a dot or a space, which the system drops from a name";
// `path` split into its directory ("." when it names none) and its last
// component. The root, or a drive's root ("C:\"), keeps its separator. A
// name relative to a drive's current folder ("C:codes.txt") names no
// folder by its letters alone: see is_drive_relative.
std::pair<std::string, std::string> split_path(const std::string& path, path_style style);
// Whether `name` is relative to the current folder of the drive it names
// ("R:codes.txt", "R:sub\codes.txt" on Windows; cmd keeps a current folder
// for every drive): only the system knows that folder.
bool is_drive_relative(std::string_view name, path_style style);

// ---- Names the system reads as something else ------------------------------

// Whether `name` spells the null device as Windows takes it: NUL in any
// case, with a colon as cmd writes devices ("NUL:"), or as a device path
// ("\\.\NUL"). Never on POSIX, where /dev/null is known by what it is.
bool names_null_device(std::string_view name, path_style style);
// The device a name stands for on Windows, in capitals ("AUX", "COM1"):
// a reserved name (CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9, also
// with a superscript digit) as the last component, in any folder and with
// any extension ("aux.html", "C:\dir\com1.txt"), or CONIN$ and CONOUT$
// alone, as Windows 10 and wine read names; or a device path ("\\.\COM1").
// Empty where the name is a file's: a "\\?\" name is taken as spelled,
// and a share's names are the server's. Never on POSIX, where a device is
// known by what it is. The null device's own spellings name NUL too
// (names_null_device tells them apart).
std::string find_device_name(std::string_view name, path_style style);
// Whether `name` names a stream of a file (Windows: a ':' past the drive,
// the null device's "NUL:" aside), which the tool never reads or replaces.
bool names_a_file_stream(std::string_view name, path_style style);
// Whether the system drops the end of `component`, a name's last part, so
// that it stands for another file than it spells (Windows: trailing dots
// and spaces, "a.txt." is "a.txt"; "." and ".." are folders).
bool ends_in_dropped_character(std::string_view component, path_style style);
// The same for a whole name; a pattern ("*.") stands for names and is
// none itself.
bool loses_trailing_characters(std::string_view name, path_style style);

// ---- The command line and the prompt -----------------------------------------

// Whether "/?" among the arguments asks for the usage, as it does of
// Windows' own tools; on POSIX it is a path.
bool asks_for_help_with_slash(const std::vector<std::string>& arguments, path_style style);
// Whether a name at the prompt may come in double quotes, as a file dropped
// onto a Windows console does. No Windows file name holds a '"'.
bool names_may_be_quoted(path_style style);

// ---- Wildcards -------------------------------------------------------------

// A FILE argument that the program expands itself: the folder it searches
// (as spelled, with its separator; empty for the current one) and the
// pattern in its last component.
struct file_pattern {
    std::string folder;
    std::string pattern;
};
// Whether `argument` holds a pattern the program must expand: on Windows,
// where cmd.exe and PowerShell pass '*' and '?' on as they are, one in its
// last component. Never on POSIX: the shell has expanded it, and a '*'
// left is a byte of a name.
bool find_file_pattern(const std::string& argument, path_style style, file_pattern& found);
// Whether `name` still holds a wildcard in its last component: on Windows
// a pattern that matched nothing, since no Windows name holds one.
bool is_unmatched_pattern(std::string_view name, path_style style);

// Whether `name` matches `pattern`, where '*' stands for any run of units
// and '?' for one. Letters are compared as they are: a caller that
// matches in either case gives both in one case.
template <typename unit>
bool matches_wildcards(std::basic_string_view<unit> name, std::basic_string_view<unit> pattern) {
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::basic_string_view<unit>::npos;  // the last '*' seen
    std::size_t star_from = 0;                              // where its run began
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == unit('?') || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == unit('*')) {
            star = p++;
            star_from = n;
        } else if (star != std::basic_string_view<unit>::npos) {
            p = star + 1;
            n = ++star_from;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == unit('*')) ++p;
    return p == pattern.size();
}

// A file's long name against a FILE pattern as cmd.exe matches them:
// "*.*" (and "x*.*") also takes names without a dot, and "*." (and "x*.")
// takes only those, the files without an extension.
template <typename unit>
bool matches_file_pattern(std::basic_string_view<unit> name, std::basic_string_view<unit> pattern) {
    const unit dot('.');
    if (pattern.size() > 1 && pattern.back() == dot)
        return name.find(dot) == std::basic_string_view<unit>::npos &&
               matches_wildcards(name, pattern.substr(0, pattern.size() - 1));
    if (matches_wildcards(name, pattern)) return true;
    return pattern.size() >= 2 && pattern[pattern.size() - 2] == dot &&
           pattern.back() == unit('*') &&
           matches_wildcards(name, pattern.substr(0, pattern.size() - 2));
}

// ---- Names cut short -------------------------------------------------------

// The first bytes of `name`, at most `limit` of them, ending before a
// UTF-8 character that would be cut in two: file systems that keep names
// as characters (exFAT, FAT, NTFS) refuse half of one.
std::string_view cut_at_character(std::string_view name, std::size_t limit);
