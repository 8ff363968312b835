// platform: the calls on files, directories, the console and the process
// that the rest of the tool is built on. platform_posix.cpp and
// platform_win32.cpp implement them; CMake builds the one that fits.
// Outside those two files no system header of one platform is included,
// but <getopt.h> in command_line.cpp (which mingw-w64 has too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "name_rules.h"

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
    [[nodiscard]] error_number close();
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

// The rules the system's names follow (name_rules.h), chosen once.
#ifdef _WIN32
inline constexpr path_style native_path_style = path_style::windows;
#else
inline constexpr path_style native_path_style = path_style::posix;
#endif

// The program's arguments after its own name, as the rest of the tool takes
// names: UTF-8 on Windows, whatever the command line held; the bytes of
// argv elsewhere.
std::vector<std::string> program_arguments(int argc, char** argv);
// `name` split into its directory and last component (split_path), a name
// relative to a drive's own current folder ("R:codes.txt", Windows) made
// full first: its folder is that drive's current one, not the run's.
std::pair<std::string, std::string> split_native_path(const std::string& name);

// ---- The console ---------------------------------------------------------------

// How many processes share the console the process runs at (0 with none),
// and whether its standard input and output are that console.
struct console_facts {
    std::uint32_t process_count = 0;
    bool input_is_console = false;
    bool output_is_console = false;
};
console_facts inspect_console();
// Whether the console window is the process's own, opened for it by a
// double-click or by files dropped onto the program, and so closes the
// moment it exits: no other process shares it (a shell would), and both
// standard input and output are it (a scheduler or another program would
// redirect one). The run then waits for Enter before it ends.
inline bool should_wait_before_closing(std::uint32_t console_processes, bool input_is_that_console,
                                       bool output_is_that_console) {
    return console_processes == 1 && input_is_that_console && output_is_that_console;
}

// ---- Windows only --------------------------------------------------------------

// What a Windows program does itself that a POSIX system or shell does for
// it: defined where native_path_style is windows and called only in a
// branch of `if constexpr` on it, so that elsewhere nothing stands in.

// Whether `handle` is a console: typed names come as the console's own
// characters, and UTF-8 is shown as the characters it stands for.
bool is_console(native_handle handle);
// Bytes in the ANSI code page, as UTF-8.
std::string utf8_from_ansi(std::string_view bytes);
// `text` (UTF-8) in the ANSI code page, where every character has its own
// byte there (no best-fit look-alike); false where one has none.
bool ansi_from_utf8(std::string_view text, std::string& ansi);
// The long names of the regular files, neither hidden nor system, in the
// folder a FILE argument searches, that its `pattern` matches (letters in
// either case; the system's own search also tries 8.3 short names, so
// that "*.txt" would find "a.txt1"), sorted by name.
std::vector<std::string> find_pattern_matches(const std::string& argument,
                                              const std::string& pattern);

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

// What a name given as an output file stands for, decided before any file
// is read.
enum class output_kind {
    missing,        // nothing: a new file is made
    regular,        // a file to replace
    directory,      // a directory (a folder): no file to write
    null_device,    // /dev/null or NUL: the records are made and dropped
    dangling_link,  // a symbolic link to nothing: never written through
    link_loop,      // symbolic links that lead to each other, or more than are followed
    not_regular,    // a FIFO, a device or a socket
};

// An advisory lock on a file open for reading, tried without waiting:
// exclusive or shared. Others that do not lock may still read and write the
// file. What a lock held elsewhere means for the run is file_replacement's.
enum class lock_kind { exclusive, shared };
enum class lock_outcome {
    taken,
    held_by_run,            // a lock this tool takes (or, where the platform cannot tell, any)
    held_by_other_program,  // Windows: a byte range of another program's over the file
    not_supported,          // the file system takes no lock
};

// ---- Directories and the files made in them ---------------------------------

// A directory in which files are made, renamed and removed by name. On
// POSIX it is held open, so that it stays the directory it was whatever
// happens to its path meanwhile; on Windows it is named by its path.
struct directory {
    owned_handle handle;
    std::string path;  // as the user is shown it: "." for the current one
    bool can_sync = false;
};

// `name` in `dir`, as the user is shown it.
std::string path_in(const directory& dir, const std::string& name);

// The entries the run's temporary files are made of (temp_files.h builds
// their life on these): each call does one thing to one name.

