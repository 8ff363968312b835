// The in-process fault harness (system_call_faults.h): this test program's
// own os(), which gives the run a table of wrappers around the platform's
// calls, and the forked runs that use it. Its state is the test's alone:
// set in the child before the run starts, read by the run's threads under a
// lock.
#include "system_call_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "command_line.h"
#include "file_safety_support.h"
#include "platform.h"

namespace {

// An aim and how many of its calls have gone by.
struct armed_fault {
    // The aim to match; its entry, marker, `after`, `nth`, `and_later`, action and value are read
    // only by take_fault and the wrapper.
    fault aim;
    // False until a call whose line holds `aim.after` has gone by; it starts true on the first
    // call where `after` is empty.
    bool counting = false;
    int seen = 0;
};

// What the wrappers reach: set once in the child before the run.
struct fault_state {
    std::mutex lock;
    std::vector<armed_fault> faults;
    std::string root;  // the sandbox's root, shown as ~
    int record = -1;   // ../calls, appended to
    int held = -1;     // the child's end of the held pipe
    int gate = -1;     // the child's end of the gate pipe
};

// A function-local static, built on first use, so the child's writes in run_child and the
// wrappers' reads reach one object.
fault_state& state() {
    static fault_state the_state;
    return the_state;
}

// Null until run_child arms the faults, so os() gives the native calls everywhere else, the parent
// included.
const system_calls* calls_in_use = nullptr;

// Retries short writes and EINTR; any other failure or a zero-byte write drops the rest without a
// report.
void write_all_of(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// A path as the record shows it: the sandbox's root as ~.
std::string shown(std::string path) {
    const std::string& root = state().root;
    if (!root.empty() && path.starts_with(root)) path = "~" + path.substr(root.size());
    return path;
}

// readlink fills no terminating null, so the string is built from the count it returns; a handle
// with no link shows as "#" and its number.
std::string path_of_handle(native_handle handle) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    const ssize_t got = ::readlink(link.c_str(), target, sizeof target - 1);
    return got < 0 ? "#" + std::to_string(handle) : shown(std::string(target, got));
}

std::string describe(native_handle handle) { return path_of_handle(handle); }
std::string describe(const directory& dir) { return path_of_handle(dir.handle.get()); }
std::string describe(const std::string& name) { return "\"" + name + "\""; }
template <typename other>
std::string describe(const other& /*unshown*/) {
    return "_";
}

// Each argument adds ", " and its description, and the first two characters are cut off, so no
// arguments give "entry()" and two give "entry(a, b)".
template <typename... argument>
std::string describe_call(const char* entry, const argument&... arguments) {
    std::string line;
    ((line += ", " + describe(arguments)), ...);
    return std::string(entry) + "(" + (line.empty() ? line : line.substr(2)) + ")";
}

// The fault aimed at this call, counted; none where no aim takes it.
std::optional<fault> take_fault(const std::string& line) {
    // Every aim counts each call, even once an earlier aim has taken it, so several aims on the
    // same entry keep their own counts; the first aim that matches wins.
    fault_state& s = state();
    const std::scoped_lock locked(s.lock);
    std::optional<fault> taken;
    for (armed_fault& armed : s.faults) {
        const fault& aim = armed.aim;
        if (!armed.counting) {
            armed.counting = aim.after.empty() || line.find(aim.after) != std::string::npos;
            // The call that starts the counting is itself never counted against an aim with an
            // `after`.
            if (!aim.after.empty()) continue;
        }
        if (!line.starts_with(aim.entry + "(") || line.find(aim.marker) == std::string::npos)
            continue;
        ++armed.seen;
        // With nth 2 and and_later, the second and every later matching call are taken; without
        // and_later, only the second.
        if (!taken && (armed.seen == aim.nth || (aim.and_later && armed.seen > aim.nth)))
            taken = aim;
    }
    return taken;
}

template <typename result>
std::string describe_result(const result& r) {
    if constexpr (std::is_integral_v<result>) {
        return std::to_string(r);
    } else if constexpr (std::is_enum_v<result>) {
        return std::to_string(static_cast<long long>(r));
    } else {
        return "_";
    }
}

// Each line goes out in one append to ../calls, in the form `entry(args) = result`, with "
// (INJECTED)" where the result was made up.
void record_call(const std::string& line, const std::string& result, bool injected) {
    write_all_of(state().record, line + " = " + result + (injected ? " (INJECTED)" : "") + "\n");
}

// Tells the test where the run is held and waits until it lets go (or
// ends: the gate then reads as closed).
void hold_here(const std::string& line) {
    // The line goes out first, so wait_until_held in the test learns where the run stopped before
    // the run blocks on the gate; a read of 0 bytes means finish closed the gate, and the run goes
    // on.
    write_all_of(state().held, line + "\n");
    char go = 0;
    while (::read(state().gate, &go, 1) < 0 && errno == EINTR) {
    }
}

// An entry's name, as a template argument.
template <std::size_t size>
struct entry_name {
    char text[size];
    // Not explicit: a string literal names the entry where it is written.
    // cppcheck-suppress noExplicitConstructor
    constexpr entry_name(const char (&name)[size]) { std::copy_n(name, size, text); }
};

template <auto member, entry_name name>
struct wrapped;

template <typename result, typename... argument, result (*system_calls::*member)(argument...),
          entry_name name>
struct wrapped<member, name> {
    // A held call goes on to the real call once let go, and a signalled one goes on too if the
    // signal does not end the run; only a fail skips the platform.
    static result call(argument... arguments) {
        const std::string line = describe_call(name.text, arguments...);
        const std::optional<fault> aimed = take_fault(line);
        if (aimed && aimed->action == fault_action::hold) hold_here(line);
        if (aimed && aimed->action == fault_action::signal)
            ::kill(::getpid(), static_cast<int>(aimed->value));
        if (aimed && aimed->action == fault_action::fail) {
            record_call(line, std::to_string(aimed->value), true);
            if constexpr (std::is_integral_v<result> || std::is_enum_v<result>)
                return static_cast<result>(aimed->value);
            else if constexpr (std::is_void_v<result>)
                return;
        }
        if constexpr (std::is_void_v<result>) {
            (native_system_calls().*member)(arguments...);
            record_call(line, "_", false);
        } else {
            result made = (native_system_calls().*member)(arguments...);
            record_call(line, describe_result(made), false);
            return made;
        }
    }
};

// The designated initializers must follow the order of system_calls' members, as C++ requires;
// #entry turns each member's name into the entry_name that fault aims match.
#define wrap(entry) .entry = wrapped<&system_calls::entry, #entry>::call

const system_calls faulty_calls{
    wrap(read_block),
    wrap(write_some),
    wrap(seek_to_start),
    wrap(truncate_file),
    wrap(sync_file),
    wrap(start_writeback),
    wrap(close_file),
    wrap(identify_file),
    wrap(try_lock),
    wrap(release_lock),
    wrap(open_regular_file),
    wrap(identify_path),
    wrap(classify_output),
    wrap(temporary_directory),
    wrap(lasting_temporary_directory),
    wrap(secure_standard_handles),
    wrap(standard_input_handle),
    wrap(standard_output_handle),
    wrap(standard_error_handle),
    wrap(close_standard_handle),
    wrap(open_directory),
    wrap(locate_file),
    wrap(identify_in),
    wrap(open_for_writing_in),
    wrap(sync_directory),
    wrap(create_unnamed_file),
    wrap(create_file_exclusively),
    wrap(link_open_file),
    wrap(link_entry),
    wrap(list_names_beginning),
    wrap(rename_entry),
    wrap(rename_entry_to_free_name),
    wrap(replace_entry),
    wrap(exchange_entries),
    wrap(remove_entry),
    wrap(keep_past_close),
    wrap(check_renamable_over),
    wrap(keeps_every_name),
    wrap(is_mount_point),
    wrap(rename_would_lose_attributes),
    wrap(copy_file_attributes),
    wrap(give_owner_early),
    wrap(give_inode_flags),
    wrap(give_backup_attributes),
    wrap(give_new_file_mode),
    wrap(read_kept_attributes),
    wrap(restore_kept_attributes),
    wrap(inspect_storage),
    wrap(commit_file_system),
    wrap(reserve_space),
    wrap(check_free_space),
    wrap(file_size_limit),
    wrap(install_interrupt_cleanup),
    wrap(add_cleanup),
    wrap(drop_cleanup),
    wrap(hold_interruptions),
    wrap(let_interruptions_through),
    wrap(accept_interruptions_on_this_thread),
};

#undef wrap

// dup2 gives the copy no O_CLOEXEC, so the redirected stream survives while the opened descriptor
// is closed; status 120 marks a child that could not be set up.
void redirect(const std::string& path, int flags, int to) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, to) != to) ::_exit(120);
    ::close(fd);
}

