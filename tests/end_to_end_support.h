// What the end-to-end tests share: a sandbox per test that runs the built
// binary as a user does, the dialogue's fixed lines and a few code files
// with their records.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

const std::string prompt = "// Input bouwkampcode or tablecode file name; ";
const std::string processing = "// Processing... \r\n";
const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// The cases that need an ordinary user run the tool as uid 65534 when the
// caller is root, and as the caller itself when it is an ordinary user.
inline bool caller_is_root() { return geteuid() == 0; }

inline std::string as_ordinary_user() { return caller_is_root() ? nobody : ""; }

// Why the tool cannot be run as an ordinary user here, or nullptr.
inline const char* why_no_ordinary_user() {
    if (!caller_is_root()) return nullptr;
    static const bool can_switch =
        std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
    return can_switch ? nullptr : "root here may not switch to uid 65534 (no CAP_SETUID/SETGID)";
}

// Whether the suite runs in CI (CI=true), where every tool that
// tests/run_all.sh installs must be at hand.
inline bool runs_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

inline bool has_command(const std::string& command) {
    return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test that needs `command` (from a package tests/run_all.sh installs)
// skips, saying `why`, where it is missing; in CI it fails instead.
#define require_tool(command, why)                                               \
    do {                                                                         \
        if (has_command(command)) break;                                         \
        if (runs_in_ci()) FAIL() << (command) << " is missing in CI: " << (why); \
        GTEST_SKIP() << (command) << " is not installed: " << (why);             \
    } while (false)

#define require_ordinary_user() \
    if (const char* why_not = why_no_ordinary_user(); why_not != nullptr) GTEST_SKIP() << why_not

// The Windows build under wine runs every case but those that need what
// only POSIX has.
#ifdef CODE2OPTION_UNDER_WINE
#define skip_under_wine(reason) GTEST_SKIP() << (reason)
#else
#define skip_under_wine(reason) static_cast<void>(reason)
#endif

// The platform's words for a missing file and a directory in the way.
#ifdef CODE2OPTION_UNDER_WINE
const std::string no_such_file = "File not found";
const std::string is_a_directory = "Is a folder";
const std::string a_directory = "a folder";
#else
const std::string no_such_file = "No such file or directory";
const std::string is_a_directory = "Is a directory";
const std::string a_directory = "a directory";
#endif

inline std::string summary(int count) { return std::to_string(count) + " bouwkamp files \r\n"; }

inline std::string quote(const std::string& text) {
    using namespace std::string_literals;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? "'\\''"s : std::string(1, c);
    return quoted + "'";
}

// A file's permission bits, set-id bits included; 0 where it cannot be seen.
// strace, with the tracee's leak check off: LeakSanitizer cannot work under
// ptrace, and the sanitizer build would fail every traced run on it. The
// address space is laid out without randomness: the sanitizers read
// /proc/self/maps at start-up in a number of reads that follows its
// length, and a test that aims at the Nth read a probe run counted would
// otherwise miss it now and then.
inline const std::string strace_command = "setarch -R strace -E ASAN_OPTIONS=detect_leaks=0 ";

// What strace looks at: only calls on `paths` where any are given, the
// run's main thread unless `every_thread`, and with `show_paths` each
// descriptor's path beside it in the trace (-y).
struct trace_scope {
    std::vector<fs::path> paths;
    bool every_thread = false;
    bool show_paths = false;
};

// strace, quiet, its trace in ../trace, `calls` traced and each of
// `faults` ("CALL:FAULT") injected, over `scope`: every strace line of
// these tests is made here. One fault at most for each kind of call.
inline std::string strace_over(const std::string& calls, const std::vector<std::string>& faults,
                               const trace_scope& scope) {
    std::string launcher = strace_command + (scope.every_thread ? "-f " : "") + "-qq " +
                           (scope.show_paths ? "-y " : "") + "-o ../trace ";
    for (const fs::path& path : scope.paths) launcher += "-P " + quote(path.string()) + " ";
    launcher += "-e trace=" + calls + " ";
    for (const std::string& fault : faults) launcher += "-e inject=" + fault + " ";
    return launcher;
}

// The same, limited to calls on `path` where it is given.
inline std::string strace_with(const std::string& calls, const std::vector<std::string>& faults,
                               const fs::path& path = {}, bool every_thread = false) {
    trace_scope scope{{}, every_thread, false};
    if (!path.empty()) scope.paths.push_back(path);
    return strace_over(calls, faults, scope);
}

// `fault` injected into every kind of `calls`.
inline std::string strace_injecting(const std::string& calls, const std::string& fault,
                                    const fs::path& path = {}, bool every_thread = false) {
    return strace_with(calls, {calls + ":" + fault}, path, every_thread);
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file's owner and group; both -1 where it cannot be seen.
inline std::pair<uid_t, gid_t> owner_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// A sandbox per test: `work` holds the code file; the binary, standard input
// and the captured output sit beside it, so that `work` holds nothing else.
struct sandbox {
    temp_dir root;
    fs::path work = root.path / "work";
    fs::path binary = root.path / "code2option";

    sandbox() {
        fs::create_directory(work);
        fs::permissions(root.path, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
        fs::copy_file(CODE2OPTION_BINARY, binary);
#ifdef CODE2OPTION_WINDOWS_EXE
        fs::copy_file(CODE2OPTION_WINDOWS_EXE, root.path / "code2option.exe");
#endif
    }

    // Runs `prefix code2option` in `work`, with `input` piped in.
    run_result run(const std::string& input, const std::string& prefix = "") const {
        return run_with({}, input, prefix);
    }

    run_result run_with(const std::vector<std::string>& arguments, const std::string& input,
                        const std::string& prefix = "") const {
        write_file(root.path / "stdin", input);
        std::string command =
            "cd " + quote(work.string()) + " && cat ../stdin | (" + prefix + " ../code2option";
        for (const std::string& argument : arguments) command.append(" ").append(quote(argument));
        command += ") >../stdout 2>../stderr";
        int raw = std::system(("sh -c " + quote(command) + " 2>/dev/null").c_str());
        run_result result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_file(root.path / "stdout");
        result.err = read_file(root.path / "stderr");
        return result;
    }

    // The work directory and its files belong to the user as_ordinary_user()
    // runs the tool as: already so where the caller is that user.
    void give_to_ordinary_user() const {
        if (!caller_is_root()) return;
        for (const auto& entry : fs::recursive_directory_iterator(work))
            EXPECT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(chown(work.c_str(), 65534, 65534), 0);
    }

    // A work directory made read-only must not outlive the test for a
    // caller that is not root.
    ~sandbox() { chmod(work.c_str(), 0755); }
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;
};

// A write-back that was refused: the dialogue up to the end of the pass
// (`head`), then "could not write file codes.txt" and the summary of
// `count` codes (of any count where it is -1: the file changed while the
// pass read it); the reason on one line of standard error; status 1; the
// code file byte for byte as `before`, and nothing but `names` beside it.
inline void expect_file_kept(const sandbox& box, const run_result& r, const std::string& head,
                             const std::string& before, int count,
                             const std::set<std::string>& names = {"codes.txt"}) {
    const std::string refused = head + "could not write file codes.txt\r\n";
    if (count >= 0) {
        EXPECT_EQ(r.out, refused + summary(count));
    } else {
        EXPECT_TRUE(r.out.starts_with(refused) && r.out.ends_with(" bouwkamp files \r\n")) << r.out;
    }
    EXPECT_TRUE(r.err.starts_with("code2option: codes.txt: ")) << "standard error: " << r.err;
    EXPECT_TRUE(r.err.ends_with("\r\n")) << "standard error: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "standard error: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == before) << "the code file changed";
    EXPECT_EQ(list_names(box.work), names);
}

#ifdef CODE2OPTION_UNDER_WINE
// The folder that Windows programs run by `user` (a command prefix) take as
// their temporary folder, as wine names it in that user's prefix.
inline fs::path windows_temp_folder(const sandbox& box, const std::string& user) {
    run_result r =
        box.run_with({"--env", "sh", "-c",
                      "wine winepath.exe -u \"$(wine cmd.exe /c echo %TMP% | tr -d '\\r')\""},
                     "", user);
    std::string path = r.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}
#endif

const std::string three_codes =
    "21 112 112 (50,35,27)(8,19)(15,17,11)(6,24)(29,25,9,2)(7,18)(16)(42)(4,37)(33) * 21 : "
    "112x112A\r\n"
    "13 98 97 (56,42)(16,26)(41,13,2)(11,7)(4,3)(29)(28) * 13 : 98x97A\r\n"
    "9 33 32 \"(18,15)(7,8)(14,4)(10,1)(9)\r\n";
const std::string three_records =
    "21 112 112(50,35,27)(8,19)(15,17,11)(6,24)(29,25,9,2)(7,18)(16)(42)(4,37)(33)21 : 112x112A "
    "* 21: : x 112x112A </option>\r\n"
    "13 98 97(56,42)(16,26)(41,13,2)(11,7)(4,3)(29)(28)13 : 98x97A * 13: : x 98x97A "
    "</option>\r\n"
    "9 33 32\"   (18,15)(7,8)(14,4)(10,1)(9) :  x  </option>\r\n";

// Numbered codes of at least `size` bytes, from `first` on, and what they
// convert to.
struct numbered_codes {
    std::string codes;
    std::string records;
    int count = 0;
};

inline numbered_codes make_numbered_codes(std::size_t size, int first = 0) {
    numbered_codes made;
    for (; made.codes.size() < size; ++made.count) {
        std::string n = std::to_string(first + made.count);
        made.codes += n + " 2 3 4 5 6 7 " + n + "\r\n";
        made.records += n + " 2 346 7 " + n + " 5 6: 7 x " + n + " </option>\r\n";
    }
    return made;
}
