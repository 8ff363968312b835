// platform_win32: the platform layer on Windows, with the Win32 calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform.h"

const error_number error_not_supported = ERROR_NOT_SUPPORTED;
const error_number error_no_space = ERROR_DISK_FULL;
const error_number error_file_too_large = ERROR_FILE_TOO_LARGE;

namespace {

// ReadFile and WriteFile take at most this many bytes a call.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;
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

HANDLE open_existing(const std::string& name, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(name.c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

std::string describe_error(error_number error) {
    char* text = nullptr;
    DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = size > 0 ? std::string(text, size) : "error " + std::to_string(error);
    LocalFree(text);
    // The system's text ends in a line end and often a full stop.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words;
}

error_number owned_handle::close() {
    if (handle_ == no_handle) return 0;
    return CloseHandle(to_native(release())) ? 0 : last_error();
}

error_number read_block(native_handle handle, char* data, std::size_t size, std::size_t& got) {
    got = 0;
    DWORD read = 0;
    DWORD wanted = static_cast<DWORD>(std::min(size, largest_transfer));
    if (ReadFile(to_native(handle), data, wanted, &read, nullptr)) {
        got = read;
        return 0;
    }
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : last_error();  // a closed pipe is its end
}

error_number write_all(native_handle handle, const char* data, std::size_t size) {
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
    char dir[MAX_PATH + 1];
    DWORD size = GetTempPathA(sizeof dir, dir);
    if (size == 0 || size >= sizeof dir) return ".";
    std::string path(dir, size);
    if (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

std::string final_path_of(native_handle handle, const std::string& name) {
    char path[MAX_PATH * 4];
    DWORD size =
        GetFinalPathNameByHandleA(to_native(handle), path, sizeof path, FILE_NAME_NORMALIZED);
    return size > 0 && size < sizeof path ? std::string(path, size) : name;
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
        std::string candidate = prefix;
        for (int k = 0; k < temp_name_digits; ++k, mix >>= 4) candidate += digits[mix & 15];
        HANDLE handle =
            CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            path = candidate;
            file = owned_handle(from_native(handle));
            return 0;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return last_error();
    }
    return ERROR_FILE_EXISTS;
}

error_number remove_file(const std::string& path) {
    return DeleteFileA(path.c_str()) ? 0 : last_error();
}

// ReplaceFile keeps the file's attributes and access rights.
bool rename_would_lose_attributes(native_handle /*target*/) { return false; }

error_number copy_owner_and_mode(native_handle /*file*/, native_handle /*target*/) { return 0; }

error_number replace_by_rename(owned_handle& from_file, const std::string& from,
                               const std::string& to) {
    // ReplaceFile needs the new file closed.
    if (error_number error = from_file.close(); error != 0) return error;
    if (ReplaceFileA(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
        return 0;
    error_number error = last_error();
    // The file is gone and the new one still under its temporary name:
    // it goes in the file's place, or stays where it is.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return 0;
    return error;
}

// NTFS keeps its directories in its journal: there is nothing to sync.
error_number sync_directory_of(const std::string& /*path*/) { return 0; }

error_number publish_new_file(owned_handle& from_file, const std::string& from,
                              const std::string& to) {
    if (error_number error = from_file.close(); error != 0) return error;
    // Without MOVEFILE_REPLACE_EXISTING a name that is taken is refused.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : last_error();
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
    if (!GetDiskFreeSpaceExA(path.substr(0, separator + 1).c_str(), &free_bytes, nullptr, nullptr))
        return last_error();
    return free_bytes.QuadPart >= growth ? 0 : ERROR_DISK_FULL;
}

std::uint64_t file_size_limit() { return UINT64_MAX; }

// ---- Interruptions ---------------------------------------------------------

namespace {

// What the console control handler must reach: the temporary file to
// remove, and a lock it shares with the steps that must not be cut in two.
// The handler runs on a thread of its own while the main thread goes on.
SRWLOCK cleanup_lock = SRWLOCK_INIT;
std::string* cleanup_path = nullptr;

BOOL WINAPI remove_on_interrupt(DWORD /*event*/) {
    AcquireSRWLockExclusive(&cleanup_lock);
    if (cleanup_path != nullptr) DeleteFileA(cleanup_path->c_str());
    // The lock stays taken: nothing more changes before the process ends
    // by the default handler, which the FALSE calls.
    return FALSE;
}

}  // namespace

void install_interrupt_cleanup() { SetConsoleCtrlHandler(remove_on_interrupt, TRUE); }

void set_cleanup_path(const std::string& path) {
    AcquireSRWLockExclusive(&cleanup_lock);
    delete cleanup_path;
    cleanup_path = new std::string(path);
    ReleaseSRWLockExclusive(&cleanup_lock);
}

void clear_cleanup_path() {
    AcquireSRWLockExclusive(&cleanup_lock);
    delete cleanup_path;
    cleanup_path = nullptr;
    ReleaseSRWLockExclusive(&cleanup_lock);
}

// SRW locks are not recursive: set_cleanup_path and clear_cleanup_path are
// not called while the interruptions are held.
void hold_interrupts() {}
void release_interrupts() {}

// FlushFileBuffers at the commit writes the file out; there is no call to
// start that early without waiting.
void start_writeback(native_handle, std::uint64_t, std::uint64_t) {}
