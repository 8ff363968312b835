// What the tool does so that a power cut during an overwrite in place finds
// a whole copy of the conversion, shown end to end without cutting power:
// the copy goes to storage that outlives a reboot (never only to a
// temporary directory in memory), and on a copy-on-write file system the
// free space must hold the whole new content before the first byte of the
// file changes. Each case runs in a mount namespace of its own, as root,
// and the tool as an ordinary user.
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <set>
#include <string>

#include "end_to_end_support.h"

namespace {

#define require_root_and_ordinary_user()                                                 \
    if (!caller_is_root()) GTEST_SKIP() << "mounting needs root, and the caller is not"; \
    require_ordinary_user()

#define require_mount_namespace()                            \
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) \
    GTEST_SKIP() << "the caller may not make a mount namespace (unshare -m)"

bool is_in_memory(const fs::path& path) {
    struct statfs fs {};
    constexpr long tmpfs_magic = 0x01021994;
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == tmpfs_magic;
}

#define require_directory_on_disk(box)                             \
    if (is_in_memory((box).root.path))                             \
    GTEST_SKIP() << "the test's own directory " << (box).root.path \
                 << " is in memory: the cases need a directory on a disk to stand for /var/tmp"

int run_shell_line(const std::string& command) {
    return std::system(("sh -c " + quote(command)).c_str());
}

std::string read_listing(const fs::path& path) {
    std::string listing = read_file(path);
    std::string names;
    for (char c : listing) names += c == '\n' ? ' ' : c;
    return names;
}

// ---- Where the complete copy goes --------------------------------------------

enum class var_tmp_kind { on_disk, in_memory, closed };

struct copy_place_case {
    const char* what;
    var_tmp_kind var_tmp;
    bool torn;           // the overwrite fails part-way (EIO on the second write)
    const char* reason;  // why a refused run was refused, {T} for TMPDIR; "" where it was not
};

void PrintTo(const copy_place_case& c, std::ostream* os) { *os << c.what; }

class copy_place : public testing::TestWithParam<copy_place_case> {};

// codes.txt of the ordinary user in a directory it may not write: the run
// goes in place, and its whole conversion goes to a temporary directory.
// TMPDIR is a tmpfs; /var/tmp is, as the case says, a directory on disk
// (`lasting`, open to all), a tmpfs, or a directory closed to the user.
TEST_P(copy_place, outlives_a_power_cut_or_the_run_is_refused) {
    require_root_and_ordinary_user();
    require_mount_namespace();
    const copy_place_case& c = GetParam();
    sandbox box;
    require_directory_on_disk(box);
    const auto [codes, records, count] = make_numbered_codes(std::size_t{1} << 20);
    write_file(box.work / "codes.txt", codes);
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    const fs::path temp = box.root.path / "tmp";
    const fs::path lasting = box.root.path / "lasting";
    fs::create_directory(temp);
    fs::create_directory(lasting);
    ASSERT_EQ(chmod(lasting.c_str(), c.var_tmp == var_tmp_kind::closed ? 0755 : 01777), 0);

    const std::string var_tmp = c.var_tmp == var_tmp_kind::in_memory
                                    ? "mount -t tmpfs -o size=8m,mode=1777 tmpfs /var/tmp"
                                    : "mount --bind " + quote(lasting.string()) + " /var/tmp";
    const std::string fault =
        c.torn ? "setarch -R strace -E ASAN_OPTIONS=detect_leaks=0 -qq -o ../trace -P " +
                     quote((box.work / "codes.txt").string()) +
                     " -e trace=write,pwrite64,writev"
                     " -e inject=write,pwrite64,writev:error=EIO:when=2 "
               : "";
    // The temporary directories are listed before the namespace, and its
    // tmpfs mounts, end.
    const std::string inside =
        "mount -t tmpfs -o size=8m,mode=1777 tmpfs " + quote(temp.string()) + " && " + var_tmp +
        " && cd " + quote(box.work.string()) + " && TMPDIR=" + quote(temp.string()) + " " + fault +
        nobody + "../code2option codes.txt </dev/null >../stdout 2>../stderr; s=$?; ls -A " +
        quote(temp.string()) + " >../in_tmpdir; ls -A /var/tmp >../in_var_tmp; exit $s";
    const int raw = run_shell_line("unshare -m --propagation private sh -c " + quote(inside));
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const std::string out = read_file(box.root.path / "stdout");
    const std::string err = read_file(box.root.path / "stderr");

    EXPECT_EQ(read_listing(box.root.path / "in_tmpdir"), "") << "left in TMPDIR";
    const std::set<std::string> in_var_tmp = list_names(lasting);
    if (*c.reason != '\0') {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out,
                  processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(count));
        std::string reason = c.reason;
        reason.replace(reason.find("{T}"), 3, temp.string());
        EXPECT_EQ(err, "code2option: codes.txt: " + reason + "\r\n");
        EXPECT_TRUE(read_file(box.work / "codes.txt") == codes) << "the code file changed";
        EXPECT_EQ(read_listing(box.root.path / "in_var_tmp"), "") << "left in /var/tmp";
        EXPECT_TRUE(in_var_tmp.empty());
    } else if (c.torn) {
        ASSERT_EQ(in_var_tmp.size(), 1u) << "the whole conversion is not kept in /var/tmp";
        const std::string kept = *in_var_tmp.begin();
        EXPECT_TRUE(kept.starts_with("codes.txt.")) << kept;
        EXPECT_TRUE(read_file(lasting / kept) == records);
        EXPECT_EQ(err,
                  "code2option: codes.txt: Input/output error; the file is damaged, and its "
                  "whole conversion is in /var/tmp/" +
                      kept + "\r\n");
        EXPECT_EQ(status, 1);
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(read_file(box.work / "codes.txt") == records) << "not converted";
        EXPECT_TRUE(in_var_tmp.empty());
    }
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    in_memory_TMPDIR, copy_place,
    testing::Values(
        copy_place_case{"var tmp on disk takes the copy", var_tmp_kind::on_disk, false, ""},
        copy_place_case{"var tmp on disk keeps the copy of a torn overwrite", var_tmp_kind::on_disk,
                        true, ""},
        copy_place_case{"var tmp in memory too refuses", var_tmp_kind::in_memory, false,
                        "the temporary directory {T} is in memory, and so is /var/tmp: no copy of "
                        "the conversion would outlive a power cut"},
        copy_place_case{"var tmp closed refuses", var_tmp_kind::closed, false,
                        "the temporary directory {T} is in memory, and cannot make a temporary "
                        "file in /var/tmp: Permission denied"}),
    [](const testing::TestParamInfo<copy_place_case>& info) {
        return name_of_case(info.param.what);
    });

