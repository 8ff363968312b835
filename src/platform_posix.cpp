// platform_posix: the platform layer on POSIX systems (Linux first).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform.h"
#include "platform_calls.h"

#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

const error_number error_not_supported = EOPNOTSUPP;
const error_number error_no_space = ENOSPC;
const error_number error_file_too_large = EFBIG;
// rename never leaves the target gone: no errno stands for it.
const error_number error_target_gone = -1;
// No errno says that a rename cannot refuse a taken name: EOPNOTSUPP from
// renameat2 is a failure of its own.
const error_number error_rename_cannot_refuse = -3;

namespace {

// A name that opens but is no regular file (a FIFO, a device, a socket):
// no errno says so.
constexpr error_number error_not_regular = -2;

// As many symbolic links as the kernel follows in one path (MAXSYMLINKS).
constexpr int max_links_followed = 40;

int to_fd(native_handle handle) { return static_cast<int>(handle); }

// The error of a call that failed; never 0, so that a failure is never
// taken for success.
error_number last_error() { return errno != 0 ? errno : EIO; }

// 0 for a call that succeeded, else its error.
error_number error_of(int result) { return result == 0 ? 0 : last_error(); }

// Runs a call again while a signal cuts it short.
template <typename call>
auto retry_interrupted(call make_call) {
    for (;;) {
        auto result = make_call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// An open that a signal cuts short (on a network or FUSE file system) is
// made again, as every other call is.
int open_interruptibly(int dir, const std::string& name, int flags, mode_t mode = 0) {
    return retry_interrupted([&] { return ::openat(dir, name.c_str(), flags, mode); });
}

// The other calls on files that a signal can cut short there, each made
// again the same way: the status of an open file, of a name (links
// followed or not), and a change of its mode or owner.
int get_status(int fd, struct stat& st) {
    return retry_interrupted([&] { return ::fstat(fd, &st); });
}
int get_status_at(int dir, const char* name, struct stat& st, int flags) {
    return retry_interrupted([&] { return ::fstatat(dir, name, &st, flags); });
}
int get_path_status(const char* path, struct stat& st) {
    return get_status_at(AT_FDCWD, path, st, 0);
}
int set_mode(int fd, mode_t mode) {
    return retry_interrupted([&] { return ::fchmod(fd, mode); });
}
int set_owner(int fd, uid_t uid, gid_t gid) {
    return retry_interrupted([&] { return ::fchown(fd, uid, gid); });
}

// Whether the process holds the capability `capability` (CAP_FOWNER...).
bool has_capability(int capability) {
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
#else
    static_cast<void>(capability);
    return false;
#endif
}

// Whether the file `name` in `dir` (`dir` itself where `name` is empty)
// has one of the attributes `wanted` (STATX_ATTR_*) that statx reports;
// false where the system reports none of them.
bool has_attribute(int dir, const std::string& name, std::uint64_t wanted) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    struct statx st {};
    if (retry_interrupted([&] { return ::statx(dir, name.c_str(), flags, STATX_TYPE, &st); }) != 0)
        return false;
    return (st.stx_attributes & st.stx_attributes_mask & wanted) != 0;
#else
    static_cast<void>(dir);
    static_cast<void>(name);
    static_cast<void>(wanted);
    return false;
#endif
}

}  // namespace

std::string describe_error(error_number error) {
    if (error == error_target_gone)
        return "the file is gone and its conversion could not take its place";
    if (error == error_not_regular) return "it is not a regular file";
    return std::strerror(error);
}

bool means_no_new_file(error_number error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return arguments;
}

// A terminal's window is the terminal's, never the process's own.
console_facts inspect_console() { return {}; }

// Every relative name is relative to the one current directory.
std::pair<std::string, std::string> split_native_path(const std::string& name) {
    return split_path(name, path_style::posix);
}

std::string native::temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string native::lasting_temporary_directory() { return "/var/tmp"; }

error_number native::close_file(native_handle handle) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return error_of(::close(to_fd(handle)));
}

// ---- Reading and writing ---------------------------------------------------

error_number native::read_block(native_handle handle, char* data, std::size_t size,
                                std::size_t& got) {
    got = 0;
    ssize_t n = retry_interrupted([&] { return ::read(to_fd(handle), data, size); });
    if (n < 0) return last_error();
    got = static_cast<std::size_t>(n);
    return 0;
}

error_number native::write_some(native_handle handle, const char* data, std::size_t size,
                                std::size_t& written) {
    written = 0;
    ssize_t n = retry_interrupted([&] { return ::write(to_fd(handle), data, size); });
    if (n < 0) return last_error();
    if (n == 0) return EIO;
    written = static_cast<std::size_t>(n);
    return 0;
}

error_number native::seek_to_start(native_handle handle) {
    return ::lseek(to_fd(handle), 0, SEEK_SET) == 0 ? 0 : last_error();
}

