// name_rules: the rules of names for each path style, as string work.
#include "name_rules.h"

#include <algorithm>
#include <iterator>

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char to_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Letters in either case; no letter outside ASCII has an upper case that
// is one of these.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return to_ascii_upper(x) == to_ascii_upper(y); });
}

// The last component of `name`, after the last of `separators`.
std::string_view last_component(std::string_view name, std::string_view separators) {
    const std::size_t separator = name.find_last_of(separators);
    return name.substr(separator == std::string_view::npos ? 0 : separator + 1);
}

}  // namespace

std::string_view path_separators(path_style style) {
    return style == path_style::windows ? "\\/" : "/";
}

std::string_view bytes_barred_from_suffixes(path_style style) {
    // The separators first, then what no Windows name holds.
    static constexpr char windows[] =
        "\\/:*?\"<>|\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
        "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
    return style == path_style::windows ? std::string_view(windows, sizeof windows - 1) : "/";
}

std::string backup_name_of(std::string_view name, std::string_view suffix) {
    return std::string(name) + std::string(suffix);
}

namespace {

// Why a suffix that holds `barred` is refused: a separator would lead out
// of the file's directory, a ':' into a stream of the file or onto another
// drive; the others no Windows name holds. A control character is said,
// not shown.
std::string describe_barred_suffix(const std::string& suffix, char barred, path_style style) {
    if (static_cast<unsigned char>(barred) < 0x20)
        return "the backup suffix holds a control character, which no file name holds";
    const std::string quoted = "the backup suffix '" + suffix + "' holds ";
    if (path_separators(style).find(barred) != std::string_view::npos)
        return quoted + "a path separator";
    if (barred == ':') return quoted + "':', which names a stream of a file or a drive";
    return quoted + "'" + std::string(1, barred) + "', which no file name holds";
}

}  // namespace

std::string find_suffix_misuse(const std::string& suffix, path_style style) {
    if (const std::size_t barred = suffix.find_first_of(bytes_barred_from_suffixes(style));
        barred != std::string::npos)
        return describe_barred_suffix(suffix, suffix[barred], style);
    if (!suffix.empty() && loses_trailing_characters("x" + suffix, style))
        return "the backup suffix '" + suffix + "'" + std::string(dropped_ending_words);
    return {};
}

std::pair<std::string, std::string> split_path(const std::string& path, path_style style) {
    const std::size_t separator = path.find_last_of(path_separators(style));
    if (separator == std::string::npos) return {".", path};
    std::string dir = path.substr(0, separator);
    // The root, or on Windows a drive's root ("C:\"), keeps its separator.
    if (dir.empty() || dir.back() == ':') dir = path.substr(0, separator + 1);
    return {dir, path.substr(separator + 1)};
}

bool is_drive_relative(std::string_view name, path_style style) {
    return style == path_style::windows && name.size() >= 2 && is_ascii_letter(name[0]) &&
           name[1] == ':' &&
           (name.size() == 2 || path_separators(style).find(name[2]) == std::string_view::npos);
}

bool names_null_device(std::string_view name, path_style style) {
    if (style != path_style::windows) return false;
    if (name.starts_with(R"(\\.\)")) name.remove_prefix(4);
    if (name.ends_with(':')) name.remove_suffix(1);
    return equals_ascii_ignoring_case(name, "NUL");
}

