// name_rules: the rules of names for each path style, as string work; the
// reading rules of a piped name are text_io's.
#include "name_rules.h"

#include <algorithm>
#include <iterator>

#include "text_io.h"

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

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string find_device_name(std::string_view name, path_style style) {
    if (style != path_style::windows) return {};
    if (name.starts_with(R"(\\?\)") || name.starts_with("//?/")) return {};  // as spelled
    if (name.starts_with(R"(\\.\)") || name.starts_with("//./")) {
        name.remove_prefix(4);
        if (name.ends_with(':')) name.remove_suffix(1);
        return name.find_first_of("\\/") == std::string_view::npos ? name_reserved_device(name)
                                                                   : std::string{};
    }
    if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) return {};  // a share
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
    std::string_view stem = last_component(name, "\\/:");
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
    return ends_in_dropped_character(last_component(name, "\\/:"), style);
}

bool asks_for_help_with_slash(const std::vector<std::string>& arguments, path_style style) {
    return style == path_style::windows &&
           std::find(arguments.begin(), arguments.end(), "/?") != arguments.end();
}

bool names_may_be_quoted(path_style style) { return style == path_style::windows; }

bool find_file_pattern(const std::string& argument, path_style style, file_pattern& found) {
    if (style != path_style::windows) return false;
    const std::size_t last = argument.find_last_of("\\/:");
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    if (argument.find_first_of("*?", start) == std::string::npos) return false;
    found.folder = argument.substr(0, start);
    found.pattern = argument.substr(start);
    return true;
}

bool is_unmatched_pattern(std::string_view name, path_style style) {
    return style == path_style::windows &&
           last_component(name, "\\/").find_first_of("*?") != std::string_view::npos;
}

// ---- Names piped to Windows --------------------------------------------------

namespace {

// The name's lines, units of `width` bytes (2 for UTF-16 LE) taken first
// from `given`, bytes already read, then through `read`, up to the end of
// the line that read_field's word lies on, or to where text_io ends any
// input. Read a unit at a time: what follows stays unread.
std::string read_name_lines(const name_byte_reader& read, std::size_t width,
                            std::string_view given) {
    std::string raw;
    field_line_scan scan;
    char bytes[2] = {};
    for (;;) {
        if (!given.empty()) {
            std::copy_n(given.data(), width, bytes);
            given.remove_prefix(width);
        } else if (!read(bytes, width)) {
            break;
        }
        char32_t unit = static_cast<unsigned char>(bytes[0]);
        if (width == 2) unit |= char32_t{static_cast<unsigned char>(bytes[1])} << 8;
        const field_line_step step = scan_field_line(scan, unit);
        if (step == field_line_step::end_before) break;
        raw.append(bytes, width);
        if (step == field_line_step::take_and_end) break;
    }
    return raw;
}

// Reads `count` more bytes onto `raw`, one at a time (a pipe hands over
// what it has); false at the end of the input.
bool read_bytes(const name_byte_reader& read, std::size_t count, std::string& raw) {
    for (; count > 0; --count) {
        char byte = 0;
        if (!read(&byte, 1)) return false;
        raw += byte;
    }
    return true;
}

bool is_plain_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_utf8(std::string& text, char32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the UTF-8 sequence `lead` begins, and the range its second
// byte must lie in (which bars overlong forms, surrogates and code points
// past U+10FFFF); 0 for a byte that begins none.
struct utf8_lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

utf8_lead classify_lead(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const utf8_lead lead = classify_lead(static_cast<unsigned char>(bytes[at]));
        if (lead.length == 0 || bytes.size() - at < lead.length) return false;
        if (lead.length > 1) {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            if (second < lead.low || second > lead.high) return false;
            for (std::size_t k = 2; k < lead.length; ++k)
                if (!is_continuation(static_cast<unsigned char>(bytes[at + k]))) return false;
        }
        at += lead.length;
    }
    return true;
}

std::string_view cut_at_character(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    // A character is at most four bytes: its lead and up to three more.
    for (int back = 0; back < 3 && end > 0; ++back, --end)
        if (!is_continuation(static_cast<unsigned char>(name[end]))) break;
    return name.substr(0, end);
}

std::string utf8_from_utf16le(std::string_view bytes) {
    std::string text;
    const auto unit_at = [bytes](std::size_t at) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                     static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    constexpr char32_t replacement = 0xFFFD;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        const char32_t unit = unit_at(at);
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(text, unit);
            continue;
        }
        const bool has_low = unit <= 0xDBFF && at + 3 < bytes.size() && unit_at(at + 2) >= 0xDC00 &&
                             unit_at(at + 2) <= 0xDFFF;
        if (!has_low) {
            append_utf8(text, replacement);
            continue;
        }
        append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(at + 2) - 0xDC00));
        at += 2;
    }
    return text;
}

std::string read_piped_name(const name_byte_reader& read, const ansi_decoder& from_ansi) {
    std::string start;
    const bool has_start = read_bytes(read, 2, start);
    // UTF-16 LE without a mark (cmd /u pipes so): an ASCII character, then
    // a NUL, which no name in a byte encoding holds.
    const bool is_unmarked_utf16 = has_start && start[0] != '\0' &&
                                   static_cast<unsigned char>(start[0]) < 0x80 && start[1] == '\0';
    if (is_unmarked_utf16 || (has_start && start == "\xFF\xFE"))
        return utf8_from_utf16le(read_name_lines(read, 2, is_unmarked_utf16 ? start : ""));
    if (start == "\xEF\xBB" && read_bytes(read, 1, start) && start == "\xEF\xBB\xBF")
        return read_name_lines(read, 1, {});  // UTF-8, as its mark says
    std::string raw = read_name_lines(read, 1, start);
    return is_valid_utf8(raw) && !is_plain_ascii(raw) ? raw : from_ansi(raw);
}
