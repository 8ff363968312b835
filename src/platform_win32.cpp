// platform_win32: the platform layer on Windows, with the Win32 calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

const error_number error_not_supported = ERROR_NOT_SUPPORTED;
const error_number error_no_space = ERROR_DISK_FULL;
const error_number error_file_too_large = ERROR_FILE_TOO_LARGE;
const error_number error_target_gone = ERROR_UNABLE_TO_MOVE_REPLACEMENT;

namespace {

// Reasons of the tool's own, in the range Windows leaves to applications
// (bit 29): the system's words for them would mislead ("Access is denied"
// for a folder, "File already exists" for a read-only backup).
constexpr DWORD error_is_folder = 0x20000001;
constexpr DWORD error_is_read_only = 0x20000002;

}  // namespace

bool means_no_new_file(error_number error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

namespace {

// ReadFile and WriteFile take at most this many bytes a call.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;
// A UTF-16 unit from the console becomes at most three bytes of UTF-8 (a
// surrogate pair, two units, becomes four).
constexpr std::size_t utf8_bytes_per_unit = 3;

// FILE_SHARE_DELETE besides reading and writing, so that the converted file
// can take the code file's place while the run still has it open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE to_native(native_handle handle) { return reinterpret_cast<HANDLE>(handle); }

native_handle from_native(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE || handle == nullptr
               ? no_handle
               : reinterpret_cast<native_handle>(handle);
}

// The error of a call that failed; never 0.
error_number last_error() {
    DWORD error = GetLastError();
    return error != 0 ? static_cast<error_number>(error) : ERROR_GEN_FAILURE;
}

std::wstring to_utf16(std::string_view text, UINT code_page = CP_UTF8) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        size);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

// `wide` in the ANSI code page, where every character has its own byte
// there (no best-fit look-alike); false where one has none.
bool to_ansi(std::wstring_view wide, std::string& text) {
    if (GetACP() == CP_UTF8) {
        text = to_utf8(wide);
        return true;
    }
    BOOL lossy = FALSE;
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                   static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
    if (lossy) return false;
    text.assign(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, &lossy);
    return !lossy;
}

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// Whether Win32 would drop the end of `component`: trailing dots and
// spaces go from a name ("a.txt." is "a.txt"), but "." and ".." are
// folders.
bool ends_in_dropped_character(std::wstring_view component) {
    if (component.find_first_not_of(L'.') == std::wstring_view::npos) return false;
    return component.back() == L'.' || component.back() == L' ';
}

std::wstring to_call_path(const std::string& name);

// A name whose last component Win32 would cut: its folder made absolute,
// and the component added as it is spelled, which \\?\ keeps.
std::wstring to_exact_call_path(const std::wstring& wide, std::size_t separator) {
    const std::wstring last = wide.substr(separator == std::wstring::npos ? 0 : separator + 1);
    std::wstring folder = separator == std::wstring::npos ? L"." : wide.substr(0, separator + 1);
    std::wstring path = to_call_path(to_utf8(folder));
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path + last;
}

// The form every call gets a path in: absolute, with the \\?\ prefix that
// lifts the old 260-character limit. A device (NUL, CON) stays a device
// path, so that it is seen for what it is.
std::wstring to_call_path(const std::string& name) {
    std::wstring wide = to_utf16(name);
    if (wide.empty() || starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) return wide;
    const std::size_t separator = wide.find_last_of(L"\\/");
    if (ends_in_dropped_character(
            std::wstring_view(wide).substr(separator == std::wstring::npos ? 0 : separator + 1)))
        return to_exact_call_path(wide, separator);
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return wide;
    full.resize(size);
    if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) return full;
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path from the system as the user writes it: without the \\?\ prefix,
// which to_call_path puts back.
std::string from_call_path(std::wstring path) {
    if (starts_with(path, L"\\\\?\\UNC\\"))
        path.replace(0, 8, L"\\\\");
    else if (starts_with(path, L"\\\\?\\"))
        path.erase(0, 4);
    return to_utf8(path);
}

HANDLE open_existing(const std::string& name, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(to_call_path(name).c_str(), access, share_all, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

bool is_console(native_handle handle) {
    DWORD mode = 0;
    return GetFileType(to_native(handle)) == FILE_TYPE_CHAR &&
           GetConsoleMode(to_native(handle), &mode);
}

// What was typed, in the console's own characters, as UTF-8.
error_number read_console(native_handle handle, char* data, std::size_t size, std::size_t& got) {
    std::size_t units = std::max<std::size_t>(size / utf8_bytes_per_unit, 2);
    std::wstring typed(units, L'\0');
    DWORD read = 0;
    if (!ReadConsoleW(to_native(handle), typed.data(), static_cast<DWORD>(units - 1), &read,
                      nullptr))
        return last_error();
    // A surrogate pair is not cut in two.
    if (read > 0 && IS_HIGH_SURROGATE(typed[read - 1])) {
        DWORD more = 0;
        if (ReadConsoleW(to_native(handle), typed.data() + read, 1, &more, nullptr)) read += more;
    }
    std::string text = to_utf8(std::wstring_view(typed.data(), read));
    got = std::min(text.size(), size);
    std::copy_n(text.data(), got, data);
    return 0;
}

// UTF-8 shown as the characters it stands for.
error_number write_console(native_handle handle, const char* data, std::size_t size) {
    std::wstring wide = to_utf16(std::string_view(data, size));
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 1u << 15));
        if (!WriteConsoleW(to_native(handle), wide.data() + done, chunk, &wrote, nullptr))
            return last_error();
        if (wrote == 0) return ERROR_WRITE_FAULT;
        done += wrote;
    }
    return 0;
}