namespace {

// The device `stem` names, a component without its extension, in
// capitals; empty where none.
std::string name_reserved_device(std::string_view stem) {
    std::string upper;
    std::transform(stem.begin(), stem.end(), std::back_inserter(upper), to_ascii_upper);
    constexpr std::string_view named[] = {"CON", "PRN", "AUX", "NUL"};
    if (std::find(std::begin(named), std::end(named), upper) != std::end(named)) return upper;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return {};
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return upper;
    // COM¹, COM² and COM³ (and LPT¹...), in UTF-8.
    constexpr std::string_view superscripts[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    const bool numbered = std::find(std::begin(superscripts), std::end(superscripts), number) !=
                          std::end(superscripts);
    return numbered ? upper : std::string{};
}

bool is_separator(char c, path_style style) {
    return path_separators(style).find(c) != std::string_view::npos;
}

// The bytes after which a name's last component begins: its separators,
// and on Windows a drive's colon ("C:codes.txt").
std::string component_breaks(path_style style) {
    return std::string(path_separators(style)) + (style == path_style::windows ? ":" : "");
}

}  // namespace

std::string find_device_name(std::string_view name, path_style style) {
    if (style != path_style::windows) return {};
    if (name.starts_with(R"(\\?\)") || name.starts_with("//?/")) return {};  // as spelled
    if (name.starts_with(R"(\\.\)") || name.starts_with("//./")) {
        name.remove_prefix(4);
        if (name.ends_with(':')) name.remove_suffix(1);
        return name.find_first_of(path_separators(style)) == std::string_view::npos
                   ? name_reserved_device(name)
                   : std::string{};
    }
    if (name.size() >= 2 && is_separator(name[0], style) && is_separator(name[1], style))
        return {};  // a share
    // The console's own names, as CreateFile takes them whole.
    constexpr std::string_view consoles[] = {"CONIN$", "CONOUT$"};
    const auto* console = std::find_if(
        std::begin(consoles), std::end(consoles),
        [name](std::string_view own) { return equals_ascii_ignoring_case(name, own); });
    if (console != std::end(consoles)) return std::string(*console);
    // The last component, past the folders and a drive, without the colons
    // cmd puts after a device, its extension (from the first dot) and the
    // spaces before that.
    while (name.ends_with(':')) name.remove_suffix(1);
    std::string_view stem = last_component(name, component_breaks(style));
    stem = stem.substr(0, stem.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    return name_reserved_device(stem);
}

bool names_a_file_stream(std::string_view name, path_style style) {
    if (style != path_style::windows) return false;    // a ':' is a byte of a name
    if (names_null_device(name, style)) return false;  // "NUL:" is the device
    // \\?\C:\... and \\.\C:\... are the drive's too.
    for (std::string_view prefix : {R"(\\?\)", R"(\\.\)", "//?/", "//./"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) name.remove_prefix(2);
    return name.find(':') != std::string_view::npos;
}

bool ends_in_dropped_character(std::string_view component, path_style style) {
    if (style != path_style::windows) return false;  // every byte is kept
    if (component.find_first_not_of('.') == std::string_view::npos) return false;
    return component.back() == '.' || component.back() == ' ';
}

bool loses_trailing_characters(std::string_view name, path_style style) {
    if (name.find_first_of("*?") != std::string_view::npos) return false;
    return ends_in_dropped_character(last_component(name, component_breaks(style)), style);
}

bool asks_for_help_with_slash(const std::vector<std::string>& arguments, path_style style) {
    return style == path_style::windows &&
           std::find(arguments.begin(), arguments.end(), "/?") != arguments.end();
}

bool names_may_be_quoted(path_style style) { return style == path_style::windows; }

bool find_file_pattern(const std::string& argument, path_style style, file_pattern& found) {
    if (style != path_style::windows) return false;
    const std::size_t last = argument.find_last_of(component_breaks(style));
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    if (argument.find_first_of("*?", start) == std::string::npos) return false;
    found.folder = argument.substr(0, start);
    found.pattern = argument.substr(start);
    return true;
}

bool is_unmatched_pattern(std::string_view name, path_style style) {
    return style == path_style::windows &&
           last_component(name, path_separators(style)).find_first_of("*?") !=
               std::string_view::npos;
}

std::string_view cut_at_character(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    // A character is at most four bytes: its lead and up to three more.
    for (int back = 0; back < 3 && end > 0; ++back, --end)
        if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80) break;  // a lead or ASCII
    return name.substr(0, end);
}