error_number native::truncate_file(native_handle handle, std::uint64_t size) {
    if (retry_interrupted([&] { return ::ftruncate(to_fd(handle), static_cast<off_t>(size)); }) !=
        0)
        return last_error();
    return ::lseek(to_fd(handle), static_cast<off_t>(size), SEEK_SET) >= 0 ? 0 : last_error();
}

error_number native::sync_file(native_handle handle) {
    return error_of(retry_interrupted([&] { return ::fsync(to_fd(handle)); }));
}

void native::secure_standard_handles() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The wrong direction on purpose: a read of a closed standard input
        // or a write to a closed standard output still fails, and is seen.
        int null = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void native::start_writeback(native_handle handle, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
    static_cast<void>(::sync_file_range(to_fd(handle), static_cast<off_t>(offset),
                                        static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(handle);
    static_cast<void>(offset);
    static_cast<void>(size);
#endif
}

native_handle native::standard_input_handle() { return STDIN_FILENO; }
native_handle native::standard_output_handle() { return STDOUT_FILENO; }
native_handle native::standard_error_handle() { return STDERR_FILENO; }

error_number native::close_standard_handle(native_handle handle) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return error_of(::close(to_fd(handle)));
}

error_number native::open_regular_file(const std::string& name, owned_handle& file) {
    // A name holding a NUL byte cannot be handed to the platform whole.
    if (name.find('\0') != std::string::npos) return ENOENT;
    // A FIFO would block the open: O_NONBLOCK until the type is known.
    owned_handle opened(retry_interrupted(
        [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (opened.get() < 0) {
        opened.release();
        return last_error();
    }
    struct stat st {};
    if (get_status(to_fd(opened.get()), st) != 0) return last_error();
    // A directory opens for reading on Linux; it is no code file.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return error_not_regular;
    int flags = ::fcntl(to_fd(opened.get()), F_GETFL);
    if (flags < 0 || ::fcntl(to_fd(opened.get()), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return last_error();
    file = std::move(opened);
    return 0;
}

// ---- What a file is --------------------------------------------------------

namespace {

void fill_identity(const struct stat& st, file_identity& identity) {
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.index = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modified =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity.links = static_cast<std::uint64_t>(st.st_nlink);
}

bool is_null_device(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && get_path_status("/dev/null", null) == 0 &&
           st.st_dev == null.st_dev && st.st_ino == null.st_ino;
}

}  // namespace

error_number native::identify_file(native_handle handle, file_identity& identity) {
    struct stat st {};
    if (get_status(to_fd(handle), st) != 0) return last_error();
    fill_identity(st, identity);
    return 0;
}

error_number native::identify_path(const std::string& path, file_identity& identity) {
    struct stat st {};
    if (get_path_status(path.c_str(), st) != 0) return last_error();
    fill_identity(st, identity);
    return 0;
}

output_kind native::classify_output(const std::string& name) {
    struct stat st {};
    if (get_status_at(AT_FDCWD, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT  ? output_kind::missing
               : errno == ELOOP ? output_kind::link_loop
                                : output_kind::regular;
    if (S_ISLNK(st.st_mode) && get_path_status(name.c_str(), st) != 0)
        return errno == ENOENT  ? output_kind::dangling_link
               : errno == ELOOP ? output_kind::link_loop
                                : output_kind::regular;
    if (S_ISREG(st.st_mode)) return output_kind::regular;
    if (S_ISDIR(st.st_mode)) return output_kind::directory;
    return is_null_device(st) ? output_kind::null_device : output_kind::not_regular;
}

lock_outcome native::try_lock(native_handle handle, lock_kind kind) {
    const int operation = kind == lock_kind::exclusive ? LOCK_EX : LOCK_SH;
    if (retry_interrupted([&] { return ::flock(to_fd(handle), operation | LOCK_NB); }) == 0)
        return lock_outcome::taken;
    return errno == EWOULDBLOCK ? lock_outcome::held_by_run : lock_outcome::not_supported;
}

void native::release_lock(native_handle handle) {
    static_cast<void>(retry_interrupted([&] { return ::flock(to_fd(handle), LOCK_UN); }));
}

// ---- Interruptions ---------------------------------------------------------

namespace {

// The named files an interruption removes, each by its name in a directory
// held open. The one state a signal handler must reach: an entry is
// filled before its directory is set, and dropped by unsetting it, so the
// handler never reads half of one.
struct cleanup_entry {
    std::atomic<int> dir{-1};
    char name[NAME_MAX + 1] = {};
};
constexpr int cleanup_entries = 8;
cleanup_entry cleanup_list[cleanup_entries];

// Every signal whose default action ends the process, but for the faults
// of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), which
// leave nothing named, and SIGXFSZ, which the size limit's check needs
// ignored.
sigset_t interruption_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                       SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS})
        sigaddset(&set, signal);
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGPOLL
    sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGRTMIN
    // The C library keeps the real-time signals below SIGRTMIN for itself.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
    return set;
}

extern "C" void remove_and_end(int signal) {
    for (cleanup_entry& entry : cleanup_list) {
        const int dir = entry.dir.load(std::memory_order_acquire);
        if (dir >= 0) ::unlinkat(dir, entry.name, 0);
    }
    // End as the signal would have: the caller sees it as the cause.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    static_cast<void>(::raise(signal));
}

}  // namespace

// Called with interruptions held, so that the handler sees the entry whole
// or not at all, and the file exists only once it is listed.
int native::add_cleanup(const directory& dir, const std::string& name) {
    for (int at = 0; at < cleanup_entries; ++at) {
        cleanup_entry& entry = cleanup_list[at];
        if (entry.dir.load(std::memory_order_relaxed) >= 0) continue;
        entry.name[name.copy(entry.name, sizeof entry.name - 1)] = '\0';
        entry.dir.store(to_fd(dir.handle.get()), std::memory_order_release);
        return at;
    }
    return -1;  // the run never names this many at once
}

void native::drop_cleanup(int& entry) {
    if (entry >= 0) cleanup_list[entry].dir.store(-1, std::memory_order_release);
    entry = -1;
}

void native::install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_mask = interruption_set();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&action.sa_mask, signal) != 1) continue;
        struct sigaction previous {};
        // A signal ignored by whoever started the process stays ignored.
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
    // A write past the file size limit then fails and is reported, as a
    // full disk is, instead of killing the process.
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
}

void native::hold_interruptions(interruption_mask& saved) {
    static_assert(sizeof(sigset_t) <= sizeof saved.bytes);
    const sigset_t set = interruption_set();
    ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved.bytes));
}

