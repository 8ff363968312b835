// platform_posix: the platform layer on POSIX systems (Linux first).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform.h"

#ifdef __linux__
#include <sys/xattr.h>
#endif

const error_number error_not_supported = EOPNOTSUPP;
const error_number error_no_space = ENOSPC;
const error_number error_file_too_large = EFBIG;
// rename never leaves the target gone: no errno stands for it.
const error_number error_target_gone = -1;

namespace {

int to_fd(native_handle handle) { return static_cast<int>(handle); }

// The error of a call that failed; never 0, so that a failure is never
// taken for success.
error_number last_error() { return errno != 0 ? errno : EIO; }

}  // namespace

std::string describe_error(error_number error) { return std::strerror(error); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return arguments;
}

std::string name_from_input(native_handle /*input*/, const std::string& bytes) { return bytes; }

std::string name_for_output(native_handle /*output*/, const std::string& name) { return name; }

bool names_may_be_quoted() { return false; }

error_number owned_handle::close() {
    if (handle_ == no_handle) return 0;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    int result = ::close(to_fd(release()));
    return result == 0 ? 0 : last_error();
}

error_number read_block(native_handle handle, char* data, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t n = ::read(to_fd(handle), data, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return last_error();
    }
}

error_number write_all(native_handle handle, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(to_fd(handle), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

error_number seek_to_start(native_handle handle) {
    return ::lseek(to_fd(handle), 0, SEEK_SET) == 0 ? 0 : last_error();
}

error_number truncate_file(native_handle handle, std::uint64_t size) {
    if (::ftruncate(to_fd(handle), static_cast<off_t>(size)) != 0) return last_error();
    return ::lseek(to_fd(handle), static_cast<off_t>(size), SEEK_SET) >= 0 ? 0 : last_error();
}

error_number sync_file(native_handle handle) {
    return ::fsync(to_fd(handle)) == 0 ? 0 : last_error();
}

void secure_standard_handles() {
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

void start_writeback(native_handle handle, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
    static_cast<void>(::sync_file_range(to_fd(handle), static_cast<off_t>(offset),
                                        static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(handle);
    static_cast<void>(offset);
    static_cast<void>(size);
#endif
}

native_handle standard_input_handle() { return STDIN_FILENO; }
native_handle standard_output_handle() { return STDOUT_FILENO; }
native_handle standard_error_handle() { return STDERR_FILENO; }

error_number open_regular_file(const std::string& name, owned_handle& file) {
    // A name holding a NUL byte cannot be handed to the platform whole.
    if (name.find('\0') != std::string::npos) return ENOENT;
    // A FIFO would block the open: O_NONBLOCK until the type is known.
    owned_handle opened(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (opened.get() < 0) {
        opened.release();
        return last_error();
    }
    struct stat st {};
    if (::fstat(to_fd(opened.get()), &st) != 0) return last_error();
    // A directory opens for reading on Linux; it is no code file.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return ENODEV;
    int flags = ::fcntl(to_fd(opened.get()), F_GETFL);
    if (flags < 0 || ::fcntl(to_fd(opened.get()), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return last_error();
    file = std::move(opened);
    return 0;
}

namespace {

void fill_identity(const struct stat& st, file_identity& identity) {
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.index = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modified =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity.links = static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace

error_number identify_file(native_handle handle, file_identity& identity) {
    struct stat st {};
    if (::fstat(to_fd(handle), &st) != 0) return last_error();
    fill_identity(st, identity);
    return 0;
}

error_number identify_path(const std::string& path, file_identity& identity) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    fill_identity(st, identity);
    return 0;
}

lock_result lock_file(native_handle handle) {
    for (;;) {
        if (::flock(to_fd(handle), LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? lock_result::held_by_another : lock_result::not_supported;
    }
}

std::string_view path_separators() { return "/"; }

std::string temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string final_path_of(native_handle /*handle*/, const std::string& name) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string path = resolved;
    std::free(resolved);
    return path;
}

error_number open_for_writing(const std::string& path, owned_handle& file) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return last_error();
    file = owned_handle(fd);
    return 0;
}

error_number create_temp_file(const std::string& prefix, std::string& path, owned_handle& file) {
    std::string name = prefix + "XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    path = name;
    file = owned_handle(fd);
    return 0;
}

error_number remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : last_error();
}

// A temporary file is unlinked by name on POSIX: a killed process leaves it.
error_number keep_when_closed(native_handle /*file*/) { return 0; }

namespace {

// The SELinux label is left out: a new file gets its directory's, as it
// should.
bool has_extended_attributes(native_handle handle) {
#ifdef __linux__
    ssize_t size = ::flistxattr(to_fd(handle), nullptr, 0);
    if (size <= 0) return false;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(to_fd(handle), names.data(), names.size());
    if (size < 0) return true;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        std::string_view attribute(names.data() + at);
        if (attribute != "security.selinux") return true;
        at += attribute.size() + 1;
    }
#else
    static_cast<void>(handle);
#endif
    return false;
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

}  // namespace

bool rename_would_lose_attributes(native_handle target) {
    struct stat st {};
    if (::fstat(to_fd(target), &st) != 0) return true;
    return !can_give_owner(st) || has_extended_attributes(target);
}

error_number copy_owner_and_mode(native_handle file, native_handle target) {
    struct stat st {};
    struct stat own {};
    if (::fstat(to_fd(target), &st) != 0 || ::fstat(to_fd(file), &own) != 0) return last_error();
    if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) &&
        ::fchown(to_fd(file), st.st_uid, st.st_gid) != 0)
        return last_error();
    return ::fchmod(to_fd(file), st.st_mode & 07777) == 0 ? 0 : last_error();
}

error_number replace_by_rename(owned_handle& /*from_file*/, const std::string& from,
                               const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : last_error();
}

error_number sync_directory_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    owned_handle handle(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (handle.get() < 0) {
        handle.release();
        return last_error();
    }
    if (::fsync(to_fd(handle.get())) != 0) return last_error();
    return handle.close();
}

error_number publish_new_file(owned_handle& /*from_file*/, const std::string& from,
                              const std::string& to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
    // Where the file system cannot refuse a taken name in a rename, link()
    // refuses it; the temporary name then goes.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return ::unlink(from.c_str()) == 0 ? 0 : last_error();
}

error_number give_new_file_mode(native_handle file) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return ::fchmod(to_fd(file), 0666 & ~mask) == 0 ? 0 : last_error();
}

error_number make_hard_link(const std::string& existing, const std::string& link_path) {
    if (::link(existing.c_str(), link_path.c_str()) == 0) return 0;
    return errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV ? error_not_supported
                                                                   : last_error();
}

error_number reserve_space(native_handle handle, std::uint64_t size) {
#ifdef __linux__
    if (size == 0) return 0;
    for (;;) {
        if (::fallocate(to_fd(handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
            return 0;
        if (errno == EINTR) continue;
        return errno == EOPNOTSUPP || errno == ENOSYS ? error_not_supported : last_error();
    }
#else
    static_cast<void>(handle);
    static_cast<void>(size);
    return error_not_supported;
#endif
}

error_number check_free_space(native_handle handle, std::uint64_t growth) {
    struct statvfs vfs {};
    if (::fstatvfs(to_fd(handle), &vfs) != 0) return last_error();
    std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return free_bytes >= growth ? 0 : ENOSPC;
}

std::uint64_t file_size_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// ---- Interruptions ---------------------------------------------------------

namespace {

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// The one thing a signal handler must reach: the temporary file to remove.
// Changed only while the signals are held, so the handler never sees half
// of a change.
char* cleanup_path = nullptr;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : interrupt_signals) sigaddset(&set, signal);
    return set;
}

extern "C" void remove_and_end(int signal) {
    if (cleanup_path != nullptr) ::unlink(cleanup_path);
    // End as the signal would have: the caller sees it as the cause.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    static_cast<void>(::raise(signal));
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_mask = interrupt_set();
    for (int signal : interrupt_signals) {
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

namespace {

// Replaces the path with the signals held, then restores the mask as it
// was: the caller may be holding them itself.
void replace_cleanup_path(const char* path) {
    sigset_t set = interrupt_set();
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &set, &previous);
    std::free(cleanup_path);
    cleanup_path = path != nullptr ? ::strdup(path) : nullptr;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void set_cleanup_path(const std::string& path) { replace_cleanup_path(path.c_str()); }

void clear_cleanup_path() { replace_cleanup_path(nullptr); }

void hold_interrupts() {
    sigset_t set = interrupt_set();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
    sigset_t set = interrupt_set();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool interrupts_held() {
    sigset_t now;
    if (::sigprocmask(SIG_BLOCK, nullptr, &now) != 0) return false;
    return std::all_of(std::begin(interrupt_signals), std::end(interrupt_signals),
                       [&now](int signal) { return sigismember(&now, signal) == 1; });
}