// The error of a name that is taken (EEXIST, ERROR_FILE_EXISTS).
extern const error_number error_name_taken;
// The unique part of a new name's `attempt`th try: six letters or digits
// on POSIX, twelve hexadecimal digits on Windows.
std::string unique_name_part(int attempt);
// Who may use a file the run makes: its owner only (a temporary file), or
// whoever a file created by the user lets (0666, less what the umask or the
// directory's default access control list takes away), for a file that is
// to stand as a new one. Windows gives every new file its folder's rights.
enum class new_file_access { owner_only, as_created_by_user };
// Whether `error`, from link_entry, means that the file system makes no
// second name there (another volume, FAT, too many links already).
bool means_no_second_name(error_number error);
// Whether `part` has the form unique_name_part gives, so that a name the
// tool made can be told from one a user gave.
bool is_unique_name_part(std::string_view part);
// Whether the platform can swap two names in one step at all (Linux's
// RENAME_EXCHANGE); a file system may still refuse it.
bool exchanges_entries();
// Whether a file can be renamed while it is open (not on Windows).
bool renames_open_files();

// ---- Attributes ------------------------------------------------------------

// What of the file an overwrite would take that this process could not
// give back.
enum class attribute_loss {
    none,
    set_id_bits,        // set-user-ID or set-group-ID: the process is not the owner
    set_group_id_bit,   // the process is not in the file's group
    file_capabilities,  // the process may not set them (CAP_SETFCAP)
};
// What a file's overwrite in place can take from it and must give back:
// its permission bits (set-id bits are cleared by a write) and extended
// attributes (file capabilities are removed by one).
struct kept_attributes {
    std::uint32_t mode = 0;
    std::vector<std::pair<std::string, std::string>> extended;
    attribute_loss loss = attribute_loss::none;
};

// ---- Space and storage -------------------------------------------------------

// What the storage under a file or a directory does with what is written:
// keeps it across a power cut, keeps it in memory only (tmpfs, ramfs), or
// keeps it but writes every block anew (btrfs, bcachefs, ZFS), so that a
// reservation holds no room for an overwrite.
enum class storage_kind { lasting, in_memory, copy_on_write };

extern const error_number error_not_supported;
extern const error_number error_no_space;
extern const error_number error_file_too_large;
extern const error_number error_target_gone;
extern const error_number error_rename_cannot_refuse;
// Whether `error`, from making a file in a directory, means that the
// directory takes no new file (no right to, or a read-only file system);
// any other error is a failure of its own.
bool means_no_new_file(error_number error);

// ---- Interruptions ---------------------------------------------------------

// What held_interruptions keeps to let them through again: the caller's
// signal mask on POSIX, nothing on Windows.
struct interruption_mask {
    alignas(8) unsigned char bytes[128];
};

// ---- The table -------------------------------------------------------------

// Every call the run makes on files, directories, locks, interruptions and
// the standard handles, so that the whole boundary with the system is read
// in one place and a test can put its own calls in the platform's place.
// Errors are the system's numbers or the tool's own (error_* above); a call
// a signal cut short is made again inside. A result that must be looked at
// is marked gnu::warn_unused_result (a pointer cannot be [[nodiscard]]); a
// cast to void does not silence it for GCC, std::ignore does.
struct system_calls {
    // ---- An open file: reading, writing, syncing, closing, locking.
    // Reads up to `size` bytes; `got` is 0 at the end of the input.
    [[gnu::warn_unused_result]] error_number (*read_block)(native_handle handle, char* data,
                                                           std::size_t size, std::size_t& got);
    // Writes some of the `size` bytes from their start, at least one, in one
    // call where the platform can; `written` counts them (none on a failure).
    // A call that a signal cut short is made again; one that writes nothing
    // fails. write_all (block_writer.h) loops over it until all are written.
    [[gnu::warn_unused_result]] error_number (*write_some)(native_handle handle, const char* data,
                                                           std::size_t size, std::size_t& written);
    [[gnu::warn_unused_result]] error_number (*seek_to_start)(native_handle handle);
    // Cuts (or extends) the file to `size` bytes; the next write goes there.
    [[gnu::warn_unused_result]] error_number (*truncate_file)(native_handle handle,
                                                              std::uint64_t size);
    // Hands the file's content to the disk.
    [[gnu::warn_unused_result]] error_number (*sync_file)(native_handle handle);
    // Starts writing `size` bytes of the file from `offset` to the disk without
    // waiting for them, so that a later sync finds less left to do. A hint:
    // where the platform has no such call, or it fails, nothing happens.
    void (*start_writeback)(native_handle handle, std::uint64_t offset, std::uint64_t size);
    // Closes the file (owned_handle::close); 0, or what went wrong: a write
    // the system held back may fail only here.
    [[gnu::warn_unused_result]] error_number (*close_file)(native_handle handle);
    [[gnu::warn_unused_result]] error_number (*identify_file)(native_handle handle,
                                                              file_identity& identity);
    // Tries a lock of `kind` on the file, without waiting.
    [[gnu::warn_unused_result]] lock_outcome (*try_lock)(native_handle handle, lock_kind kind);
    // Gives up the lock this handle holds.
    void (*release_lock)(native_handle handle);