// The child's side: the sandbox's streams, the faults, then the run as the
// program's main makes it.
[[noreturn]] void run_child(const sandbox& box, const std::vector<std::string>& arguments,
                            const std::vector<fault>& faults, const run_setup& setup) {
    const std::string root = box.root.path.string();
    if (::chdir(box.work.c_str()) != 0) ::_exit(120);
    ::setenv("TMPDIR", (box.root.path / "tmp").c_str(), 1);
    redirect("/dev/null", O_RDONLY, 0);
    redirect(root + "/stdout", O_WRONLY | O_CREAT | O_TRUNC, 1);
    redirect(root + "/stderr", O_WRONLY | O_CREAT | O_TRUNC, 2);
    fault_state& s = state();
    s.root = root;
    s.record = ::open((root + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (const fault& aim : faults) s.faults.push_back({aim});
    // The setup runs before calls_in_use is switched, so its own calls go straight to the
    // platform, unrecorded and never faulted.
    if (setup) setup();
    calls_in_use = &faulty_calls;
    os().secure_standard_handles();
    // An exception leaves status 1, after one reason line on standard error in the program's
    // format; _exit then skips static destructors and atexit handlers.
    int status = 1;
    try {
        status = run_command_line(arguments);
    } catch (const std::exception& error) {
        write_all_of(2, std::string("code2option: ") + error.what() + "\r\n");
    }
    ::_exit(status);
}

}  // namespace

// Both the faulty table and the real run reach the platform through this function, so the wrappers
// call native_system_calls() directly rather than recurse into os().
const system_calls& os() { return calls_in_use != nullptr ? *calls_in_use : native_system_calls(); }

in_process_run start_in_process(const sandbox& box, const std::vector<std::string>& arguments,
                                const std::vector<fault>& faults, const run_setup& setup) {
    int held[2];
    int gate[2];
    in_process_run run;
    if (::pipe2(held, O_CLOEXEC) != 0) return run;
    if (::pipe2(gate, O_CLOEXEC) != 0) return run;
    // Each side closes the pipe ends it does not use; otherwise neither would see the other end
    // close, and a dead child would leave wait_until_held blocked.
    run.child = ::fork();
    if (run.child == 0) {
        ::close(held[0]);
        ::close(gate[1]);
        state().held = held[1];
        state().gate = gate[0];
        run_child(box, arguments, faults, setup);
    }
    ::close(held[1]);
    ::close(gate[0]);
    run.held = held[0];
    run.gate = gate[1];
    return run;
}

bool wait_until_held(in_process_run& run) {
    std::string line;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(run.held, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        // A closed pipe means the child ended, or reached no hold, before writing a full line.
        if (got <= 0) return false;
        if (byte == '\n') break;
        line += byte;
    }
    run.held_at = line;
    return true;
}

// One byte releases one hold; a run that holds again needs another let_go.
void let_go(const in_process_run& run) { write_all_of(run.gate, "g"); }

run_result finish(const sandbox& box, in_process_run& run) {
    // A closed gate lets go of every hold to come.
    if (run.gate >= 0) ::close(run.gate);
    run.gate = -1;
    run_result result;
    int raw = 0;
    // The status follows the shell's rule: an exit code as is, a death by signal as 128 plus its
    // number, e.g. 137 for SIGKILL.
    if (::waitpid(run.child, &raw, 0) == run.child)
        result.status = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                        : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                           : -1;
    if (run.held >= 0) ::close(run.held);
    run.held = -1;
    result.out = read_file(box.root.path / "stdout");
    result.err = read_file(box.root.path / "stderr");
    return result;
}

run_result run_in_process(const sandbox& box, const std::vector<std::string>& arguments,
                          const std::vector<fault>& faults, const run_setup& setup) {
    in_process_run run = start_in_process(box, arguments, faults, setup);
    return finish(box, run);
}

// The file is opened for appending and never truncated, so it holds the calls of every in-process
// run in this sandbox.
std::string recorded_calls(const sandbox& box) { return read_file(box.root.path / "calls"); }
