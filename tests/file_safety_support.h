// What the file-safety tests share, end to end and in-process: a sandbox
// made ready (its TMPDIR, numbered codes), what a run must leave (its
// status, streams and files, nothing beside them), the changes a test makes
// to a held run's file, and small file systems mounted for one test.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "end_to_end_support.h"

// Cases that give files to uid 65534, set file capabilities or mount.
#define require_root(what) \
    if (!caller_is_root()) \
    GTEST_SKIP() << (what) << " needs root, and the caller is uid " << geteuid()

const std::string no_write_back = "could not write file codes.txt\r\n";
const std::string changed_reason = "the file changed during the run; it was left as it is now";
const std::string busy_reason = "the file is being converted by another run";
const std::string older_backup = "the older backup\n";

inline fs::path temp_dir_of(const sandbox& box) { return box.root.path / "tmp"; }

// The directory TMPDIR names for the run: open to every user, as /tmp is.
inline void make_temp_dir(const sandbox& box) {
    fs::create_directory(temp_dir_of(box));
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 01777), 0);
}

// A case's sandbox made ready: its TMPDIR, and codes.txt holding numbered
// codes of at least `size` bytes (none where 0).
inline numbered_codes fill_sandbox(const sandbox& box, std::size_t size) {
    make_temp_dir(box);
    if (size == 0) return {};
    numbered_codes made = make_numbered_codes(size);
    write_file(box.work / "codes.txt", made.codes);
    return made;
}

// ---- What a run leaves -------------------------------------------------------

// The reason for a failure: one line on standard error ending in CR LF,
// beginning with the program's and the file's names.
inline void expect_reason(const std::string& err, const std::string& prefix) {
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << "standard error: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "standard error: " << err;
    EXPECT_TRUE(err.size() >= 2 && err.compare(err.size() - 2, 2, "\r\n") == 0)
        << "standard error: " << err;
}