// Marks the file to go when its last handle closes, or clears the mark.
error_number set_delete_on_close(native_handle file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(to_native(file), FileDispositionInfo, &disposition,
                                      sizeof disposition)
               ? 0
               : last_error();
}

}  // namespace

std::string describe_error(error_number error) {
    if (static_cast<DWORD>(error) == error_is_folder) return "Is a folder";
    if (static_cast<DWORD>(error) == error_is_read_only) return "Is read-only";
    wchar_t* text = nullptr;
    DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words =
        size > 0 ? to_utf8(std::wstring_view(text, size)) : "error " + std::to_string(error);
    LocalFree(text);
    // The system's text ends in a line end and often a full stop.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words;
}

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
    // The C runtime's argv is in the ANSI code page, with look-alikes for
    // the letters it lacks: the command line itself is taken instead.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) return arguments;
    for (int k = 1; k < count; ++k) arguments.push_back(to_utf8(wide[k]));
    LocalFree(wide);
    return arguments;
}

std::string name_from_input(native_handle input, const std::string& bytes) {
    // As CreateFileA took piped names, which callers' scripts may rely on.
    return is_console(input) ? bytes : to_utf8(to_utf16(bytes, CP_ACP));
}

std::string name_for_output(native_handle output, const std::string& name) {
    if (is_console(output)) return name;  // write_all shows it as UTF-16
    std::string ansi;
    return to_ansi(to_utf16(name), ansi) ? ansi : name;
}

bool names_may_be_quoted() { return true; }

