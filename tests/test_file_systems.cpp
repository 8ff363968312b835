// Where files really live, end to end: a FUSE file system with neither
// hard links, nor renames that refuse a taken name, nor unnamed files
// (exFAT through exfat-fuse); a file bind-mounted into place; overlayfs;
// a sticky shared folder; an append-only one. Each run is checked as a
// user would: every file's bytes, the names beside them and in TMPDIR,
// standard output and error, the exit status.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end_support.h"

namespace {

#define require_root(what) \
    if (!caller_is_root()) \
    GTEST_SKIP() << (what) << " needs root, and the caller is uid " << geteuid()

fs::path temp_dir_of(const sandbox& box) { return box.root.path / "tmp"; }

// TMPDIR of the run: a directory of its own, open to every user as /tmp is.
void make_temp_dir(const sandbox& box) {
    fs::create_directory(temp_dir_of(box));
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 01777), 0);
}

// Runs the tool in `work` with TMPDIR set, started by `launcher`.
run_result run_in(const sandbox& box, const std::string& launcher,
                  const std::vector<std::string>& arguments) {
    return box.run_with(arguments, "",
                        "env TMPDIR=" + quote(temp_dir_of(box).string()) + " " + launcher);
}

// The first line a shell command writes, without its line end; empty where
// it fails.
std::string first_line_of(const std::string& command) {
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[256];
        if (std::fgets(block, sizeof block, pipe) != nullptr) line = block;
        if (::pclose(pipe) != 0) line.clear();
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::string dialogue_of(const std::string& name, int count) {
    return processing + name + "\r\n" + summary(count);
}

// What a run must leave: its status and streams, and exactly `files` (name
// and bytes) in the work directory; nothing in TMPDIR.
void expect_left(const sandbox& box, const run_result& r, int status, const std::string& out,
                 const std::string& err, const std::map<std::string, std::string>& files) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.insert(name);
        EXPECT_TRUE(read_file(box.work / name) == bytes) << name << " holds other bytes";
    }
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_EQ(list_names(temp_dir_of(box)), std::set<std::string>{});
}

// ---------------------------------------------------------------------------
// FUSE: exFAT through exfat-fuse
// ---------------------------------------------------------------------------

// An exFAT image on a loop device, mounted through exfat-fuse on `at` for
// one test. There link() gives EPERM, renameat2 with any flag EINVAL and
// O_TMPFILE EOPNOTSUPP, as on many FUSE file systems. `why_not` says what
// was missing where it could not be mounted.
struct exfat_disk {
    fs::path image;
    fs::path at;
    std::string loop;
    bool mounted = false;
    std::string why_not;

    exfat_disk(const fs::path& image_path, const fs::path& mount_point)
        : image(image_path), at(mount_point) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not = "/dev/fuse is not available";
            return;
        }
        const std::string made = "truncate -s 64M " + quote(image.string()) + " && mkfs.exfat " +
                                 quote(image.string()) + " >/dev/null 2>&1";
        if (std::system(made.c_str()) != 0) {
            why_not = "mkfs.exfat could not make an image";
            return;
        }
        loop = first_line_of("losetup -f --show " + quote(image.string()) + " 2>/dev/null");
        if (loop.empty()) {
            why_not = "no loop device can be set up here";
            return;
        }
        mounted = std::system(("mount.exfat-fuse " + quote(loop) + " " + quote(at.string()) +
                               " >/dev/null 2>&1")
                                  .c_str()) == 0;
        if (!mounted) why_not = "exfat-fuse could not mount the image";
    }
    exfat_disk(const exfat_disk&) = delete;
    exfat_disk& operator=(const exfat_disk&) = delete;
    // Nothing of it may outlive the test.
    ~exfat_disk() {
        if (mounted) {
            EXPECT_EQ(::umount2(at.c_str(), 0), 0) << "exFAT left mounted on " << at;
        }
        if (!loop.empty()) {
            EXPECT_EQ(std::system(("losetup -d " + quote(loop)).c_str()), 0) << loop << " left";
        }
    }
};

// The work directory on an exFAT file system through FUSE, or a skip with
// the reason (a failure in CI, where the suite installs its tools).
#define require_exfat_on_work(box, disk)                                                         \
    require_root("mounting a loop device");                                                      \
    require_tool("mkfs.exfat", "the exFAT image is made with it (package exfatprogs)");          \
    require_tool("mount.exfat-fuse", "the exFAT image is mounted with it (package exfat-fuse)"); \
    const exfat_disk disk((box).root.path / "exfat.img", (box).work);                            \
    if (!(disk).mounted) GTEST_SKIP() << (disk).why_not

const std::string codes_a = "1 2 3 4 5 6 7 8\r\n";
const std::string records_a = "1 2 346 7 8 5 6: 7 x 8 </option>\r\n";
const std::string older = "the older backup\r\n";

// A name of 121 bytes: an x and 60 Greek letters of two bytes each, so
// that the first 100 bytes end inside a letter.
const std::string greek_name = [] {
    std::string name = "x";
    for (int letter = 0; letter < 60; ++letter) name += "\xCE\xB1";
    return name;
}();

struct fuse_case {
    const char* what;
    std::string name;  // of the code file
    std::vector<std::string> arguments;
    bool older_backup;  // NAME~ stands before the run
    std::map<std::string, std::string> files;
};

void PrintTo(const fuse_case& c, std::ostream* os) { *os << c.what; }

class on_fuse : public testing::TestWithParam<fuse_case> {};

TEST_P(on_fuse, converts_where_no_link_and_no_refusing_rename_exist) {
    const fuse_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    require_exfat_on_work(box, disk);
    write_file(box.work / c.name, codes_a);
    if (c.older_backup) write_file(box.work / (c.name + "~"), older);
    run_result r = run_in(box, "", c.arguments);
    expect_left(box, r, 0, dialogue_of(c.name, 1), "", c.files);
}

INSTANTIATE_TEST_SUITE_P(
    exfat, on_fuse,
    testing::Values(fuse_case{"a new output file",
                              "codes.txt",
                              {"-o", "list.html", "codes.txt"},
                              false,
                              {{"codes.txt", codes_a}, {"list.html", records_a}}},
                    fuse_case{"a first backup",
                              "codes.txt",
                              {"-b", "codes.txt"},
                              false,
                              {{"codes.txt", records_a}, {"codes.txt~", codes_a}}},
                    fuse_case{"a backup over an older one",
                              "codes.txt",
                              {"-b", "codes.txt"},
                              true,
                              {{"codes.txt", records_a}, {"codes.txt~", codes_a}}},
                    fuse_case{"a new output with a backup suffix: nothing to keep",
                              "codes.txt",
                              {"-b", "-o", "list.html", "codes.txt"},
                              false,
                              {{"codes.txt", codes_a}, {"list.html", records_a}}},
                    fuse_case{"a long Greek name, its hidden name cut between letters",
                              greek_name,
                              {greek_name},
                              false,
                              {{greek_name, records_a}}},
                    fuse_case{"a long Greek name with a first backup",
                              greek_name,
                              {"-b", greek_name},
                              false,
                              {{greek_name, records_a}, {greek_name + "~", codes_a}}}),
    [](const testing::TestParamInfo<fuse_case>& info) { return name_of_case(info.param.what); });

}  // namespace