// ---- The backup's steps -------------------------------------------------------

struct backup_step_case {
    const char* what;
    bool older_backup;
    const char* faults;  // strace's -e inject words
    const char* reason;  // what the run says
};

void PrintTo(const backup_step_case& c, std::ostream* os) { *os << c.what; }

class failed_replacement : public testing::TestWithParam<backup_step_case> {};

// On the rename path with --backup the new file swaps names with the old,
// and the codes then take the backup's name from the hidden one the swap
// gave them (over an older backup, whose hidden second name keeps it).
// Where names cannot be swapped, the codes take the backup's name as a
// second name of the file before the new file replaces it. When a step
// fails, the file and the older backup are as they were (a swap is swapped
// back), and no name of the run is left.
TEST_P(failed_replacement, leaves_the_file_and_the_older_backup_as_they_were) {
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed: the fault of this test is injected with it";
    const backup_step_case& c = GetParam();
    sandbox box;
    fs::create_directory(box.root.path / "tmp");
    const std::string codes =
        "13 98 97 (56,42)(16,26)(41,13,2)(11,7)(4,3)(29)(28) * 13 : 98x97A\r\n";
    write_file(box.work / "codes.txt", codes);
    std::set<std::string> names{"codes.txt"};
    if (c.older_backup) {
        write_file(box.work / "codes.txt~", "the older backup\n");
        names.insert("codes.txt~");
    }
    const run_result r = box.run_with(
        {"--backup", "codes.txt"}, "",
        "env TMPDIR=../tmp setarch -R strace -E ASAN_OPTIONS=detect_leaks=0 -qq -o ../trace "
        "-e trace=rename,renameat,renameat2 " +
            std::string(c.faults));
    ASSERT_NE(read_file(box.root.path / "trace").find("(INJECTED)"), std::string::npos)
        << read_file(box.root.path / "trace");
    expect_file_kept(box, r, processing + "codes.txt\r\n", codes, 1, names);
    EXPECT_EQ(r.err, "code2option: codes.txt: " + std::string(c.reason) + "\r\n");
    if (c.older_backup) {
        EXPECT_EQ(read_file(box.work / "codes.txt~"), "the older backup\n");
    }
    EXPECT_EQ(list_names(box.root.path / "tmp"), std::set<std::string>{});
}

// The swap is the run's first renameat2; the backup takes its name over an
// older backup with renameat, else with renameat2; without the swap the
// file takes its own with renameat.
const char* const swap_fails = "-e inject=renameat2:error=EIO:when=1";
const char* const io_error = "Input/output error";
const char* const backup_failed = "cannot keep the old content in codes.txt~: Input/output error";

