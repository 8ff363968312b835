// platform: the raw calls on files, the console and the process that the
// rest of the tool is built on. platform_posix.cpp and platform_win32.cpp
// implement them; CMake builds the one that fits. Nothing outside those two
// files includes a system header of one platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A file descriptor on POSIX, a HANDLE on Windows.
using native_handle = std::intptr_t;
inline constexpr native_handle no_handle = -1;

// What went wrong, as the platform numbers it (errno, or GetLastError on
// Windows); 0 when nothing did.
using error_number = int;

// The platform's own words for an error, without a line end.
std::string describe_error(error_number error);

// An open file that is always closed: by close(), which reports what went
// wrong, or else by the destructor, which is only a safety net and cannot.
class owned_handle {
public:
    owned_handle() = default;
    explicit owned_handle(native_handle handle) : handle_(handle) {}
    owned_handle(owned_handle&& other) noexcept : handle_(other.release()) {}
    owned_handle& operator=(owned_handle&& other) noexcept;
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    ~owned_handle();

    [[nodiscard]] native_handle get() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != no_handle; }
    // Closes the file; 0, or what went wrong (a write the system held back
    // may fail only here).
    error_number close();
    native_handle release() {
        native_handle handle = handle_;
        handle_ = no_handle;
        return handle;
    }

private:
    native_handle handle_ = no_handle;
};

inline owned_handle& owned_handle::operator=(owned_handle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        handle_ = other.release();
    }
    return *this;
}

inline owned_handle::~owned_handle() { static_cast<void>(close()); }

// ---- Names -----------------------------------------------------------------

// The program's arguments after its own name, as the rest of the tool takes
// names: UTF-8 on Windows, whatever the command line held; the bytes of
// argv elsewhere.
std::vector<std::string> program_arguments(int argc, char** argv);
// A name read from `input` as the tool's calls take names. On Windows a
// console gives UTF-8 already, and a pipe or a file gives bytes in the ANSI
// code page; elsewhere the bytes are the name.
std::string name_from_input(native_handle input, const std::string& bytes);
// A name as it is written to `output`: on Windows in the ANSI code page to
// a pipe or a file where that code page holds it, else unchanged.
std::string name_for_output(native_handle output, const std::string& name);
// Whether a name at the prompt may come in double quotes, as a file dropped
// onto a Windows console does. No Windows file name holds a '"'.
bool names_may_be_quoted();

// ---- Reading and writing ---------------------------------------------------

// Reads up to `size` bytes; `got` is 0 at the end of the input.
error_number read_block(native_handle handle, char* data, std::size_t size, std::size_t& got);
// Writes every byte, however many calls that takes, or fails.
error_number write_all(native_handle handle, const char* data, std::size_t size);
error_number seek_to_start(native_handle handle);
// Cuts (or extends) the file to `size` bytes; the next write goes there.
error_number truncate_file(native_handle handle, std::uint64_t size);
// Hands the file's content to the disk.
error_number sync_file(native_handle handle);
// Starts writing `size` bytes of the file from `offset` to the disk without
// waiting for them, so that a later sync finds less left to do. A hint:
// where the platform has no such call, or it fails, nothing happens.
void start_writeback(native_handle handle, std::uint64_t offset, std::uint64_t size);

// Makes sure standard input, output and error are open (on a null device
// where they were closed, opened so that using them fails) before any file
// is opened: a code file must never take their place and receive the
// dialogue.
void secure_standard_handles();
native_handle standard_input_handle();
native_handle standard_output_handle();
native_handle standard_error_handle();

// Opens an existing regular file for reading: not a directory, a device or
// a pipe.
error_number open_regular_file(const std::string& name, owned_handle& file);

// ---- What a file is --------------------------------------------------------

struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;  // inode, or the file index on Windows
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the platform's finest unit
    std::uint64_t links = 0;
};

// The same file: one device, one inode or file index, whatever its names.
inline bool is_same_file(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.index == b.index;
}

error_number identify_file(native_handle handle, file_identity& identity);
// The file a name leads to now, symbolic links followed.
error_number identify_path(const std::string& path, file_identity& identity);

// Takes the run's lock on a file open for reading, without waiting. Others
// may still read it; another run's lock is refused.
enum class lock_result { locked, held_by_another, not_supported };
lock_result lock_file(native_handle handle);

// ---- Replacing a file ------------------------------------------------------

// The separators of a path, and the temporary directory (never empty).
std::string_view path_separators();
std::string temporary_directory();

// The path the open file lives under, symbolic links resolved; empty when
// the platform cannot tell.
std::string final_path_of(native_handle handle, const std::string& name);
// Opens a file for writing only where the user may write it.
error_number open_for_writing(const std::string& path, owned_handle& file);
// A new file with a unique name from `prefix`, created exclusively and
// readable by its owner only. `path` receives its name.
error_number create_temp_file(const std::string& prefix, std::string& path, owned_handle& file);
error_number remove_file(const std::string& path);
// A file from create_temp_file goes when its handle is closed, on Windows
// even when the process is killed; after this call it stays.
error_number keep_when_closed(native_handle file);

// What a rename of a new file over `target` would lose: extended attributes
// (access control lists), or an owner the process cannot give a new file.
bool rename_would_lose_attributes(native_handle target);
// Gives `file` the owner, group and permission bits of `target`; the owner
// first, since a change of owner clears set-id bits.
error_number copy_owner_and_mode(native_handle file, native_handle target);
// Puts the new file `from`, open as `from_file`, in place of `to` in one
// step, keeping `to`'s attributes where the platform's replacement does
// so. Where the platform can only rename a closed file, `from_file` is
// closed first (its error reported); elsewhere it stays open, and with it
// the run's lock on the new file. error_target_gone: `to` is gone and
// `from`, still under its own name, could not take its place; `from` is
// then the only copy.
error_number replace_by_rename(owned_handle& from_file, const std::string& from,
                               const std::string& to);
error_number sync_directory_of(const std::string& path);
// Puts the new file `from` (open as `from_file`, closed first as above)
// under the name `to`, where no file may stand yet: a file that appeared
// there meanwhile is never replaced.
error_number publish_new_file(owned_handle& from_file, const std::string& from,
                              const std::string& to);
// Gives a new file the permission bits a file created by the user gets
// (0666 less the umask), instead of a temporary file's owner-only ones.
error_number give_new_file_mode(native_handle file);
// A second name for an existing file. error_not_supported where the
// platform or file system has none.
error_number make_hard_link(const std::string& existing, const std::string& link_path);

// Reserves the space for `size` bytes of `handle` without changing its size
// or content. error_not_supported where the file system cannot.
error_number reserve_space(native_handle handle, std::uint64_t size);
// Whether the free space of the file's file system covers `growth` bytes.
error_number check_free_space(native_handle handle, std::uint64_t growth);
// The largest file the process may write (its file size limit).
std::uint64_t file_size_limit();

extern const error_number error_not_supported;
extern const error_number error_no_space;
extern const error_number error_file_too_large;
extern const error_number error_target_gone;

// ---- Interruptions ---------------------------------------------------------

// From now on an interruption (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT;
// Ctrl-C and closing the console on Windows) first removes the file named
// by set_cleanup_path, then ends the process as it would have ended.
void install_interrupt_cleanup();
void set_cleanup_path(const std::string& path);
void clear_cleanup_path();
// Holds interruptions back, and lets them through again: for the steps that
// must not be cut in two.
void hold_interrupts();
void release_interrupts();
// Whether this thread holds them now: a step that holds them for a while
// leaves them held if its caller held them already.
bool interrupts_held();