    // ---- Files by name, and where temporary files go.
    // Opens an existing regular file for reading: not a directory, a device or
    // a pipe.
    [[gnu::warn_unused_result]] error_number (*open_regular_file)(const std::string& name,
                                                                  owned_handle& file);
    // The file a name leads to now, symbolic links followed.
    [[gnu::warn_unused_result]] error_number (*identify_path)(const std::string& path,
                                                              file_identity& identity);
    // What a name given as an output file stands for (output_kind).
    output_kind (*classify_output)(const std::string& name);
    // The temporary directory (never empty).
    std::string (*temporary_directory)();
    // Where a temporary file that must outlive a power cut goes when the
    // temporary directory keeps its files in memory: /var/tmp on POSIX (kept
    // across reboots); empty where the platform has no such place.
    std::string (*lasting_temporary_directory)();

    // ---- Standard input, output and error.
    // Makes sure standard input, output and error are open (on a null device
    // where they were closed, opened so that using them fails) before any file
    // is opened: a code file must never take their place and receive the
    // dialogue.
    void (*secure_standard_handles)();
    native_handle (*standard_input_handle)();
    native_handle (*standard_output_handle)();
    native_handle (*standard_error_handle)();
    // Closes standard output or error at the end of the run: a write the
    // system held back may fail only here.
    [[gnu::warn_unused_result]] error_number (*close_standard_handle)(native_handle handle);

