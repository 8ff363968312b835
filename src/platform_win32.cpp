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
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "platform_calls.h"

const error_number error_not_supported = ERROR_NOT_SUPPORTED;
const error_number error_file_too_large = ERROR_FILE_TOO_LARGE;
// The tool's own reasons that are the system's codes here.
static_assert(error_target_gone == ERROR_UNABLE_TO_MOVE_REPLACEMENT);
static_assert(error_not_regular == ERROR_BAD_DEVICE);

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

// `name` made full as the system reads names: relative to the current
// folder, or to a drive's own ("R:codes.txt"). Empty where it cannot be.
std::wstring to_full_path(const std::wstring& name) {
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return {};
    full.resize(size);
    return full;
}

std::wstring to_call_path(const std::string& name);

// A name whose last component Win32 would cut: its folder made absolute,
// and the component added as it is spelled, which \\?\ keeps.
std::wstring to_exact_call_path(const std::string& name) {
    const auto [folder, last] = split_native_path(name);
    std::wstring path = to_call_path(folder);
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path + to_utf16(last);
}

// The form every call gets a path in: absolute, with the \\?\ prefix that
// lifts the old 260-character limit. A device (NUL, CON) stays a device
// path, so that it is seen for what it is.
std::wstring to_call_path(const std::string& name) {
    std::wstring wide = to_utf16(name);
    if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    if (ends_in_dropped_character(split_path(name, path_style::windows).second,
                                  path_style::windows))
        return to_exact_call_path(name);
    const std::wstring full = to_full_path(wide);
    if (full.empty()) return wide;
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path from the system as the user writes it: without the \\?\ prefix,
// which to_call_path puts back.
std::string from_call_path(std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\"))
        path.replace(0, 8, L"\\\\");
    else if (path.starts_with(L"\\\\?\\"))
        path.erase(0, 4);
    return to_utf8(path);
}

// Whether `c` separates the components of a Windows path.
bool is_separator(char c) {
    return path_separators(path_style::windows).find(c) != std::string_view::npos;
}

HANDLE open_existing(const std::string& name, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(to_call_path(name).c_str(), access, share_all, nullptr, OPEN_EXISTING, flags,
                       nullptr);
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

bool is_console(native_handle handle) {
    DWORD mode = 0;
    return GetFileType(to_native(handle)) == FILE_TYPE_CHAR &&
           GetConsoleMode(to_native(handle), &mode);
}

std::string describe_error(error_number error) {
    const std::string_view own = own_words_for(error, native_error_numbering);
    if (!own.empty()) return std::string(own);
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

std::pair<std::string, std::string> split_native_path(const std::string& name) {
    if (!is_drive_relative(name, path_style::windows)) return split_path(name, path_style::windows);
    // The drive's current folder is the system's to know; the rest keeps
    // its spelling (GetFullPathNameW would drop a last dot).
    std::string folder = to_utf8(to_full_path(to_utf16(name.substr(0, 2))));
    if (folder.empty()) return split_path(name, path_style::windows);
    if (!is_separator(folder.back())) folder += path_separators(path_style::windows)[0];
    return split_path(folder + name.substr(2), path_style::windows);
}

std::string utf8_from_ansi(std::string_view bytes) { return to_utf8(to_utf16(bytes, CP_ACP)); }

bool ansi_from_utf8(std::string_view text, std::string& ansi) {
    return to_ansi(to_utf16(text), ansi);
}

error_number native::close_file(native_handle handle) {
    return CloseHandle(to_native(handle)) ? 0 : last_error();
}

error_number native::read_block(native_handle handle, char* data, std::size_t size,
                                std::size_t& got) {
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

error_number native::write_some(native_handle handle, const char* data, std::size_t size,
                                std::size_t& written) {
    written = 0;
    if (is_console(handle)) {
        // The console takes the characters all at once: the bytes of one
        // may not be split between calls.
        const error_number error = write_console(handle, data, size);
        if (error == 0) written = size;
        return error;
    }
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min(size, largest_transfer));
    if (!WriteFile(to_native(handle), data, chunk, &wrote, nullptr)) return last_error();
    if (wrote == 0) return ERROR_WRITE_FAULT;
    written = wrote;
    return 0;
}

error_number native::seek_to_start(native_handle handle) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(to_native(handle), start, nullptr, FILE_BEGIN) ? 0 : last_error();
}

error_number native::truncate_file(native_handle handle, std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(to_native(handle), at, nullptr, FILE_BEGIN)) return last_error();
    return SetEndOfFile(to_native(handle)) ? 0 : last_error();
}

error_number native::sync_file(native_handle handle) {
    return FlushFileBuffers(to_native(handle)) ? 0 : last_error();
}

// A closed standard handle is null on Windows, never a file of the run.
void native::secure_standard_handles() {}

native_handle native::standard_input_handle() {
    return from_native(GetStdHandle(STD_INPUT_HANDLE));
}
native_handle native::standard_output_handle() {
    return from_native(GetStdHandle(STD_OUTPUT_HANDLE));
}
native_handle native::standard_error_handle() {
    return from_native(GetStdHandle(STD_ERROR_HANDLE));
}

// WriteFile has handed every byte over by the time it returns.
error_number native::close_standard_handle(native_handle /*handle*/) { return 0; }

namespace {

// A folder or a read-only file at `name`, said as what it is (Windows says
// only "Access is denied" for either, or "File already exists" for a rename
// over a read-only one): error_is_folder, error_is_read_only, or 0.
error_number refuse_as_what_it_is(const std::string& name) {
    const DWORD attributes = GetFileAttributesW(to_call_path(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return error_is_folder;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return error_is_read_only;
    return 0;
}

// A refusal to open `name`, said as what the name is where it is either.
error_number explain_refusal(const std::string& name, error_number error) {
    if (error != ERROR_ACCESS_DENIED) return error;
    const error_number what = refuse_as_what_it_is(name);
    return what != 0 ? what : error;
}

}  // namespace

error_number native::open_regular_file(const std::string& name, owned_handle& file) {
    if (name.find('\0') != std::string::npos || is_unmatched_pattern(name, path_style::windows))
        return ERROR_FILE_NOT_FOUND;
    owned_handle opened(from_native(open_existing(name, GENERIC_READ)));
    if (!opened.is_open()) return explain_refusal(name, last_error());
    // Disk files only: not a console, a pipe or a device such as NUL or CON.
    if (GetFileType(to_native(opened.get())) != FILE_TYPE_DISK) return error_not_regular;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(to_native(opened.get()), &info)) return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return error_is_folder;
    file = std::move(opened);
    return 0;
}

error_number native::identify_file(native_handle handle, file_identity& identity) {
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

error_number native::identify_path(const std::string& path, file_identity& identity) {
    owned_handle file(from_native(open_existing(path, 0, FILE_FLAG_BACKUP_SEMANTICS)));
    if (!file.is_open()) return last_error();
    return identify_file(file.get(), identity);
}

output_kind native::classify_output(const std::string& name) {
    if (names_null_device(name, path_style::windows)) return output_kind::null_device;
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
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(to_native(file.get()), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return output_kind::directory;
    return GetFileType(to_native(file.get())) == FILE_TYPE_DISK ? output_kind::regular
                                                                : output_kind::not_regular;
}

namespace {

// The byte the run locks, far past any end: the content stays readable and
// writable through the run's own handles, and another run's lock is refused.
OVERLAPPED far_byte() {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    return at;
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

lock_outcome native::try_lock(native_handle handle, lock_kind kind) {
    const DWORD flags = kind == lock_kind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    OVERLAPPED at = far_byte();
    if (LockFileEx(to_native(handle), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return lock_outcome::taken;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return lock_outcome::not_supported;
    return is_locked_by_other_program(handle) ? lock_outcome::held_by_other_program
                                              : lock_outcome::held_by_run;
}

void native::release_lock(native_handle handle) {
    OVERLAPPED at = far_byte();
    UnlockFileEx(to_native(handle), 0, 1, 0, &at);
}

// ---- Pattern matches and the console -----------------------------------------

namespace {

// Letters in one case, as the system's uppercase table has them.
std::wstring to_upper_case(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

bool is_before_by_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

}  // namespace

std::vector<std::string> find_pattern_matches(const std::string& argument,
                                              const std::string& pattern) {
    const std::wstring upper_pattern = to_upper_case(to_utf16(pattern));
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(to_call_path(argument).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    constexpr DWORD skipped =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    do {
        if ((found.dwFileAttributes & skipped) == 0 &&
            matches_file_pattern<wchar_t>(to_upper_case(found.cFileName), upper_pattern))
            names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end(), is_before_by_name);
    std::vector<std::string> files;
    for (const std::wstring& name : names) files.push_back(to_utf8(name));
    return files;
}

console_facts inspect_console() {
    DWORD processes[4];
    console_facts facts;
    facts.process_count = GetConsoleProcessList(processes, 4);
    facts.input_is_console = is_console(native::standard_input_handle());
    facts.output_is_console = is_console(native::standard_output_handle());
    return facts;
}

std::string native::temporary_directory() {
    DWORD size = GetTempPathW(0, nullptr);
    std::wstring dir(size + 1, L'\0');
    size = size > 0 ? GetTempPathW(static_cast<DWORD>(dir.size()), dir.data()) : 0;
    if (size == 0 || size >= dir.size()) return ".";
    dir.resize(size);
    std::string path = to_utf8(dir);
    if (path.size() > 1 && is_separator(path.back())) path.pop_back();
    return path;
}

// %TEMP% is on a disk: no other place is needed.
std::string native::lasting_temporary_directory() { return {}; }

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

error_number native::open_directory(const std::string& path, directory& dir) {
    dir.path = path;
    dir.can_sync = false;
    const DWORD attributes = GetFileAttributesW(to_call_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

error_number native::locate_file(native_handle file, const std::string& name, directory& dir,
                                 std::string& base) {
    const std::string path = final_path_of(file);
    auto [dir_path, last] =
        path.empty() ? split_native_path(name) : split_path(path, path_style::windows);
    base = last;
    // A final path may come without the trailing dots and spaces of a name
    // that has them (wine gives "a.txt" for "a.txt."): the name the file
    // was opened by keeps its spelling.
    if (const std::string own = split_path(name, path_style::windows).second;
        loses_trailing_characters(own, path_style::windows))
        base = own;
    return open_directory(dir_path, dir);
}

std::string path_in(const directory& dir, const std::string& name) {
    if (dir.path == ".") return name;
    if (!dir.path.empty() && is_separator(dir.path.back())) return dir.path + name;
    return dir.path + path_separators(path_style::windows)[0] + name;
}

error_number native::identify_in(const directory& dir, const std::string& name,
                                 file_identity& identity) {
    owned_handle file(from_native(open_existing(
        path_in(dir, name), 0, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.is_open()) return last_error();
    return identify_file(file.get(), identity);
}

error_number native::open_for_writing_in(const directory& dir, const std::string& name,
                                         owned_handle& file) {
    // A read-only file (or a folder) is not to be replaced: said before an
    // open that may succeed where the system does not check it (wine, for
    // root).
    if (error_number what = refuse_as_what_it_is(path_in(dir, name)); what != 0) return what;
    file = owned_handle(from_native(open_existing(path_in(dir, name), GENERIC_WRITE)));
    return file.is_open() ? 0 : explain_refusal(path_in(dir, name), last_error());
}

// NTFS keeps its directories in its journal: there is nothing to sync.
error_number native::sync_directory(const directory& /*dir*/, native_handle /*file_in_it*/) {
    return 0;
}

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

bool is_unique_name_part(std::string_view part) {
    return part.size() == 12 && std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The search also tries 8.3 short names: each long name is checked again.
std::vector<std::string> native::list_names_beginning(const directory& dir,
                                                      const std::string& start) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(to_call_path(path_in(dir, start + "*")).c_str(),
                                     FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = to_utf8(found.cFileName);
        if (name.starts_with(start)) names.push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Every file has a name from the start here.
error_number native::create_unnamed_file(const directory& /*dir*/, new_file_access /*access*/,
                                         owned_handle& /*file*/) {
    return error_not_supported;
}

// A new file takes its access rights from its folder whichever way it is
// made; give_new_file_mode unhides it.
error_number native::create_file_exclusively(const directory& dir, const std::string& name,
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

error_number native::link_open_file(const directory& /*dir*/, native_handle /*file*/,
                                    const std::string& /*name*/) {
    return error_not_supported;
}

error_number native::link_entry(const directory& from, const std::string& name, const directory& to,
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
error_number native::rename_entry(const directory& dir, const std::string& from,
                                  const std::string& to, bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(to_call_path(path_in(dir, from)).c_str(),
                       to_call_path(path_in(dir, to)).c_str(), flags)
               ? 0
               : last_error();
}

// No folder flag keeps names, and no file is mounted in place.
bool native::keeps_every_name(const directory& /*dir*/) { return false; }
bool native::is_mount_point(native_handle /*file*/) { return false; }

// A rename here refuses a taken name itself.
error_number native::rename_entry_to_free_name(const directory& dir, const std::string& from,
                                               const std::string& to) {
    return rename_entry(dir, from, to, false);
}

// ReplaceFileW keeps the file's attributes and access rights, and needs
// the new file closed.
error_number native::replace_entry(const directory& dir, const std::string& from,
                                   const std::string& to) {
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

error_number native::remove_entry(const directory& dir, const std::string& name) {
    if (DeleteFileW(to_call_path(path_in(dir, name)).c_str()) ||
        GetLastError() == ERROR_FILE_NOT_FOUND)
        return 0;
    return last_error();
}

// No call swaps two names in one step here.
bool exchanges_entries() { return false; }

error_number native::exchange_entries(const directory& /*dir*/, const std::string& /*first*/,
                                      const std::string& /*second*/) {
    return error_not_supported;
}

bool renames_open_files() { return false; }

// A temporary file goes with its handle until this clears the mark.
error_number native::keep_past_close(native_handle file) {
    return set_delete_on_close(file, false);
}

int native::add_cleanup(const directory& dir, const std::string& name) {
    const std::wstring path = to_call_path(path_in(dir, name));
    EnterCriticalSection(&interrupt_lock());
    int at = 0;
    while (at < cleanup_entries && !cleanup_list[at].empty()) ++at;
    if (at < cleanup_entries) cleanup_list[at] = path;
    LeaveCriticalSection(&interrupt_lock());
    return at < cleanup_entries ? at : -1;
}

void native::drop_cleanup(int& entry) {
    if (entry >= 0) {
        EnterCriticalSection(&interrupt_lock());
        cleanup_list[entry].clear();
        LeaveCriticalSection(&interrupt_lock());
    }
    entry = -1;
}

error_number native::check_renamable_over(const directory& dir, const std::string& name) {
    // Windows refuses to rename over either (wine does not): said as what
    // the name is, before anything moves.
    const std::string target = path_in(dir, name);
    if (error_number what = refuse_as_what_it_is(target); what != 0) return what;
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
// the new file before (copy_file_attributes).
bool native::rename_would_lose_attributes(native_handle /*target*/) { return false; }

// Access rights go with ReplaceFile; the hidden, system and
// not-content-indexed bits do not, and a temporary file is hidden: the new
// file gets exactly the target's.
error_number native::copy_file_attributes(native_handle file, native_handle target) {
    DWORD attributes = 0;
    if (error_number error = read_attributes(target, attributes); error != 0) return error;
    return set_attributes(file, (attributes & kept_attribute_bits) | FILE_ATTRIBUTE_ARCHIVE);
}

// Owner and access rights go with ReplaceFile; Windows has no inode flags.
bool native::give_owner_early(native_handle /*file*/, native_handle /*target*/) { return true; }
bool native::give_inode_flags(native_handle /*file*/, native_handle /*target*/) { return true; }

namespace {

// What `info` asks of a file's security descriptor, self-relative; empty
// where it cannot be read.
std::vector<char> read_security(native_handle file, SECURITY_INFORMATION info) {
    DWORD size = 0;
    GetKernelObjectSecurity(to_native(file), info, nullptr, 0, &size);
    std::vector<char> descriptor(size);
    if (size == 0 ||
        !GetKernelObjectSecurity(to_native(file), info, descriptor.data(), size, &size))
        return {};
    return descriptor;
}

// Whether the process may still remove (or rename) the file as its rights
// stand now: a new open asks for them anew.
bool may_remove(native_handle file) {
    HANDLE probe = ReOpenFile(to_native(file), DELETE, share_all, 0);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

// The original's own access rights on its copy instead of those the copy's
// folder gave it: its access list, where the process may then still rename
// the copy into place, and its owner and group where the process has the
// privilege to give them. Elsewhere the copy keeps what it has.
void copy_access_rights(native_handle copy, native_handle original) {
    constexpr SECURITY_INFORMATION owner_and_group =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    std::vector<char> wanted = read_security(original, owner_and_group | DACL_SECURITY_INFORMATION);
    std::vector<char> own = read_security(copy, DACL_SECURITY_INFORMATION);
    if (wanted.empty() || own.empty()) return;
    HANDLE writable = ReOpenFile(to_native(copy), WRITE_DAC | WRITE_OWNER, share_all, 0);
    if (writable == INVALID_HANDLE_VALUE)
        writable = ReOpenFile(to_native(copy), WRITE_DAC, share_all, 0);
    if (writable == INVALID_HANDLE_VALUE) return;
    static_cast<void>(SetKernelObjectSecurity(writable, owner_and_group, wanted.data()));
    if (SetKernelObjectSecurity(writable, DACL_SECURITY_INFORMATION, wanted.data()) &&
        !may_remove(copy))
        SetKernelObjectSecurity(writable, DACL_SECURITY_INFORMATION, own.data());
    CloseHandle(writable);
}

}  // namespace

// A backup copy keeps what Windows' own copies keep, the original's bits
// and its modification time ("Date modified"), and its own access rights
// where the system lets the process give them.
error_number native::give_backup_attributes(native_handle copy, native_handle original) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(to_native(original), FileBasicInfo, &info, sizeof info))
        return last_error();
    copy_access_rights(copy, original);
    FILE_BASIC_INFO kept{};  // the times of 0 are left as they are
    kept.LastWriteTime = info.LastWriteTime;
    kept.FileAttributes = (info.FileAttributes & kept_attribute_bits) | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(to_native(copy), FileBasicInfo, &kept, sizeof kept)
               ? 0
               : last_error();
}

// A new file takes its access rights from its folder, as any other does,
// and is no longer hidden as a temporary file is.
error_number native::give_new_file_mode(native_handle file) {
    return set_attributes(file, FILE_ATTRIBUTE_ARCHIVE);
}

// An overwrite takes no attribute from a file on Windows.
error_number native::read_kept_attributes(native_handle /*file*/, kept_attributes& kept) {
    kept = {};
    return 0;
}

error_number native::restore_kept_attributes(native_handle /*file*/,
                                             const kept_attributes& /*kept*/) {
    return 0;
}

// ---- Space -----------------------------------------------------------------

// NTFS keeps what it was given; ReFS's copy-on-write is not told apart.
storage_kind native::inspect_storage(native_handle /*handle*/) { return storage_kind::lasting; }

// The free space of NTFS counts what was written at once.
error_number native::commit_file_system(native_handle /*handle*/) { return 0; }

error_number native::reserve_space(native_handle handle, std::uint64_t size) {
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

error_number native::check_free_space(native_handle handle, std::uint64_t growth) {
    std::string path = final_path_of(handle);
    std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) return ERROR_PATH_NOT_FOUND;
    ULARGE_INTEGER free_bytes{};
    if (!GetDiskFreeSpaceExW(to_call_path(path.substr(0, separator + 1)).c_str(), &free_bytes,
                             nullptr, nullptr))
        return last_error();
    return free_bytes.QuadPart >= growth ? 0 : ERROR_DISK_FULL;
}

std::uint64_t native::file_size_limit() { return UINT64_MAX; }

// ---- Interruptions ---------------------------------------------------------

void native::install_interrupt_cleanup() {
    static_cast<void>(interrupt_lock());
    SetConsoleCtrlHandler(remove_on_interrupt, TRUE);
}

void native::hold_interruptions(interruption_mask& /*saved*/) {
    EnterCriticalSection(&interrupt_lock());
}

void native::let_interruptions_through(const interruption_mask& /*saved*/) {
    LeaveCriticalSection(&interrupt_lock());
}

// The console control handler runs on a thread of its own.
void native::accept_interruptions_on_this_thread() {}

// FlushFileBuffers at the commit writes the file out; there is no call to
// start that early without waiting.
void native::start_writeback(native_handle, std::uint64_t, std::uint64_t) {}