// Nothing beside the code file (and `names`) in its directory, nothing in
// TMPDIR: no temporary file outlived the run.
inline void expect_nothing_left(const sandbox& box,
                                const std::set<std::string>& names = {"codes.txt"}) {
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

// A refused write-back of a named code file (see expect_file_kept), and
// nothing in TMPDIR either.
inline void expect_refused(const sandbox& box, const run_result& r, const std::string& before,
                           int count, const std::set<std::string>& names = {"codes.txt"}) {
    expect_file_kept(box, r, processing + "codes.txt\r\n", before, count, names);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

// The same, for exactly this reason.
inline void expect_refused_because(const sandbox& box, const run_result& r,
                                   const std::string& before, int count, const std::string& reason,
                                   const std::set<std::string>& names = {"codes.txt"}) {
    expect_refused(box, r, before, count, names);
    EXPECT_EQ(r.err, "code2option: codes.txt: " + reason + "\r\n");
}

// Bytes that must be exactly `expected`: shown in full where they are few,
// by their sizes and first difference where they are many.
inline void expect_bytes(const std::string& what, const std::string& got,
                         const std::string& expected) {
    if (got.size() + expected.size() <= 4096) {
        EXPECT_EQ(got, expected) << what;
        return;
    }
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == expected) << what << ": " << got.size() << " bytes, not the "
                                 << expected.size() << " expected; they differ from byte "
                                 << differ.first - got.begin();
}

// What a run must leave: its status; both its streams, where given; each
// of `files` in the work directory holding exactly its bytes, beside them
// nothing but `others` (whose bytes the test checks itself), and nothing
// in TMPDIR.
struct run_outcome {
    int status;
    std::optional<std::string> out;
    std::optional<std::string> err;
    std::map<std::string, std::string> files;
    std::set<std::string> others;

    run_outcome(int status, std::optional<std::string> out, std::optional<std::string> err,
                std::map<std::string, std::string> files, std::set<std::string> others = {})
        : status(status),
          out(std::move(out)),
          err(std::move(err)),
          files(std::move(files)),
          others(std::move(others)) {}
};

inline void expect_outcome(const sandbox& box, const run_result& r, const run_outcome& expected) {
    EXPECT_EQ(r.status, expected.status) << "standard output: " << r.out.substr(0, 4096)
                                         << "\nstandard error: " << r.err.substr(0, 4096);
    if (expected.out) expect_bytes("standard output", r.out, *expected.out);
    if (expected.err) expect_bytes("standard error", r.err, *expected.err);
    std::set<std::string> names = expected.others;
    for (const auto& [name, bytes] : expected.files) {
        expect_bytes(name, read_file(box.work / name), bytes);
        names.insert(name);
    }
    expect_nothing_left(box, names);
}

// The dialogue of a run that converted the code file.
inline std::string dialogue_of(const numbered_codes& made) {
    return processing + "codes.txt\r\n" + summary(made.count);
}

// A named code file converted: the dialogue, nothing on standard error,
// status 0, its whole conversion and nothing but `names` left.
inline void expect_converted(const sandbox& box, const run_result& r, const numbered_codes& made,
                             const std::set<std::string>& names = {"codes.txt"}) {
    expect_outcome(box, r, {0, dialogue_of(made), "", {{"codes.txt", made.records}}, names});
}

// The names in `dir` that begin with `stem`.
inline std::vector<std::string> names_beginning(const fs::path& dir, const std::string& stem) {
    const std::set<std::string> names = list_names(dir);
    std::vector<std::string> found;
    std::copy_if(names.begin(), names.end(), std::back_inserter(found),
                 [&stem](const std::string& name) { return name.starts_with(stem); });
    return found;
}

// A file's inode, 0 where it cannot be seen.
inline ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A tmpfs of `options` mounted on the work directory for one test.
struct mounted_tmpfs {
    fs::path at;
    bool mounted = false;
    mounted_tmpfs(const fs::path& where, const std::string& options) : at(where) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    mounted_tmpfs(const mounted_tmpfs&) = delete;
    mounted_tmpfs& operator=(const mounted_tmpfs&) = delete;
    ~mounted_tmpfs() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// The code file on a file system of its own, named in the work folder by
// a symlink: its backup there cannot be a second name of it.
struct code_file_elsewhere {
    mounted_tmpfs disk;
    fs::path real;
    code_file_elsewhere(const sandbox& box, const std::string& options, const std::string& codes)
        : disk(box.root.path / "elsewhere", options), real(disk.at / "real.txt") {
        if (!disk.mounted) return;
        write_file(real, codes);
        fs::create_symlink(real, box.work / "codes.txt");
    }
};

// A code file whose backup the run must copy, not link: on a file system
// of its own, or in the work folder with a second name, other.txt (which
// makes the run convert it in place). Null where it is in the work folder.
inline std::unique_ptr<code_file_elsewhere> place_codes_for_a_copied_backup(
    const sandbox& box, bool elsewhere, const std::string& codes) {
    if (elsewhere) return std::make_unique<code_file_elsewhere>(box, "size=8m", codes);
    write_file(box.work / "codes.txt", codes);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    return nullptr;
}

// In place with a backup on a 1 MiB file system: room for the file, its
// temporary file (1.9 times) and the backup's copy, 3.9 times 240 KB in
// all, but not for the growth, which would need 0.9 times more. The older
// backup holds `older_backup`.
struct no_room_to_grow {
    mounted_tmpfs disk;
    numbered_codes made;
    explicit no_room_to_grow(const sandbox& box)
        : disk(box.work, "size=1M"), made(make_numbered_codes(240 * 1024)) {
        if (!disk.mounted) return;
        write_file(box.work / "codes.txt", made.codes);
        write_file(box.work / "codes.txt~", older_backup);
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    }
};

inline std::string append_a_line(const sandbox& box, const std::string& codes) {
    std::ofstream(box.work / "codes.txt", std::ios::binary | std::ios::app)
        << "7 7 7 7 7 7 7 7\r\n";
    return codes + "7 7 7 7 7 7 7 7\r\n";
}

inline std::string truncate_to_a_few_lines(const sandbox& box, const std::string& codes) {
    const std::size_t cut = codes.find('\n', 1000) + 1;
    fs::resize_file(box.work / "codes.txt", cut);
    return codes.substr(0, cut);
}

// `mv other codes.txt`: the name now leads to another file.
inline std::string replace_by_another_file(const sandbox& box, const std::string& /*codes*/) {
    const std::string other = "9 9 9 9 9 9 9 9\r\nnot converted\r\n";
    write_file(box.root.path / "other", other);
    fs::rename(box.root.path / "other", box.work / "codes.txt");
    return other;
}

// The file under `name` moved out of the work directory (to ../original)
// and a twin put in its place: other bytes, but the same size and
// modification time (`touch -r`), so that only its identity tells it from
// the file the run claimed. Returns the twin's bytes.
inline std::string swap_in_a_twin(const sandbox& box, const std::string& name) {
    const fs::path file = box.work / name;
    std::string twin = read_file(file);
    std::transform(twin.begin(), twin.end(), twin.begin(), [](char byte) {
        return byte == '\r' || byte == '\n' ? byte : byte == '9' ? '8' : '9';
    });
    write_file(box.root.path / "twin", twin);
    fs::last_write_time(box.root.path / "twin", fs::last_write_time(file));
    fs::rename(file, box.root.path / "original");
    fs::rename(box.root.path / "twin", file);
    return twin;
}

inline std::string replace_by_a_twin(const sandbox& box, const std::string& /*codes*/) {
    return swap_in_a_twin(box, "codes.txt");
}

const std::string small_codes = "1 2 3 4 5 6 7 8\r\n";

const std::string busy_line = "code2option: codes.txt: " + busy_reason + "\r\n";
const std::string not_opened = "could not open file codes.txt\r\n" + summary(0);