namespace {

constexpr char32_t end_of_input_mark = 0x1A;

bool is_blank_unit(char32_t unit) { return unit == ' ' || (unit >= '\t' && unit <= '\r'); }

// The next unit of the name's lines, `width` bytes (2 for UTF-16): first
// from `given`, bytes already read, then from `input`.
bool next_unit(HANDLE input, std::size_t width, std::string_view& given, char (&bytes)[2]) {
    if (!given.empty()) {
        std::copy_n(given.data(), width, bytes);
        given.remove_prefix(width);
        return true;
    }
    DWORD got = 0;
    return ReadFile(input, bytes, static_cast<DWORD>(width), &got, nullptr) && got == width;
}

// The name's lines, `given` and what `input` adds, up to the end of the
// first line that holds more than whitespace, the end of the input, or a
// 0x1A, which ends it as it ends any input. Read unit by unit: what follows
// the name stays unread, as a caller that writes more later expects.
std::string read_name_lines(HANDLE input, std::size_t width, std::string_view given) {
    std::string raw;
    bool holds_more = false;
    char bytes[2] = {};
    while (next_unit(input, width, given, bytes)) {
        char32_t unit = static_cast<unsigned char>(bytes[0]);
        if (width == 2) unit |= char32_t{static_cast<unsigned char>(bytes[1])} << 8;
        if (unit == end_of_input_mark) break;
        raw.append(bytes, width);
        if (unit == '\n' && holds_more) break;
        holds_more = holds_more || !is_blank_unit(unit);
    }
    return raw;
}

bool is_valid_utf8(const std::string& bytes) {
    return bytes.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                                static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

bool is_plain_ascii(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Reads `count` more bytes onto `raw`, one at a time (a pipe hands over
// what it has); false at the end of the input.
bool read_bytes(HANDLE input, std::size_t count, std::string& raw) {
    for (; count > 0; --count) {
        char byte = 0;
        DWORD got = 0;
        if (!ReadFile(input, &byte, 1, &got, nullptr) || got == 0) return false;
        raw += byte;
    }
    return true;
}

}  // namespace

bool read_piped_name_text(native_handle input, std::string& text) {
    if (input == no_handle || is_console(input)) return false;
    HANDLE handle = to_native(input);
    std::string start;
    const bool has_start = read_bytes(handle, 2, start);
    // UTF-16 LE without a mark (cmd /u pipes so): an ASCII character, then
    // a NUL, which no name in a byte encoding holds.
    const bool is_unmarked_utf16 = has_start && start[0] != '\0' &&
                                   static_cast<unsigned char>(start[0]) < 0x80 && start[1] == '\0';
    if (is_unmarked_utf16 || (has_start && start == "\xFF\xFE")) {
        // UTF-16 LE: the line rules apply to its code units.
        const std::string raw =
            read_name_lines(handle, 2, is_unmarked_utf16 ? std::string_view(start) : "");
        std::wstring units;
        for (std::size_t at = 0; at + 1 < raw.size(); at += 2)
            units += static_cast<wchar_t>(static_cast<unsigned char>(raw[at]) |
                                          static_cast<unsigned char>(raw[at + 1]) << 8);
        text = to_utf8(units);
        return true;
    }
    if (start == "\xEF\xBB" && read_bytes(handle, 1, start) && start == "\xEF\xBB\xBF") {
        text = read_name_lines(handle, 1, {});  // UTF-8, as its mark says
        return true;
    }
    std::string raw = read_name_lines(handle, 1, start);
    text = is_valid_utf8(raw) && !is_plain_ascii(raw) ? raw : to_utf8(to_utf16(raw, CP_ACP));
    return true;
}

error_number owned_handle::close() {
    if (handle_ == no_handle) return 0;
    return CloseHandle(to_native(release())) ? 0 : last_error();
}

error_number read_block(native_handle handle, char* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (is_console(handle)) return read_console(handle, data, size, got);
    DWORD read = 0;
    DWORD wanted = static_cast<DWORD>(std::min(size, largest_transfer));
    if (ReadFile(to_native(handle), data, wanted, &read, nullptr)) {
        got = read;
        return 0;
    }
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : last_error();  // a closed pipe is its end
}

error_number write_all(native_handle handle, const char* data, std::size_t size,
                       std::uint64_t* done) {
    if (is_console(handle)) return write_console(handle, data, size);
    while (size > 0) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min(size, largest_transfer));
        if (!WriteFile(to_native(handle), data, chunk, &wrote, nullptr)) return last_error();
        if (wrote == 0) return ERROR_WRITE_FAULT;
        if (done != nullptr) *done += wrote;
        data += wrote;
        size -= wrote;
    }
    return 0;
}

error_number seek_to_start(native_handle handle) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(to_native(handle), start, nullptr, FILE_BEGIN) ? 0 : last_error();
}

error_number truncate_file(native_handle handle, std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(to_native(handle), at, nullptr, FILE_BEGIN)) return last_error();
    return SetEndOfFile(to_native(handle)) ? 0 : last_error();
}

error_number sync_file(native_handle handle) {
    return FlushFileBuffers(to_native(handle)) ? 0 : last_error();
}

// A closed standard handle is null on Windows, never a file of the run.
void secure_standard_handles() {}

native_handle standard_input_handle() { return from_native(GetStdHandle(STD_INPUT_HANDLE)); }
native_handle standard_output_handle() { return from_native(GetStdHandle(STD_OUTPUT_HANDLE)); }
native_handle standard_error_handle() { return from_native(GetStdHandle(STD_ERROR_HANDLE)); }

// WriteFile has handed every byte over by the time it returns.
error_number close_standard_handle(native_handle /*handle*/) { return 0; }