void native::let_interruptions_through(const interruption_mask& saved) {
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved.bytes), nullptr);
}

void native::accept_interruptions_on_this_thread() {
    const sigset_t set = interruption_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---- Directories and the files made in them ---------------------------------

namespace {

// A directory opened for reading can be synced; one that may only be
// searched (mode 0333, say) is still good for making files by name.
error_number open_directory_at(int parent, const std::string& path, directory& dir) {
    int fd = open_interruptibly(parent, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir.can_sync = fd >= 0;
#ifdef O_PATH
    if (fd < 0 && errno == EACCES)
        fd = open_interruptibly(parent, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0) return last_error();
    dir.handle = owned_handle(fd);
    return 0;
}

// What the symbolic link `name` in `dir` holds, of any length; EINVAL
// when it is no link.
error_number read_link_at(int dir, const std::string& name, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t got = retry_interrupted(
            [&] { return ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size()); });
        if (got < 0) return last_error();
        if (static_cast<std::size_t>(got) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(got));
            return 0;
        }
        buffer.resize(2 * buffer.size());
    }
}

std::string join_for_display(const std::string& dir, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    if (dir == ".") return path;
    return dir + (dir.back() == '/' ? "" : "/") + path;
}

}  // namespace

error_number native::open_directory(const std::string& path, directory& dir) {
    dir.path = path;
    return open_directory_at(AT_FDCWD, path, dir);
}

error_number native::locate_file(native_handle /*file*/, const std::string& name, directory& dir,
                                 std::string& base) {
    auto [dir_path, last] = split_path(name, path_style::posix);
    if (error_number error = open_directory(dir_path, dir); error != 0) return error;
    base = last;
    // Each link is followed from the directory it stands in, so that no
    // path longer than the system takes is ever built. The name itself is
    // looked at once more after the last link the kernel would follow.
    for (int hop = 0; hop <= max_links_followed; ++hop) {
        std::string target;
        error_number error = read_link_at(to_fd(dir.handle.get()), base, target);
        if (error == EINVAL) return base.empty() || base == "." || base == ".." ? EISDIR : 0;
        if (error != 0) return error;
        auto [target_dir, target_name] = split_path(target, path_style::posix);
        directory next;
        next.path = join_for_display(dir.path, target_dir);
        if (hop == max_links_followed) break;
        error = open_directory_at(to_fd(dir.handle.get()), target_dir, next);
        if (error != 0) return error;
        dir = std::move(next);
        base = target_name;
    }
    return ELOOP;
}

std::string path_in(const directory& dir, const std::string& name) {
    return join_for_display(dir.path, name);
}

