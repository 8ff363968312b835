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

const error_number error_not_supported = ERROR_NOT_SUPPORTED;
const error_number error_no_space = ERROR_DISK_FULL;
const error_number error_file_too_large = ERROR_FILE_TOO_LARGE;
const error_number error_target_gone = ERROR_UNABLE_TO_MOVE_REPLACEMENT;

namespace {

// ReadFile and WriteFile take at most this many bytes a call.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;
// A UTF-16 unit from the console becomes at most three bytes of UTF-8 (a
// surrogate pair, two units, becomes four).
constexpr std::size_t utf8_bytes_per_unit = 3;
// Digits of the random part of a temporary file's name, and how often a
// name that is taken is tried again.
constexpr int temp_name_digits = 12;
constexpr int temp_name_attempts = 100;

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

// The form every call gets a path in: absolute, with the \\?\ prefix that
// lifts the old 260-character limit. A device (NUL, CON) stays a device
// path, so that it is seen for what it is.
std::wstring to_call_path(const std::string& name) {
    std::wstring wide = to_utf16(name);
    if (wide.empty() || starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) return wide;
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

error_number write_all(native_handle handle, const char* data, std::size_t size) {
    if (is_console(handle)) return write_console(handle, data, size);
    while (size > 0) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min(size, largest_transfer));
        if (!WriteFile(to_native(handle), data, chunk, &wrote, nullptr)) return last_error();
        if (wrote == 0) return ERROR_WRITE_FAULT;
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

error_number open_regular_file(const std::string& name, owned_handle& file) {
    if (name.find('\0') != std::string::npos) return ERROR_FILE_NOT_FOUND;
    owned_handle opened(from_native(open_existing(name, GENERIC_READ)));
    if (!opened.is_open()) return last_error();
    // Disk files only: not a console, a pipe or a device such as NUL or CON.
    if (GetFileType(to_native(opened.get())) != FILE_TYPE_DISK) return ERROR_BAD_DEVICE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(to_native(opened.get()), &info)) return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_DIRECTORY;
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

lock_result lock_file(native_handle handle) {
    // One byte far past any end: the content stays readable and writable
    // through the run's own handles, and another run's lock is refused.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(to_native(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at))
        return lock_result::locked;
    return GetLastError() == ERROR_LOCK_VIOLATION ? lock_result::held_by_another
                                                  : lock_result::not_supported;
}

std::string_view path_separators() { return "\\/"; }

std::string temporary_directory() {
    DWORD size = GetTempPathW(0, nullptr);
    std::wstring dir(size + 1, L'\0');
    size = size > 0 ? GetTempPathW(static_cast<DWORD>(dir.size()), dir.data()) : 0;
    if (size == 0 || size >= dir.size()) return ".";
    dir.resize(size);
    if (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return to_utf8(dir);
}

std::string final_path_of(native_handle handle, const std::string& name) {
    DWORD size = GetFinalPathNameByHandleW(to_native(handle), nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) return name;
    std::wstring path(size, L'\0');
    size = GetFinalPathNameByHandleW(to_native(handle), path.data(),
                                     static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (size == 0 || size >= path.size()) return name;
    path.resize(size);
    return from_call_path(path);
}

error_number open_for_writing(const std::string& path, owned_handle& file) {
    // Fails for a read-only file: it is not to be replaced.
    file = owned_handle(from_native(open_existing(path, GENERIC_WRITE)));
    return file.is_open() ? 0 : last_error();
}

error_number create_temp_file(const std::string& prefix, std::string& path, owned_handle& file) {
    static const char digits[] = "0123456789abcdef";
    LARGE_INTEGER ticks{};
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        QueryPerformanceCounter(&ticks);
        std::uint64_t mix = static_cast<std::uint64_t>(ticks.QuadPart) * 0x9E3779B97F4A7C15ULL ^
                            GetCurrentProcessId() ^ static_cast<std::uint64_t>(attempt) << 48;
        std::string name = prefix;
        for (int k = 0; k < temp_name_digits; ++k, mix >>= 4) name += digits[mix & 15];
        // Whole before it is made absolute, which drops a name's last dot.
        std::wstring candidate = to_call_path(name);
        // Deletable while open, so that an interruption can remove it.
        HANDLE handle =
            CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            path = from_call_path(candidate);
            file = owned_handle(from_native(handle));
            // It goes with its handle, even when the process is killed,
            // until the commit keeps it. A system that cannot mark it still
            // has the interruption's clean-up.
            static_cast<void>(set_delete_on_close(file.get(), true));
            return 0;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return last_error();
    }
    return ERROR_FILE_EXISTS;
}

error_number remove_file(const std::string& path) {
    return DeleteFileW(to_call_path(path).c_str()) ? 0 : last_error();
}

error_number keep_when_closed(native_handle file) { return set_delete_on_close(file, false); }

// ReplaceFile keeps the file's attributes and access rights.
bool rename_would_lose_attributes(native_handle /*target*/) { return false; }

error_number copy_owner_and_mode(native_handle /*file*/, native_handle /*target*/) { return 0; }

error_number replace_by_rename(owned_handle& from_file, const std::string& from,
                               const std::string& to) {
    // ReplaceFileW needs the new file closed.
    if (error_number error = from_file.close(); error != 0) return error;
    std::wstring wide_from = to_call_path(from);
    std::wstring wide_to = to_call_path(to);
    if (ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr))
        return 0;
    error_number error = last_error();
    // Both codes mean that the file no longer stands under its name, and
    // the new one is still under its temporary name: it takes the file's
    // place, or stays where it is as the only copy.
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        return error;  // nothing changed
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return error_target_gone;
}

// NTFS keeps its directories in its journal: there is nothing to sync.
error_number sync_directory_of(const std::string& /*path*/) { return 0; }

error_number publish_new_file(owned_handle& from_file, const std::string& from,
                              const std::string& to) {
    if (error_number error = from_file.close(); error != 0) return error;
    // Without MOVEFILE_REPLACE_EXISTING a name that is taken is refused.
    return MoveFileExW(to_call_path(from).c_str(), to_call_path(to).c_str(), MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_error();
}

// A new file takes its access rights from its folder, as any other does.
error_number give_new_file_mode(native_handle /*file*/) { return 0; }

// A backup is a copy on Windows.
error_number make_hard_link(const std::string& /*existing*/, const std::string& /*link_path*/) {
    return error_not_supported;
}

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
    std::string path = final_path_of(handle, "");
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

namespace {

// What the console control handler must reach: the temporary file to
// remove, and the lock it shares with the steps that must not be cut in
// two. The handler runs on a thread of its own while the main thread goes
// on. A critical section may be entered again by the thread that holds it:
// the cleanup path changes while the interruptions are held.
CRITICAL_SECTION& interrupt_lock() {
    static CRITICAL_SECTION lock;
    // Initialised once, in place: a critical section is never copied.
    static const bool initialised = (InitializeCriticalSection(&lock), true);
    static_cast<void>(initialised);
    return lock;
}
std::wstring* cleanup_path = nullptr;

BOOL WINAPI remove_on_interrupt(DWORD /*event*/) {
    EnterCriticalSection(&interrupt_lock());
    if (cleanup_path != nullptr) DeleteFileW(cleanup_path->c_str());
    // The lock is never left: nothing more changes before the default
    // handler, which the FALSE calls, ends the process.
    return FALSE;
}

void replace_cleanup_path(std::wstring* path) {
    EnterCriticalSection(&interrupt_lock());
    delete cleanup_path;
    cleanup_path = path;
    LeaveCriticalSection(&interrupt_lock());
}

}  // namespace

void install_interrupt_cleanup() {
    static_cast<void>(interrupt_lock());
    SetConsoleCtrlHandler(remove_on_interrupt, TRUE);
}

void set_cleanup_path(const std::string& path) {
    replace_cleanup_path(new std::wstring(to_call_path(path)));
}

void clear_cleanup_path() { replace_cleanup_path(nullptr); }

void hold_interrupts() { EnterCriticalSection(&interrupt_lock()); }

void release_interrupts() { LeaveCriticalSection(&interrupt_lock()); }

// The critical section counts its entries: holding again is always safe.
bool interrupts_held() { return false; }

// FlushFileBuffers at the commit writes the file out; there is no call to
// start that early without waiting.
void start_writeback(native_handle, std::uint64_t, std::uint64_t) {}