    // ---- A directory and the entries in it.
    // Opens the directory at `path` for the calls below.
    [[gnu::warn_unused_result]] error_number (*open_directory)(const std::string& path,
                                                               directory& dir);
    // The directory that holds the file `name` leads to, symbolic links
    // followed (however long the path they lead to), and the file's own name
    // in it. `file` is the file, open.
    [[gnu::warn_unused_result]] error_number (*locate_file)(native_handle file,
                                                            const std::string& name, directory& dir,
                                                            std::string& base);
    // The file that stands under `name` in `dir`, a link not followed.
    [[gnu::warn_unused_result]] error_number (*identify_in)(const directory& dir,
                                                            const std::string& name,
                                                            file_identity& identity);
    // Opens the file `name` in `dir` for writing, where the user may write it.
    [[gnu::warn_unused_result]] error_number (*open_for_writing_in)(const directory& dir,
                                                                    const std::string& name,
                                                                    owned_handle& file);
    // Hands the directory's entries to the disk; `file_in_it`, open, is used
    // where the directory itself cannot be opened for it.
    [[gnu::warn_unused_result]] error_number (*sync_directory)(const directory& dir,
                                                               native_handle file_in_it);
    // A new file in `dir` with no name, so that a process killed meanwhile
    // leaves nothing behind, where it can be given one later.
    // error_not_supported where the platform or the file system makes none, or
    // could not name it.
    [[gnu::warn_unused_result]] error_number (*create_unnamed_file)(const directory& dir,
                                                                    new_file_access access,
                                                                    owned_handle& file);
    // A new file `name` in `dir`; error_name_taken where a file stands there.
    // On Windows it is hidden and goes with its handle (even when the process
    // is killed) until keep_past_close.
    [[gnu::warn_unused_result]] error_number (*create_file_exclusively)(const directory& dir,
                                                                        const std::string& name,
                                                                        new_file_access access,
                                                                        owned_handle& file);
    // The open file's first name, `name` in `dir`, for a file made unnamed; a
    // name that is taken is never replaced.
    [[gnu::warn_unused_result]] error_number (*link_open_file)(const directory& dir,
                                                               native_handle file,
                                                               const std::string& name);
    // A second name, `link` in `to`, for the file `name` in `from`; a name that
    // is taken is never replaced.
    [[gnu::warn_unused_result]] error_number (*link_entry)(const directory& from,
                                                           const std::string& name,
                                                           const directory& to,
                                                           const std::string& link);
    // The names in `dir` that begin with `start`, hidden ones too; none where
    // the directory cannot be read.
    std::vector<std::string> (*list_names_beginning)(const directory& dir,
                                                     const std::string& start);
    // The file `from` in `dir` renamed to `to`: over a file that stands there
    // (which then goes), or never, where `replace` is false.
    // error_rename_cannot_refuse where the platform or the file system cannot
    // refuse a taken name in a rename; any other error is the rename's own.
    [[gnu::warn_unused_result]] error_number (*rename_entry)(const directory& dir,
                                                             const std::string& from,
                                                             const std::string& to, bool replace);
    // The file `from` in `dir` renamed to `to` where neither a rename nor a
    // link can refuse a taken name (many FUSE file systems): `to` is found free,
    // then taken by a plain rename. A file another program makes under `to` in
    // that instant is lost. error_name_taken where one stands there already.
    [[gnu::warn_unused_result]] error_number (*rename_entry_to_free_name)(const directory& dir,
                                                                          const std::string& from,
                                                                          const std::string& to);
    // The file `from` in `dir` put in place of `to` in one step, keeping the
    // replaced file's attributes where the platform's replacement does so.
    // error_target_gone: `to` is gone and `from` could not take its place; it
    // is then the only copy, under its own name.
    [[gnu::warn_unused_result]] error_number (*replace_entry)(const directory& dir,
                                                              const std::string& from,
                                                              const std::string& to);
    // The files `first` and `second` in `dir` swap names in one step.
    // error_not_supported where the platform or the file system cannot.
    [[gnu::warn_unused_result]] error_number (*exchange_entries)(const directory& dir,
                                                                 const std::string& first,
                                                                 const std::string& second);
    // Removes the name `name` in `dir` (on Windows, a name already gone is no
    // error).
    [[gnu::warn_unused_result]] error_number (*remove_entry)(const directory& dir,
                                                             const std::string& name);
    // From now on the open file outlives its handle, where it would not (a file
    // made on Windows goes with it): it can then be renamed, and a process
    // killed meanwhile leaves it.
    [[gnu::warn_unused_result]] error_number (*keep_past_close)(native_handle file);
    // Whether a rename could put a file over `name` in `dir`: 0 where nothing
    // stands there, or a file a rename replaces; else why not (a directory; on
    // POSIX also a mount point, or a file the user may not replace: another
    // user's in a sticky directory such as /tmp, an append-only or immutable
    // one, or any in a directory that keeps every name; on Windows a read-only
    // file, or one another program holds open without letting it be removed).
    // Checked before a rename over a name the user gave, so that it is found
    // before anything changes, and where the system itself would not refuse
    // (wine).
    [[gnu::warn_unused_result]] error_number (*check_renamable_over)(const directory& dir,
                                                                     const std::string& name);
    // Whether `dir` keeps every name made in it for good (Linux: an append-only
    // or immutable directory, chattr +a or +i): nothing may be renamed or
    // removed there, so no temporary file is made there.
    bool (*keeps_every_name)(const directory& dir);
    // Whether `file` is a mount point (a single file bind-mounted into place,
    // as containers do): nothing can be renamed over it.
    bool (*is_mount_point)(native_handle file);