error_number native::identify_in(const directory& dir, const std::string& name,
                                 file_identity& identity) {
    struct stat st {};
    if (get_status_at(to_fd(dir.handle.get()), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_error();
    fill_identity(st, identity);
    return 0;
}

error_number native::open_for_writing_in(const directory& dir, const std::string& name,
                                         owned_handle& file) {
    int fd = open_interruptibly(to_fd(dir.handle.get()), name,
                                O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return last_error();
    file = owned_handle(fd);
    return 0;
}

error_number native::sync_directory(const directory& dir, native_handle file_in_it) {
    if (dir.can_sync) return sync_file(dir.handle.get());
#ifdef __linux__
    // Syncing the whole file system needs no right to read the directory.
    if (file_in_it != no_handle) return commit_file_system(file_in_it);
#else
    static_cast<void>(file_in_it);
#endif
    // No file of it at hand: every file system, then.
    ::sync();
    return 0;
}

const error_number error_name_taken = EEXIST;

// Six letters or digits; the attempt counts for nothing, the random bits
// differ each time.
std::string unique_name_part(int /*attempt*/) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = 0;
#ifdef __linux__
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) bits = 0;
#endif
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
            static_cast<std::uint64_t>(::getpid()) << 32;
    std::string part;
    for (int k = 0; k < 6; ++k, bits /= 62) part += letters[bits % 62];
    return part;
}

bool is_unique_name_part(std::string_view part) {
    return part.size() == 6 && std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::vector<std::string> native::list_names_beginning(const directory& dir,
                                                      const std::string& start) {
    std::vector<std::string> names;
    // Its own descriptor: the directory's may only be searched (O_PATH),
    // and closedir closes the one it is given.
    const int fd =
        open_interruptibly(to_fd(dir.handle.get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return names;
    }
    // One stream of this thread's own: readdir_r, which the check would
    // have, is deprecated.
    // cppcheck-suppress readdirCalled
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(start)) names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

namespace {

// Whether an unnamed file can be given a name later: through /proc, or by
// its descriptor, which a kernel before Linux 6.10 allows only a process
// with CAP_DAC_READ_SEARCH. A link to "." is asked for, which no kernel
// makes: EEXIST once the descriptor is taken, ENOENT where it is refused.
bool can_link_unnamed(int fd, int dir) {
    if (::access("/proc/self/fd", F_OK) == 0) return true;
#ifdef AT_EMPTY_PATH
    return retry_interrupted([&] { return ::linkat(fd, "", dir, ".", AT_EMPTY_PATH); }) != 0 &&
           errno == EEXIST;
#else
    static_cast<void>(fd);
    static_cast<void>(dir);
    return false;
#endif
}

// The permission bits asked for, as far as the umask and the directory's
// default ACL let the file have them.
mode_t mode_for(new_file_access access) {
    return access == new_file_access::owner_only ? 0600 : 0666;
}

}  // namespace

error_number native::create_unnamed_file(const directory& dir, new_file_access access,
                                         owned_handle& file) {
#ifdef O_TMPFILE
    const int at = to_fd(dir.handle.get());
    owned_handle unnamed(
        open_interruptibly(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_for(access)));
    if (unnamed.get() >= 0 && can_link_unnamed(to_fd(unnamed.get()), at)) {
        file = std::move(unnamed);
        return 0;
    }
    // A file system or kernel without unnamed files, or one that could not
    // be named.
    if (unnamed.get() < 0) {
        unnamed.release();
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
    }
#else
    static_cast<void>(dir);
    static_cast<void>(access);
    static_cast<void>(file);
#endif
    return error_not_supported;
}

error_number native::create_file_exclusively(const directory& dir, const std::string& name,
                                             new_file_access access, owned_handle& file) {
    int fd =
        open_interruptibly(to_fd(dir.handle.get()), name,
                           O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode_for(access));
    if (fd < 0) return last_error();
    file = owned_handle(fd);
    return 0;
}

// Through /proc, where the file has a name there; without /proc, by the
// descriptor itself.
error_number native::link_open_file(const directory& dir, native_handle file,
                                    const std::string& name) {
    const int at = to_fd(dir.handle.get());
    const std::string proc = "/proc/self/fd/" + std::to_string(to_fd(file));
    if (retry_interrupted([&] {
            return ::linkat(AT_FDCWD, proc.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW);
        }) == 0)
        return 0;
#ifdef AT_EMPTY_PATH
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
        retry_interrupted(
            [&] { return ::linkat(to_fd(file), "", at, name.c_str(), AT_EMPTY_PATH); }) == 0)
        return 0;
#endif
    return last_error();
}

// A link, rename or unlink cut short by a signal (EINTR, on a network or
// FUSE file system) is made again, as every other call is. Where the first
// took effect after all (a soft NFS mount), the retry fails (EEXIST,
// ENOENT) and that failure is reported, as the EINTR was before.
error_number native::link_entry(const directory& from, const std::string& name, const directory& to,
                                const std::string& link) {
    return error_of(retry_interrupted([&] {
        return ::linkat(to_fd(from.handle.get()), name.c_str(), to_fd(to.handle.get()),
                        link.c_str(), 0);
    }));
}

bool means_no_second_name(error_number error) {
    return error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

error_number native::rename_entry(const directory& dir, const std::string& from,
                                  const std::string& to, bool replace) {
    const int at = to_fd(dir.handle.get());
    if (replace)
        return error_of(
            retry_interrupted([&] { return ::renameat(at, from.c_str(), at, to.c_str()); }));
#ifdef __linux__
    if (retry_interrupted(
            [&] { return ::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE); }) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
    return error_rename_cannot_refuse;
}

error_number native::rename_entry_to_free_name(const directory& dir, const std::string& from,
                                               const std::string& to) {
    struct stat st {};
    if (get_status_at(to_fd(dir.handle.get()), to.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT) return last_error();
    return rename_entry(dir, from, to, true);
}

bool exchanges_entries() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

// A file system without the flag (FUSE, NFS, CIFS) or a kernel without
// renameat2 refuses it; the caller then goes the way that needs none.
error_number native::exchange_entries(const directory& dir, const std::string& first,
                                      const std::string& second) {
#ifdef __linux__
    const int at = to_fd(dir.handle.get());
    if (retry_interrupted([&] {
            return ::renameat2(at, first.c_str(), at, second.c_str(), RENAME_EXCHANGE);
        }) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
#else
    static_cast<void>(dir);
    static_cast<void>(first);
    static_cast<void>(second);
#endif
    return error_not_supported;
}

// A rename replaces in one step, and takes the file's own attributes.
error_number native::replace_entry(const directory& dir, const std::string& from,
                                   const std::string& to) {
    return rename_entry(dir, from, to, true);
}

error_number native::remove_entry(const directory& dir, const std::string& name) {
    return error_of(
        retry_interrupted([&] { return ::unlinkat(to_fd(dir.handle.get()), name.c_str(), 0); }));
}

bool renames_open_files() { return true; }

// A file outlives its descriptor here.
error_number native::keep_past_close(native_handle /*file*/) { return 0; }

#ifndef STATX_ATTR_APPEND
#define STATX_ATTR_APPEND 0
#define STATX_ATTR_IMMUTABLE 0
#define STATX_ATTR_MOUNT_ROOT 0
#endif

bool native::keeps_every_name(const directory& dir) {
    return has_attribute(to_fd(dir.handle.get()), {}, STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
}

bool native::is_mount_point(native_handle file) {
    return has_attribute(to_fd(file), {}, STATX_ATTR_MOUNT_ROOT);
}

namespace {

// Whether the process may put another file in place of `name` (whose status
// is `st`) in `dir`, as the kernel decides it: not over an append-only or
// immutable file, and in a sticky directory (mode 1777, as /tmp) only over
// a file of the user's, in a directory of the user's, or with CAP_FOWNER.
bool may_replace(const directory& dir, const std::string& name, const struct stat& st) {
    const int at = to_fd(dir.handle.get());
    if (has_attribute(at, name, STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) return false;
    struct stat place {};
    if (get_status(at, place) != 0 || (place.st_mode & S_ISVTX) == 0) return true;
#ifdef CAP_FOWNER
    if (has_capability(CAP_FOWNER)) return true;
#endif
    return st.st_uid == ::geteuid() || place.st_uid == ::geteuid();
}

}  // namespace

error_number native::check_renamable_over(const directory& dir, const std::string& name) {
    // No file can be renamed to any name there: its own name would go.
    if (keeps_every_name(dir)) return EPERM;
    struct stat st {};
    if (get_status_at(to_fd(dir.handle.get()), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : last_error();
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // A file bind-mounted there cannot be renamed over.
    if (has_attribute(to_fd(dir.handle.get()), name, STATX_ATTR_MOUNT_ROOT)) return EBUSY;
    return may_replace(dir, name, st) ? 0 : EPERM;
}

// ---- Attributes ------------------------------------------------------------

namespace {

// The extended attributes of a file, by name; empty where the system has
// none.
error_number list_extended_attributes(int fd, std::vector<std::string>& names) {
    names.clear();
#ifdef __linux__
    for (;;) {
        ssize_t size = retry_interrupted([&] { return ::flistxattr(fd, nullptr, 0); });
        if (size < 0) return errno == ENOTSUP ? 0 : last_error();
        std::vector<char> list(static_cast<std::size_t>(size));
        size = retry_interrupted([&] { return ::flistxattr(fd, list.data(), list.size()); });
        if (size < 0 && errno == ERANGE) continue;  // it grew meanwhile
        if (size < 0) return last_error();
        for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
            names.emplace_back(list.data() + at);
            at += names.back().size() + 1;
        }
        return 0;
    }
#else
    static_cast<void>(fd);
    return 0;
#endif
}

error_number read_extended_attribute(int fd, const std::string& name, std::string& value) {
#ifdef __linux__
    for (;;) {
        ssize_t size = retry_interrupted([&] { return ::fgetxattr(fd, name.c_str(), nullptr, 0); });
        if (size < 0) return last_error();
        value.assign(static_cast<std::size_t>(size), '\0');
        size = retry_interrupted(
            [&] { return ::fgetxattr(fd, name.c_str(), value.data(), value.size()); });
        if (size < 0 && errno == ERANGE) continue;
        if (size < 0) return last_error();
        value.resize(static_cast<std::size_t>(size));
        return 0;
    }
#else
    static_cast<void>(fd);
    static_cast<void>(name);
    static_cast<void>(value);
    return ENOTSUP;
#endif
}

error_number write_extended_attribute(int fd, const std::string& name, const std::string& value) {
#ifdef __linux__
    return error_of(retry_interrupted(
        [&] { return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0); }));
#else
    static_cast<void>(fd);
    static_cast<void>(name);
    static_cast<void>(value);
    return ENOTSUP;
#endif
}

// Whether `error`, from reading or removing an extended attribute, means
// that the file has none of that name (or its file system takes none).
bool means_no_attribute(error_number error) { return error == ENODATA || error == ENOTSUP; }

// The SELinux label is left out: a new file gets its directory's, as it
// should.
bool has_extended_attributes(native_handle handle) {
    std::vector<std::string> names;
    if (list_extended_attributes(to_fd(handle), names) != 0) return true;
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name != "security.selinux"; });
}

bool is_in_own_groups(gid_t gid) {
    if (gid == ::getegid()) return true;
    int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    return count > 0 &&
           std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// Whether a new file of this process can be given the target's owner and
// group: root can, others only their own uid and one of their groups.
bool can_give_owner(const struct stat& st) {
    if (::geteuid() == 0) return true;
    return st.st_uid == ::geteuid() && is_in_own_groups(st.st_gid);
}

// Whether the process may set file capabilities (CAP_SETFCAP).
bool may_set_capabilities() {
#ifdef CAP_SETFCAP
    return has_capability(CAP_SETFCAP);
#else
    return false;
#endif
}

// What of the file this process could not give back after an overwrite.
attribute_loss find_attribute_loss(const struct stat& st, const kept_attributes& kept) {
    const bool is_root = ::geteuid() == 0;
    const bool set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    if (set_id && !is_root && st.st_uid != ::geteuid()) return attribute_loss::set_id_bits;
    // A write clears the set-group-ID bit only where the group may execute.
    if ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0 && !is_root &&
        !is_in_own_groups(st.st_gid))
        return attribute_loss::set_group_id_bit;
    const bool has_capabilities =
        std::any_of(kept.extended.begin(), kept.extended.end(),
                    [](const auto& attribute) { return attribute.first == "security.capability"; });
    // cppcheck-suppress knownConditionTrueFalse ; cppcheck sees the non-Linux branch only
    if (has_capabilities && !may_set_capabilities()) return attribute_loss::file_capabilities;
    return attribute_loss::none;
}

// The access control list of a file, as the kernel gives it.
constexpr const char* access_acl_name = "system.posix_acl_access";

// The file's access control list into `acl`; empty where it has none (or
// its file system takes none).
error_number read_access_acl(int fd, std::string& acl) {
    const error_number error = read_extended_attribute(fd, access_acl_name, acl);
    if (!means_no_attribute(error)) return error;
    acl.clear();
    return 0;
}

// Gives `file` exactly the access control list `acl`, or none where it is
// empty: a list `file` took from its directory's default one goes.
error_number give_access_acl(int fd, const std::string& acl) {
#ifdef __linux__
    if (!acl.empty()) return write_extended_attribute(fd, access_acl_name, acl);
    if (retry_interrupted([&] { return ::fremovexattr(fd, access_acl_name); }) == 0) return 0;
    return means_no_attribute(errno) ? 0 : last_error();
#else
    static_cast<void>(fd);
    static_cast<void>(acl);
    return 0;
#endif
}

// What a file lets each class do, in mode bits: its owner, the least that
// anyone of its group class gets (the owning group, and where it has an
// access control list its named users and groups too, each within the
// list's mask), others, and this process's user.
struct access_by_class {
    mode_t owner;
    mode_t group;
    mode_t others;
    mode_t user;
};

access_by_class read_mode_access(const struct stat& st) {
    const mode_t owner = (st.st_mode >> 6) & 7;
    const mode_t group = (st.st_mode >> 3) & 7;
    const mode_t others = st.st_mode & 7;
    const mode_t user = st.st_uid == ::geteuid()      ? owner
                        : is_in_own_groups(st.st_gid) ? group
                                                      : others;
    return {owner, group, others, user};
}

// The same from an access control list: a version (4 bytes), then entries
// of a tag (2 bytes), permissions (2) and an id (4), little-endian. A user
// named in it has that entry; else one in any group it names has the
// union of those entries; else others' access.
access_by_class read_acl_access(const std::string& acl, const struct stat& st) {
    enum : unsigned { user_obj = 1, user = 2, group_obj = 4, group = 8, mask = 16, other = 32 };
    const auto field = [&acl](std::size_t at, std::size_t size) {
        std::uint32_t value = 0;
        for (std::size_t byte = size; byte-- > 0;)
            value = value << 8 | static_cast<unsigned char>(acl[at + byte]);
        return value;
    };
    mode_t within = 7;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8)
        if (field(at, 2) == mask) within = field(at + 2, 2) & 7;
    access_by_class access{0, 7, 0, 0};
    bool named = false;
    bool in_group = false;
    mode_t groups = 0;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const std::uint32_t tag = field(at, 2);
        const auto perm = static_cast<mode_t>(field(at + 2, 2) & 7);
        const std::uint32_t id = tag == group_obj ? st.st_gid : field(at + 4, 4);
        if (tag == user_obj) access.owner = perm;
        if (tag == other) access.others = perm;
        if (tag != user && tag != group_obj && tag != group) continue;
        access.group &= perm & within;
        if (tag == user && id == ::geteuid()) {
            named = true;
            access.user = perm & within;
        } else if (tag != user && is_in_own_groups(static_cast<gid_t>(id))) {
            in_group = true;
            groups |= perm & within;
        }
    }
    if (st.st_uid == ::geteuid())
        access.user = access.owner;
    else if (!named)
        access.user = in_group ? groups : access.others;
    return access;
}

}  // namespace

bool native::rename_would_lose_attributes(native_handle target) {
    struct stat st {};
    if (get_status(to_fd(target), st) != 0) return true;
    return !can_give_owner(st) || has_extended_attributes(target);
}

error_number native::copy_file_attributes(native_handle file, native_handle target) {
    struct stat st {};
    struct stat own {};
    if (get_status(to_fd(target), st) != 0 || get_status(to_fd(file), own) != 0)
        return last_error();
    if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) &&
        set_owner(to_fd(file), st.st_uid, st.st_gid) != 0)
        return last_error();
    // Exactly the target's access: its list, or none (not its directory's).
    std::string acl;
    error_number error = read_access_acl(to_fd(target), acl);
    if (error == 0) error = give_access_acl(to_fd(file), acl);
    if (error != 0) return error;
    return error_of(set_mode(to_fd(file), st.st_mode & 07777));
}

// create_new_file gave it its bits: a change now would undo what the
// directory's default ACL made of them.
bool native::give_owner_early(native_handle file, native_handle target) {
    struct stat st {};
    struct stat own {};
    if (get_status(to_fd(target), st) != 0 || get_status(to_fd(file), own) != 0) return false;
    if (own.st_uid == st.st_uid && own.st_gid == st.st_gid) return true;
    // EPERM for an owner or group the user may not give, EINVAL for one
    // that the process's user namespace does not map (a rootless
    // container's root and a file of an unmapped owner).
    return set_owner(to_fd(file), st.st_uid, st.st_gid) == 0;
}

#ifdef __linux__
namespace {

// An inode flags' ioctl, made again where a signal cuts it short.
int control_flags(int fd, unsigned long request, int& flags) {
    return retry_interrupted([&] { return ::ioctl(fd, request, &flags); });
}

}  // namespace
#endif

bool native::give_inode_flags(native_handle file, native_handle target) {
#ifdef __linux__
    // The flags a user may set or clear on a file (chattr's s, u, c, S, d,
    // A, m, t, C; j with CAP_SYS_RESOURCE). Not i and a: the tool cannot
    // write such a file at all.
    constexpr int settable = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                             FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                             FS_NOCOW_FL;
    int wanted = 0;
    int has = 0;
    // A file system without such flags: none to lose.
    if (control_flags(to_fd(target), FS_IOC_GETFLAGS, wanted) != 0) return true;
    if (control_flags(to_fd(file), FS_IOC_GETFLAGS, has) != 0) return (wanted & settable) == 0;
    // The new file may have taken some from its directory: exactly the
    // target's, then.
    int given = (has & ~settable) | (wanted & settable);
    return given == has || control_flags(to_fd(file), FS_IOC_SETFLAGS, given) == 0;
#else
    static_cast<void>(file);
    static_cast<void>(target);
    return true;
#endif
}

error_number native::give_backup_attributes(native_handle copy, native_handle original) {
    struct stat st {};
    struct stat own {};
    if (get_status(to_fd(original), st) != 0 || get_status(to_fd(copy), own) != 0)
        return last_error();
    std::string acl;
    if (error_number error = read_access_acl(to_fd(original), acl); error != 0) return error;
    const bool owned_alike = own.st_uid == st.st_uid && own.st_gid == st.st_gid;
    if (owned_alike || set_owner(to_fd(copy), st.st_uid, st.st_gid) == 0) {
        // Exactly the file's access: its list, or none (not the directory's).
        if (error_number error = give_access_acl(to_fd(copy), acl); error != 0) return error;
        return error_of(set_mode(to_fd(copy), st.st_mode & 07777));
    }
    if (errno != EPERM && errno != EINVAL) return last_error();
    // The user's own copy, then, with no access control list (its entries
    // would mean other users now): of the file's group where the user is in
    // it, and with no set-id bits (they would be the user's powers). Each
    // class gets no more than the least that anyone in it had on the file:
    // the copy's group and others what neither the file's owner nor anyone
    // of its group class nor others lacked (the group's own where it is the
    // file's group), the user what the user had.
    if (error_number error = give_access_acl(to_fd(copy), {}); error != 0) return error;
    const bool same_group = is_in_own_groups(st.st_gid) && st.st_gid != own.st_gid
                                ? set_owner(to_fd(copy), static_cast<uid_t>(-1), st.st_gid) == 0
                                : own.st_gid == st.st_gid;
    const access_by_class had = acl.empty() ? read_mode_access(st) : read_acl_access(acl, st);
    const mode_t copy_owner = had.owner & had.user;
    const mode_t copy_group =
        same_group ? had.group & had.owner : had.group & had.owner & had.others;
    const mode_t copy_others = had.others & had.group & had.owner;
    const mode_t mode = copy_owner << 6 | copy_group << 3 | copy_others;
    return error_of(set_mode(to_fd(copy), mode));
}

error_number native::give_new_file_mode(native_handle /*file*/) { return 0; }

error_number native::read_kept_attributes(native_handle file, kept_attributes& kept) {
    struct stat st {};
    if (get_status(to_fd(file), st) != 0) return last_error();
    kept.mode = st.st_mode & 07777;
    kept.extended.clear();
    std::vector<std::string> names;
    if (error_number error = list_extended_attributes(to_fd(file), names); error != 0) return error;
    for (const std::string& name : names) {
        std::string value;
        if (error_number error = read_extended_attribute(to_fd(file), name, value); error != 0)
            return error;
        kept.extended.emplace_back(name, std::move(value));
    }
    kept.loss = find_attribute_loss(st, kept);
    return 0;
}

error_number native::restore_kept_attributes(native_handle file, const kept_attributes& kept) {
    struct stat st {};
    if (get_status(to_fd(file), st) != 0) return last_error();
    if ((st.st_mode & 07777) != kept.mode && set_mode(to_fd(file), kept.mode) != 0)
        return last_error();
#ifdef __linux__
    for (const auto& [name, value] : kept.extended) {
        std::string now;
        if (read_extended_attribute(to_fd(file), name, now) == 0 && now == value) continue;
        if (error_number error = write_extended_attribute(to_fd(file), name, value); error != 0)
            return error;
    }
#endif
    return 0;
}

// ---- Space and storage -------------------------------------------------------

storage_kind native::inspect_storage(native_handle handle) {
#ifdef __linux__
    // The file systems' magic numbers, as statfs gives them.
    constexpr std::uint64_t tmpfs = 0x01021994;
    constexpr std::uint64_t ramfs = 0x858458f6;
    constexpr std::uint64_t btrfs = 0x9123683e;
    constexpr std::uint64_t bcachefs = 0xca451a4e;
    constexpr std::uint64_t zfs = 0x2fc12fc1;
    struct statfs fs {};
    if (retry_interrupted([&] { return ::fstatfs(to_fd(handle), &fs); }) != 0)
        return storage_kind::lasting;
    const auto type = static_cast<std::uint64_t>(fs.f_type) & 0xffffffffU;
    if (type == tmpfs || type == ramfs) return storage_kind::in_memory;
    if (type == btrfs || type == bcachefs || type == zfs) return storage_kind::copy_on_write;
#else
    static_cast<void>(handle);
#endif
    return storage_kind::lasting;
}

error_number native::commit_file_system(native_handle handle) {
#ifdef __linux__
    return error_of(retry_interrupted([&] { return ::syncfs(to_fd(handle)); }));
#else
    static_cast<void>(handle);
    ::sync();
    return 0;
#endif
}

error_number native::reserve_space(native_handle handle, std::uint64_t size) {
#ifdef __linux__
    if (size == 0) return 0;
    if (retry_interrupted([&] {
            return ::fallocate(to_fd(handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        }) == 0)
        return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? error_not_supported : last_error();
#else
    static_cast<void>(handle);
    static_cast<void>(size);
    return error_not_supported;
#endif
}

error_number native::check_free_space(native_handle handle, std::uint64_t growth) {
    struct statvfs vfs {};
    if (retry_interrupted([&] { return ::fstatvfs(to_fd(handle), &vfs); }) != 0)
        return last_error();
    std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return free_bytes >= growth ? 0 : ENOSPC;
}

std::uint64_t native::file_size_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}