INSTANTIATE_TEST_SUITE_P(
    with_a_backup, failed_replacement,
    testing::Values(backup_step_case{"the swap over an older backup", true, swap_fails, io_error},
                    backup_step_case{"the swap with no older backup", false, swap_fails, io_error},
                    backup_step_case{"the backup's rename after the swap over an older backup",
                                     true, "-e inject=renameat:error=EIO:when=1", backup_failed},
                    backup_step_case{"the backup's rename after the swap with no older backup",
                                     false, "-e inject=renameat2:error=EIO:when=2", backup_failed},
                    backup_step_case{"no swap, the file's rename over an older backup", true,
                                     "-e inject=renameat2:error=EINVAL:when=1 "
                                     "-e inject=renameat:error=EIO:when=2",
                                     io_error},
                    backup_step_case{"no swap, the file's rename with no older backup", false,
                                     "-e inject=renameat2:error=EINVAL:when=1 "
                                     "-e inject=renameat:error=EIO:when=1",
                                     io_error}),
    [](const testing::TestParamInfo<backup_step_case>& info) {
        return name_of_case(info.param.what);
    });

// ---- What a copy-on-write file system must hold ------------------------------

// A btrfs image mounted on the sandbox's work directory for one test.
struct mounted_btrfs {
    fs::path at;
    bool mounted = false;
    explicit mounted_btrfs(const sandbox& box) : at(box.work) {
        const fs::path image = box.root.path / "btrfs.img";
        mounted =
            run_shell_line("truncate -s 128M " + quote(image.string()) + " && mkfs.btrfs -q -f " +
                           quote(image.string()) + " >/dev/null 2>&1 && mount -o loop " +
                           quote(image.string()) + " " + quote(at.string()) + " 2>/dev/null") == 0;
    }
    mounted_btrfs(const mounted_btrfs&) = delete;
    mounted_btrfs& operator=(const mounted_btrfs&) = delete;
    ~mounted_btrfs() {
        if (mounted) run_shell_line("umount " + quote(at.string()));
    }
};

std::uint64_t free_bytes_of(const fs::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

struct copy_on_write_case {
    const char* what;
    double free_for_records;  // the free space before the run, in sizes of the conversion
    bool converted;
};

void PrintTo(const copy_on_write_case& c, std::ostream* os) { *os << c.what; }

class copy_on_write : public testing::TestWithParam<copy_on_write_case> {};

// codes.txt with a second name, so that it is overwritten in place, on a
// btrfs whose free space, before the run, holds the temporary copy and as
// much again as the case says. A reservation on btrfs holds no room for
// rewriting blocks the file has: without the check of the whole new
// content, the overwrite would run out of room part-way.
TEST_P(copy_on_write, overwrites_only_what_the_free_space_holds_whole) {
    if (!caller_is_root()) GTEST_SKIP() << "mounting needs root, and the caller is not";
    if (std::system("mkfs.btrfs --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
    const copy_on_write_case& c = GetParam();
    sandbox box;
    const mounted_btrfs disk(box);
    if (!disk.mounted) GTEST_SKIP() << "no btrfs image could be made and mounted here";
    const auto [codes, records, count] = make_numbered_codes(std::size_t{2} << 20);
    write_file(box.work / "codes.txt", codes);
    fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    ASSERT_EQ(run_shell_line("sync -f " + quote(box.work.string())), 0);
    const auto wanted = static_cast<std::uint64_t>(static_cast<double>(records.size()) *
                                                   (1.0 + c.free_for_records));
    const std::uint64_t free_now = free_bytes_of(box.work);
    ASSERT_GT(free_now, wanted + (std::uint64_t{8} << 20)) << "the image is too small";
    ASSERT_EQ(run_shell_line("fallocate -l " + std::to_string(free_now - wanted) + " " +
                             quote((box.work / "filler").string()) + " && sync -f " +
                             quote(box.work.string())),
              0);
    fs::create_directory(box.root.path / "tmp");

    // The backup takes its name over an older one with renameat, else with
    // renameat2; the file takes its own with renameat.
    const run_result r = box.run_with({"codes.txt"}, "", "env TMPDIR=../tmp");
    const std::set<std::string> names{"codes.txt", "filler", "other.txt"};
    if (c.converted) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(box.work / "codes.txt") == records) << "not converted";
    } else {
        expect_file_kept(box, r, processing + "codes.txt\r\n", codes, count, names);
        EXPECT_EQ(r.err, "code2option: codes.txt: No space left on device\r\n");
    }
    EXPECT_TRUE(read_file(box.work / "other.txt") == read_file(box.work / "codes.txt"))
        << "the second name no longer leads to the file";
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(list_names(box.root.path / "tmp"), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    btrfs, copy_on_write,
    testing::Values(copy_on_write_case{"room for two copies is enough", 2.0, true},
                    copy_on_write_case{"a reservation alone is not enough", 0.5, false}),
    [](const testing::TestParamInfo<copy_on_write_case>& info) {
        return name_of_case(info.param.what);
    });

}  // namespace