    // ---- Attributes a replacement keeps or gives back.
    // What a rename of a new file over `target` would lose: extended attributes
    // (access control lists), or an owner the process cannot give a new file.
    bool (*rename_would_lose_attributes)(native_handle target);
    // Gives `file` what a listing shows of `target`: on POSIX its owner, group
    // and permission bits (the owner first, since a change of owner clears
    // set-id bits); on Windows its hidden, system and not-indexed bits.
    [[gnu::warn_unused_result]] error_number (*copy_file_attributes)(native_handle file,
                                                                     native_handle target);
    // Gives `file`, new and still empty, the owner and group of `target`, so
    // that a rename keeps them; false where the process cannot (the user may
    // not give them, or its user namespace does not map them).
    bool (*give_owner_early)(native_handle file, native_handle target);
    // Gives `file`, new and still empty, the flags of `target` that a user
    // may set (Linux's inode flags: no atime, no dump, synchronous,
    // compressed...); false where they cannot be given, so that a rename
    // would lose them.
    bool (*give_inode_flags)(native_handle file, native_handle target);
    // Gives a copy of `original` (a backup) its owner, group and permission
    // bits where the process may; else it stays the user's, of the original's
    // group where the user is in it, with bits that give nobody more access
    // than the original gave. On Windows: the original's bits as
    // copy_file_attributes gives them, its modification time, and its access
    // list (and owner, with the privilege) where the copy can still be renamed
    // then. Called once the copy's content is whole.
    [[gnu::warn_unused_result]] error_number (*give_backup_attributes)(native_handle copy,
                                                                       native_handle original);
    // Makes a file from create_new_file an ordinary new file of the user's
    // before it is published (on Windows, no longer hidden); its permission
    // bits are not touched.
    [[gnu::warn_unused_result]] error_number (*give_new_file_mode)(native_handle file);
    // Reads the file's kept_attributes, and what of them the process could
    // not give back.
    [[gnu::warn_unused_result]] error_number (*read_kept_attributes)(native_handle file,
                                                                     kept_attributes& kept);
    // Gives back those of `kept` the overwrite took.
    [[gnu::warn_unused_result]] error_number (*restore_kept_attributes)(
        native_handle file, const kept_attributes& kept);

    // ---- Space and storage.
    // What the storage under the file does with what is written.
    storage_kind (*inspect_storage)(native_handle handle);
    // Hands all that the file's file system holds to the disk, so that its free
    // space counts what was written.
    [[gnu::warn_unused_result]] error_number (*commit_file_system)(native_handle handle);
    // Reserves the space for `size` bytes of `handle` without changing its size
    // or content. error_not_supported where the file system cannot.
    [[gnu::warn_unused_result]] error_number (*reserve_space)(native_handle handle,
                                                              std::uint64_t size);
    // Whether the free space of the file's file system covers `growth` bytes.
    // A copy-on-write file system may count what was synced as free until it
    // commits: commit_file_system first.
    [[gnu::warn_unused_result]] error_number (*check_free_space)(native_handle handle,
                                                                 std::uint64_t growth);
    // The largest file the process may write (its file size limit).
    std::uint64_t (*file_size_limit)();

    // ---- Interruptions.
    // From now on an interruption (on POSIX every signal that would end the
    // process but for the faults of the program itself and the ones already
    // ignored; Ctrl-C, Ctrl-Break and closing the console on Windows) first
    // removes the named temporary files, then ends the process as it would
    // have ended.
    void (*install_interrupt_cleanup)();
    // Lists `name` in `dir` for the interruptions' clean-up: its entry, or -1
    // where the list is full. Called with interruptions held, so that none
    // falls between the file's making and its listing.
    int (*add_cleanup)(const directory& dir, const std::string& name);
    // Takes the entry off the list (an entry of -1 is none), and sets it to -1.
    void (*drop_cleanup)(int& entry);
    // Holds interruptions back on the calling thread (held_interruptions),
    // and lets them through again as `saved` says.
    void (*hold_interruptions)(interruption_mask& saved);
    void (*let_interruptions_through)(const interruption_mask& saved);
    // Lets interruptions reach the calling thread: a thread the run starts
    // takes them like the main one.
    void (*accept_interruptions_on_this_thread)();
};

// The platform's own calls (platform_posix.cpp or platform_win32.cpp).
const system_calls& native_system_calls();

// The calls the run makes: the platform's, or a test's in their place. The
// one definition is in a file of its own (system_calls_in_use.cpp), linked
// into the program; a test that injects faults links its own definition
// instead, returning a table that wraps the platform's. So no switch is kept
// at run time. The signal handler's clean-up calls the system directly: it
// must be async-signal-safe.
const system_calls& os();

// ---- Helpers on top of the table -------------------------------------------

inline error_number owned_handle::close() {
    if (handle_ == no_handle) return 0;
    return os().close_file(release());
}

// Interruptions are held back while one stands, and let through when the
// last one goes: for the steps that must not be cut in two. Only the
// run's main thread holds them; no other thread of the run exists then.
class held_interruptions {
public:
    held_interruptions() { os().hold_interruptions(saved_); }
    ~held_interruptions() { os().let_interruptions_through(saved_); }
    held_interruptions(const held_interruptions&) = delete;
    held_interruptions& operator=(const held_interruptions&) = delete;

private:
    interruption_mask saved_;
};