namespace {

bool has_attribute(const std::string& name, DWORD attribute) {
    const DWORD attributes = GetFileAttributesW(to_call_path(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & attribute) != 0;
}

// A refusal to open `name` said as what the name is: a folder (opened as a
// file, Windows says only "Access is denied") or a read-only file.
error_number explain_refusal(const std::string& name, error_number error) {
    if (error != ERROR_ACCESS_DENIED) return error;
    if (has_attribute(name, FILE_ATTRIBUTE_DIRECTORY)) return error_is_folder;
    if (has_attribute(name, FILE_ATTRIBUTE_READONLY)) return error_is_read_only;
    return error;
}

// A '*' or '?' in the last component: a pattern that matched nothing (no
// Windows name holds either).
bool is_unmatched_pattern(const std::string& name) {
    const std::size_t last = name.find_last_of("\\/");
    return name.find_first_of("*?", last == std::string::npos ? 0 : last + 1) != std::string::npos;
}

}  // namespace

error_number open_regular_file(const std::string& name, owned_handle& file) {
    if (name.find('\0') != std::string::npos || is_unmatched_pattern(name))
        return ERROR_FILE_NOT_FOUND;
    owned_handle opened(from_native(open_existing(name, GENERIC_READ)));
    if (!opened.is_open()) return explain_refusal(name, last_error());
    // Disk files only: not a console, a pipe or a device such as NUL or CON.
    if (GetFileType(to_native(opened.get())) != FILE_TYPE_DISK) return ERROR_BAD_DEVICE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(to_native(opened.get()), &info)) return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return error_is_folder;
    file = std::move(opened);
    return 0;
}

error_number identify_file(native_handle handle, file_identity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(to_native(handle), &info)) return last_error();
    identity.device = info.dwVolumeSerialNumber;
    identity.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    identity.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    identity.modified =
        static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                  info.ftLastWriteTime.dwLowDateTime);
    identity.links = info.nNumberOfLinks;
    return 0;
}

error_number identify_path(const std::string& path, file_identity& identity) {
    owned_handle file(from_native(open_existing(path, 0, FILE_FLAG_BACKUP_SEMANTICS)));
    if (!file.is_open()) return last_error();
    return identify_file(file.get(), identity);
}

namespace {

bool equals_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// NUL in any case, alone, with a colon as cmd writes devices ("NUL:"), or
// as a device path.
bool names_null_device(const std::string& name) {
    std::wstring wide = to_utf16(name);
    if (starts_with(wide, L"\\\\.\\")) wide.erase(0, 4);
    if (wide.ends_with(L':')) wide.pop_back();
    return equals_ignoring_case(wide, L"NUL");
}

}  // namespace

output_kind classify_output(const std::string& name) {
    if (names_null_device(name)) return output_kind::null_device;
    const std::wstring path = to_call_path(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? output_kind::missing
                   : output_kind::regular;
    }
    owned_handle file(from_native(open_existing(name, 0, FILE_FLAG_BACKUP_SEMANTICS)));
    if (!file.is_open()) {
        DWORD error = GetLastError();
        const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        return is_link && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? output_kind::dangling_link
                   : output_kind::regular;
    }
    return GetFileType(to_native(file.get())) == FILE_TYPE_DISK ? output_kind::regular
                                                                : output_kind::not_regular;
}

namespace {

// One byte far past any end: the content stays readable and writable
// through the run's own handles, and another run's lock is refused.
bool lock_far_byte(native_handle handle, DWORD flags) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    return LockFileEx(to_native(handle), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_far_byte(native_handle handle) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    UnlockFileEx(to_native(handle), 0, 1, 0, &at);
}

// Whether the byte just before the far one is locked. No run locks it, so
// such a lock is another program's (a lock over the whole file, as
// LockFileEx or .NET's FileStream.Lock take it), not another run's.
bool is_locked_by_other_program(native_handle handle) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFDu;
    at.OffsetHigh = 0x7FFFFFFFu;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    if (LockFileEx(to_native(handle), flags, 0, 1, 0, &at)) {
        UnlockFileEx(to_native(handle), 0, 1, 0, &at);
        return false;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION;
}

}  // namespace

lock_result lock_file(native_handle handle, lock_kind kind) {
    const DWORD flags = kind == lock_kind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (lock_far_byte(handle, flags)) return lock_result::locked;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return lock_result::not_supported;
    if (is_locked_by_other_program(handle)) return lock_result::locked_by_other_program;
    // Refused: readers share the lock that a converting run holds alone.
    if (kind == lock_kind::shared || !lock_far_byte(handle, 0))
        return lock_result::converted_elsewhere;
    unlock_far_byte(handle);
    return lock_result::read_elsewhere;
}

std::string_view path_separators() { return "\\/"; }

// A ':' would name a stream of the file, or leave for another drive.
std::string_view bytes_barred_from_suffixes() { return "\\/:"; }

// ---- What a Windows user expects ---------------------------------------------

namespace {

// Whether `name` matches `pattern`, where '*' stands for any run of
// characters and '?' for one, letters in either case: the long name alone
// (the system's own matching also tries the 8.3 short name, so that
// "*.txt" would find "a.txt1").
bool matches_pattern(std::wstring name, std::wstring pattern) {
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    CharUpperBuffW(pattern.data(), static_cast<DWORD>(pattern.size()));
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::wstring::npos;  // the last '*' seen, and where its run began
    std::size_t star_from = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            star_from = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++star_from;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

// As cmd.exe has it, "*.*" (and "x*.*") also takes names without a dot,
// and "*." (and "x*.") takes only those: the files without an extension.
bool matches_file_pattern(const std::wstring& name, const std::wstring& pattern) {
    if (pattern.size() > 1 && pattern.ends_with(L'.'))
        return name.find(L'.') == std::wstring::npos &&
               matches_pattern(name, pattern.substr(0, pattern.size() - 1));
    if (matches_pattern(name, pattern)) return true;
    return pattern.ends_with(L".*") && matches_pattern(name, pattern.substr(0, pattern.size() - 2));
}

bool is_before_by_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The regular files, neither hidden nor system, that `pattern` matches in
// the folder `argument` searches.
std::vector<std::wstring> find_matching_files(const std::string& argument,
                                              const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(to_call_path(argument).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    constexpr DWORD skipped =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    do {
        if ((found.dwFileAttributes & skipped) == 0 &&
            matches_file_pattern(found.cFileName, pattern))
            names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end(), is_before_by_name);
    return names;
}

}  // namespace

std::vector<std::string> expand_file_pattern(const std::string& argument) {
    const std::size_t last = argument.find_last_of("\\/:");
    const std::string folder = last == std::string::npos ? "" : argument.substr(0, last + 1);
    const std::string pattern = argument.substr(folder.size());
    if (pattern.find_first_of("*?") == std::string::npos) return {argument};
    std::vector<std::string> files;
    for (const std::wstring& name : find_matching_files(argument, to_utf16(pattern)))
        files.push_back(folder + to_utf8(name));
    if (files.empty()) files.push_back(argument);
    return files;
}

bool takes_slash_question_mark_for_help() { return true; }

bool names_a_file_stream(const std::string& name) {
    if (names_null_device(name)) return false;  // "NUL:" is the device
    std::string_view rest = name;
    // \\?\C:\... and \\.\C:\... are the drive's too.
    for (std::string_view prefix : {"\\\\?\\", "\\\\.\\", "//?/", "//./"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    const bool has_drive =
        rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]));
    if (has_drive) rest.remove_prefix(2);
    return rest.find(':') != std::string_view::npos;
}

bool loses_trailing_characters(const std::string& name) {
    const std::wstring wide = to_utf16(name);
    // A pattern ("*.") stands for names; it is none itself.
    if (wide.find_first_of(L"*?") != std::wstring::npos) return false;
    const std::size_t separator = wide.find_last_of(L"\\/:");
    return ends_in_dropped_character(
        std::wstring_view(wide).substr(separator == std::wstring::npos ? 0 : separator + 1));
}

console_facts inspect_console() {
    DWORD processes[4];
    console_facts facts;
    facts.process_count = GetConsoleProcessList(processes, 4);
    facts.input_is_console = is_console(standard_input_handle());
    facts.output_is_console = is_console(standard_output_handle());
    return facts;
}

std::string temporary_directory() {
    DWORD size = GetTempPathW(0, nullptr);
    std::wstring dir(size + 1, L'\0');
    size = size > 0 ? GetTempPathW(static_cast<DWORD>(dir.size()), dir.data()) : 0;
    if (size == 0 || size >= dir.size()) return ".";
    dir.resize(size);
    if (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return to_utf8(dir);
}

// %TEMP% is on a disk: no other place is needed.
std::string lasting_temporary_directory() { return {}; }

// ---- Directories and the files made in them ---------------------------------

namespace {

std::string final_path_of(native_handle handle) {
    DWORD size = GetFinalPathNameByHandleW(to_native(handle), nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) return {};
    std::wstring path(size, L'\0');
    size = GetFinalPathNameByHandleW(to_native(handle), path.data(),
                                     static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (size == 0 || size >= path.size()) return {};
    path.resize(size);
    return from_call_path(path);
}

// What the console control handler must reach: the named files to remove,
// and the lock it shares with the steps that must not be cut in two. The
// handler runs on a thread of its own while the main thread goes on. A
// critical section may be entered again by the thread that holds it.
CRITICAL_SECTION& interrupt_lock() {
    static CRITICAL_SECTION lock;
    // Initialised once, in place: a critical section is never copied.
    static const bool initialised = (InitializeCriticalSection(&lock), true);
    static_cast<void>(initialised);
    return lock;
}
constexpr int cleanup_entries = 8;
std::wstring cleanup_list[cleanup_entries];

// Every event alike: Ctrl-C, Ctrl-Break, and the console window closed
// (CTRL_CLOSE_EVENT), after which Windows ends the process some five
// seconds later whatever the handler does. A step that holds interruptions
// is finished first (an overwrite in place, if it can be in that time;
// else its whole conversion is already named and kept past the kill).
// Logoff and shutdown events reach services only; a console process is
// ended outright, which the named conversion covers too.
BOOL WINAPI remove_on_interrupt(DWORD /*event*/) {
    EnterCriticalSection(&interrupt_lock());
    for (const std::wstring& path : cleanup_list)
        if (!path.empty()) DeleteFileW(path.c_str());
    // The lock is never left: nothing more changes before the default
    // handler, which the FALSE calls, ends the process.
    return FALSE;
}

}  // namespace

error_number open_directory(const std::string& path, directory& dir) {
    dir.path = path;
    dir.can_sync = false;
    const DWORD attributes = GetFileAttributesW(to_call_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

error_number locate_file(native_handle file, const std::string& name, directory& dir,
                         std::string& base) {
    std::string path = final_path_of(file);
    if (path.empty()) path = name;
    auto [dir_path, last] = split_path(path);
    base = last;
    // A final path may come without the trailing dots and spaces of a name
    // that has them (wine gives "a.txt" for "a.txt."): the name the file
    // was opened by keeps its spelling.
    if (const std::string own = split_path(name).second; loses_trailing_characters(own)) base = own;
    return open_directory(dir_path, dir);
}

std::string path_in(const directory& dir, const std::string& name) {
    if (dir.path == ".") return name;
    const bool ends_in_separator =
        !dir.path.empty() && (dir.path.back() == '\\' || dir.path.back() == '/');
    return dir.path + (ends_in_separator ? "" : "\\") + name;
}

error_number identify_in(const directory& dir, const std::string& name, file_identity& identity) {
    owned_handle file(from_native(open_existing(
        path_in(dir, name), 0, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.is_open()) return last_error();
    return identify_file(file.get(), identity);
}

error_number open_for_writing_in(const directory& dir, const std::string& name,
                                 owned_handle& file) {
    // A read-only file is not to be replaced: said before an open that
    // may succeed where the system does not check it (wine, for root).
    if (has_attribute(path_in(dir, name), FILE_ATTRIBUTE_READONLY)) return error_is_read_only;
    file = owned_handle(from_native(open_existing(path_in(dir, name), GENERIC_WRITE)));
    return file.is_open() ? 0 : explain_refusal(path_in(dir, name), last_error());
}

// NTFS keeps its directories in its journal: there is nothing to sync.
error_number sync_directory(const directory& /*dir*/, native_handle /*file_in_it*/) { return 0; }

const error_number error_name_taken = ERROR_FILE_EXISTS;

// Twelve hexadecimal digits, the attempt mixed in: two tries within one
// tick of the counter differ.
std::string unique_name_part(int attempt) {
    static const char digits[] = "0123456789abcdef";
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    std::uint64_t mix = static_cast<std::uint64_t>(ticks.QuadPart) * 0x9E3779B97F4A7C15ULL ^
                        GetCurrentProcessId() ^ static_cast<std::uint64_t>(attempt) << 48;
    std::string part;
    for (int k = 0; k < 12; ++k, mix >>= 4) part += digits[mix & 15];
    return part;
}

// Every file has a name from the start here.
error_number create_unnamed_file(const directory& /*dir*/, new_file_access /*access*/,
                                 owned_handle& /*file*/) {
    return error_not_supported;
}

// A new file takes its access rights from its folder whichever way it is
// made; give_new_file_mode unhides it.
error_number create_file_exclusively(const directory& dir, const std::string& name,
                                     new_file_access /*access*/, owned_handle& file) {
    // Whole before it is made absolute, which drops a name's last dot.
    const std::wstring path = to_call_path(path_in(dir, name));
    // Deletable while open, so that an interruption can remove it; hidden
    // while it is temporary (its dot hides nothing here).
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    file = owned_handle(from_native(handle));
    // It goes with its handle, even when the process is killed, until it is
    // named for good. A system that cannot mark it still has the
    // interruption's clean-up.
    static_cast<void>(set_delete_on_close(file.get(), true));
    return 0;
}

error_number link_open_file(const directory& /*dir*/, native_handle /*file*/,
                            const std::string& /*name*/) {
    return error_not_supported;
}

error_number link_entry(const directory& from, const std::string& name, const directory& to,
                        const std::string& link) {
    if (CreateHardLinkW(to_call_path(path_in(to, link)).c_str(),
                        to_call_path(path_in(from, name)).c_str(), nullptr))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? error_name_taken : static_cast<error_number>(error);
}

// FAT and other file systems without links, or another volume.
bool means_no_second_name(error_number error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SAME_DEVICE || error == ERROR_TOO_MANY_LINKS;
}

// Without MOVEFILE_REPLACE_EXISTING a name that is taken is refused.
error_number rename_entry(const directory& dir, const std::string& from, const std::string& to,
                          bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(to_call_path(path_in(dir, from)).c_str(),
                       to_call_path(path_in(dir, to)).c_str(), flags)
               ? 0
               : last_error();
}

// ReplaceFileW keeps the file's attributes and access rights, and needs
// the new file closed.
error_number replace_entry(const directory& dir, const std::string& from, const std::string& to) {
    const std::wstring wide_from = to_call_path(path_in(dir, from));
    const std::wstring wide_to = to_call_path(path_in(dir, to));
    if (ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr))
        return 0;
    const error_number error = last_error();
    // Both codes mean that the file no longer stands under its name, and
    // the new one is still under its temporary name: it takes the file's
    // place, or stays where it is as the only copy.
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        return error;  // nothing changed
    if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return error_target_gone;
    return 0;
}

error_number remove_entry(const directory& dir, const std::string& name) {
    if (DeleteFileW(to_call_path(path_in(dir, name)).c_str()) ||
        GetLastError() == ERROR_FILE_NOT_FOUND)
        return 0;
    return last_error();
}

bool renames_open_files() { return false; }

// A temporary file goes with its handle until this clears the mark.
error_number keep_past_close(native_handle file) { return set_delete_on_close(file, false); }

int add_cleanup(const directory& dir, const std::string& name) {
    const std::wstring path = to_call_path(path_in(dir, name));
    EnterCriticalSection(&interrupt_lock());
    int at = 0;
    while (at < cleanup_entries && !cleanup_list[at].empty()) ++at;
    if (at < cleanup_entries) cleanup_list[at] = path;
    LeaveCriticalSection(&interrupt_lock());
    return at < cleanup_entries ? at : -1;
}

void drop_cleanup(int& entry) {
    if (entry >= 0) {
        EnterCriticalSection(&interrupt_lock());
        cleanup_list[entry].clear();
        LeaveCriticalSection(&interrupt_lock());
    }
    entry = -1;
}

error_number check_renamable_over(const directory& dir, const std::string& name) {
    // Windows refuses to rename over either (wine does not): said as what
    // the name is, before anything moves.
    const std::string target = path_in(dir, name);
    if (has_attribute(target, FILE_ATTRIBUTE_DIRECTORY)) return error_is_folder;
    if (has_attribute(target, FILE_ATTRIBUTE_READONLY)) return error_is_read_only;
    // A file another program holds open without FILE_SHARE_DELETE (the C
    // library's fopen does so) can be neither replaced nor removed, and
    // neither can a second name made for it meanwhile: found before one
    // is made. Opened with the sharing the replacement itself needs.
    HANDLE probe = CreateFileW(to_call_path(target).c_str(), DELETE, share_all, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? 0
                   : static_cast<error_number>(error);
    }
    CloseHandle(probe);
    return 0;
}

// ---- Attributes ------------------------------------------------------------

namespace {

// The bits a replaced file keeps; the archive bit is always set, so that
// backup programs see the change.
constexpr DWORD kept_attribute_bits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

error_number read_attributes(native_handle file, DWORD& attributes) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(to_native(file), FileBasicInfo, &info, sizeof info))
        return last_error();
    attributes = info.FileAttributes;
    return 0;
}

error_number set_attributes(native_handle file, DWORD attributes) {
    FILE_BASIC_INFO info{};  // times of 0 are left as they are
    info.FileAttributes = attributes;
    return SetFileInformationByHandle(to_native(file), FileBasicInfo, &info, sizeof info)
               ? 0
               : last_error();
}

}  // namespace

// ReplaceFile keeps the file's access rights; its attributes are given to
// the new file before (copy_owner_and_mode).
bool rename_would_lose_attributes(native_handle /*target*/) { return false; }

// Access rights go with ReplaceFile; the hidden, system and
// not-content-indexed bits do not, and a temporary file is hidden: the new
// file gets exactly the target's.
error_number copy_owner_and_mode(native_handle file, native_handle target) {
    DWORD attributes = 0;
    if (error_number error = read_attributes(target, attributes); error != 0) return error;
    return set_attributes(file, (attributes & kept_attribute_bits) | FILE_ATTRIBUTE_ARCHIVE);
}

// Owner and access rights go with ReplaceFile; Windows has no inode flags.
bool give_owner_early(native_handle /*file*/, native_handle /*target*/) { return true; }
bool give_inode_flags(native_handle /*file*/, native_handle /*target*/) { return true; }

// A backup copy is a new file of the user's, with the original's attributes.
error_number give_backup_owner_and_mode(native_handle copy, native_handle original) {
    return copy_owner_and_mode(copy, original);
}

// A new file takes its access rights from its folder, as any other does,
// and is no longer hidden as a temporary file is.
error_number give_new_file_mode(native_handle file) {
    return set_attributes(file, FILE_ATTRIBUTE_ARCHIVE);
}

// An overwrite takes no attribute from a file on Windows.
error_number read_kept_attributes(native_handle /*file*/, kept_attributes& kept,
                                  std::string& refusal) {
    kept = {};
    refusal.clear();
    return 0;
}

error_number restore_kept_attributes(native_handle /*file*/, const kept_attributes& /*kept*/) {
    return 0;
}

// ---- Space -----------------------------------------------------------------

// NTFS keeps what it was given; ReFS's copy-on-write is not told apart.
storage_kind inspect_storage(native_handle /*handle*/) { return storage_kind::lasting; }

// The free space of NTFS counts what was written at once.
error_number commit_file_system(native_handle /*handle*/) { return 0; }

error_number reserve_space(native_handle handle, std::uint64_t size) {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(to_native(handle), FileAllocationInfo, &allocation,
                                   sizeof allocation))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER ||
                   error == ERROR_NOT_SUPPORTED
               ? error_not_supported
               : static_cast<error_number>(error);
}

error_number check_free_space(native_handle handle, std::uint64_t growth) {
    std::string path = final_path_of(handle);
    std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) return ERROR_PATH_NOT_FOUND;
    ULARGE_INTEGER free_bytes{};
    if (!GetDiskFreeSpaceExW(to_call_path(path.substr(0, separator + 1)).c_str(), &free_bytes,
                             nullptr, nullptr))
        return last_error();
    return free_bytes.QuadPart >= growth ? 0 : ERROR_DISK_FULL;
}

std::uint64_t file_size_limit() { return UINT64_MAX; }

// ---- Interruptions ---------------------------------------------------------

void install_interrupt_cleanup() {
    static_cast<void>(interrupt_lock());
    SetConsoleCtrlHandler(remove_on_interrupt, TRUE);
}

held_interruptions::held_interruptions() { EnterCriticalSection(&interrupt_lock()); }

held_interruptions::~held_interruptions() { LeaveCriticalSection(&interrupt_lock()); }

// The console control handler runs on a thread of its own.
void accept_interruptions_on_this_thread() {}

// FlushFileBuffers at the commit writes the file out; there is no call to
// start that early without waiting.
void start_writeback(native_handle, std::uint64_t, std::uint64_t) {}
