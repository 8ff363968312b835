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

// ---------------------------------------------------------------------------
// A sticky shared folder
// ---------------------------------------------------------------------------

// A folder open to all with the sticky bit (mode 1777, as /tmp), where the
// user's codes.txt~ is in fact another user's: the backup cannot take that
// name. Found before the file changes, in place (the file has a second
// name) as on the rename path: the file and the older backup as they were,
// nothing left.
class sticky_folder : public testing::TestWithParam<bool> {};

TEST_P(sticky_folder, a_backup_name_of_another_user_refuses_the_run_before_the_file_changes) {
    const bool in_place = GetParam();
    require_root("giving files to other users");
    require_ordinary_user();
    sandbox box;
    make_temp_dir(box);
    ASSERT_EQ(chmod(box.work.c_str(), 01777), 0);
    write_file(box.work / "codes.txt", codes_a);
    write_file(box.work / "codes.txt~", older);
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt~").c_str(), 0666), 0);  // its owner stays root
    std::map<std::string, std::string> files{{"codes.txt", codes_a}, {"codes.txt~", older}};
    if (in_place) {
        fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
        files["other.txt"] = codes_a;
    }
    run_result r = run_in(box, nobody, {"-b", "codes.txt"});
    expect_left(box, r, 1,
                processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                "code2option: codes.txt: cannot keep the old content in codes.txt~: Operation not "
                "permitted\r\n",
                files);
}

INSTANTIATE_TEST_SUITE_P(backup, sticky_folder, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "in_place" : "by_rename");
                         });

// ---------------------------------------------------------------------------
// An append-only folder
// ---------------------------------------------------------------------------

// chattr +a on the work directory for one test, taken off again at its end.
struct append_only_folder {
    fs::path at;
    bool set = false;
    explicit append_only_folder(const fs::path& where) : at(where) {
        set = std::system(("chattr +a " + quote(at.string()) + " 2>/dev/null").c_str()) == 0;
    }
    append_only_folder(const append_only_folder&) = delete;
    append_only_folder& operator=(const append_only_folder&) = delete;
    ~append_only_folder() {
        if (set) {
            EXPECT_EQ(std::system(("chattr -a " + quote(at.string())).c_str()), 0);
        }
    }
};

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder that takes new names but neither renames nor removals: found
// before anything is made there, the file is converted in place with its
// copy in TMPDIR, and nothing is left. A backup needs a rename there, and
// so refuses the run before anything changes; an existing OUT goes in
// place too.
struct append_only_case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;
    const char* kept_inode;  // the file converted in place; none if null
};

void PrintTo(const append_only_case& c, std::ostream* os) { *os << c.what; }

class append_only : public testing::TestWithParam<append_only_case> {};

TEST_P(append_only, a_folder_that_keeps_every_name_gets_nothing_made_in_it) {
    const append_only_case& c = GetParam();
    require_root("setting the append-only flag");
    require_tool("chattr", "the flag is set with it (package e2fsprogs)");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", codes_a);
    write_file(box.work / "list.html", "the old page\n");
    const ino_t before = c.kept_inode == nullptr ? 0 : inode_of(box.work / c.kept_inode);
    const append_only_folder flag(box.work);
    if (!flag.set) GTEST_SKIP() << "this file system has no append-only flag";
    run_result r = run_in(box, "", c.arguments);
    expect_left(box, r, c.status, c.out, c.err, c.files);
    if (c.kept_inode != nullptr) {
        EXPECT_EQ(inode_of(box.work / c.kept_inode), before) << "not converted in place";
    }
}

INSTANTIATE_TEST_SUITE_P(
    chattr, append_only,
    testing::Values(append_only_case{"the code file",
                                     {"codes.txt"},
                                     0,
                                     dialogue_of("codes.txt", 1),
                                     "",
                                     {{"codes.txt", records_a}, {"list.html", "the old page\n"}},
                                     "codes.txt"},
                    append_only_case{"an existing output file",
                                     {"-o", "list.html", "codes.txt"},
                                     0,
                                     dialogue_of("codes.txt", 1),
                                     "",
                                     {{"codes.txt", codes_a}, {"list.html", records_a}},
                                     "list.html"},
                    append_only_case{"a new output file",
                                     {"-o", "new.html", "codes.txt"},
                                     0,
                                     dialogue_of("codes.txt", 1),
                                     "",
                                     {{"codes.txt", codes_a},
                                      {"list.html", "the old page\n"},
                                      {"new.html", records_a}},
                                     nullptr},
                    append_only_case{
                        "the code file with a backup",
                        {"-b", "codes.txt"},
                        1,
                        processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                        "code2option: codes.txt: cannot keep the old content in codes.txt~: "
                        "Operation not permitted\r\n",
                        {{"codes.txt", codes_a}, {"list.html", "the old page\n"}},
                        nullptr}),
    [](const testing::TestParamInfo<append_only_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// A file bind-mounted into place
// ---------------------------------------------------------------------------

// A single file bind-mounted over a name in the work directory, as
// `docker run -v` or a Kubernetes subPath does, for one test.
struct bound_file {
    fs::path at;
    bool mounted = false;
    bound_file(const fs::path& source, const fs::path& target) : at(target) {
        write_file(target, "");
        mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    bound_file(const bound_file&) = delete;
    bound_file& operator=(const bound_file&) = delete;
    ~bound_file() {
        if (mounted) {
            EXPECT_EQ(::umount2(at.c_str(), 0), 0) << at << " left mounted";
        }
    }
};

// A code file or OUT that is a mount point cannot be renamed over: it is
// converted in place (its content overwritten, as safely as ever), with or
// without a backup, instead of refused once the pass is done.
struct bound_case {
    const char* what;
    const char* bound;  // the name in the work directory that is a mount point
    std::vector<std::string> arguments;
    std::map<std::string, std::string> files;  // but the bound name
    std::string source_after;                  // what the bound file then holds
};

void PrintTo(const bound_case& c, std::ostream* os) { *os << c.what; }

class bind_mount : public testing::TestWithParam<bound_case> {};

TEST_P(bind_mount, of_a_single_file_is_converted_in_place) {
    const bound_case& c = GetParam();
    require_root("a bind mount");
    sandbox box;
    make_temp_dir(box);
    const fs::path source = box.root.path / "source.txt";
    const std::string bound = c.bound;
    write_file(source, bound == "codes.txt" ? codes_a : "the old page\n");
    if (bound != "codes.txt") write_file(box.work / "codes.txt", codes_a);
    const bound_file mount(source, box.work / bound);
    if (!mount.mounted) GTEST_SKIP() << "a single file cannot be bind-mounted here";
    run_result r = run_in(box, "", c.arguments);
    std::map<std::string, std::string> files = c.files;
    files[bound] = c.source_after;
    expect_left(box, r, 0, dialogue_of("codes.txt", 1), "", files);
    EXPECT_EQ(read_file(source), c.source_after);
}

INSTANTIATE_TEST_SUITE_P(
    containers, bind_mount,
    testing::Values(bound_case{"the code file", "codes.txt", {"codes.txt"}, {}, records_a},
                    bound_case{"the code file with a backup",
                               "codes.txt",
                               {"-b", "codes.txt"},
                               {{"codes.txt~", codes_a}},
                               records_a},
                    bound_case{"the output file",
                               "list.html",
                               {"-o", "list.html", "codes.txt"},
                               {{"codes.txt", codes_a}},
                               records_a},
                    bound_case{"the output file with a backup",
                               "list.html",
                               {"-b", "-o", "list.html", "codes.txt"},
                               {{"codes.txt", codes_a}, {"list.html~", "the old page\n"}},
                               records_a}),
    [](const testing::TestParamInfo<bound_case>& info) { return name_of_case(info.param.what); });

// A backup name that is a mount point cannot be renamed over either: found
// before the file changes, in place (the file has a second name) as by
// rename. The file, and what is mounted there, stay as they were.
TEST(bind_mount, over_the_backup_s_name_refuses_the_run_before_the_file_changes) {
    require_root("a bind mount");
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "by rename");
        sandbox box;
        make_temp_dir(box);
        const fs::path source = box.root.path / "source.txt";
        write_file(source, older);
        write_file(box.work / "codes.txt", codes_a);
        std::map<std::string, std::string> files{{"codes.txt", codes_a}, {"codes.txt~", older}};
        if (in_place) {
            fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
            files["other.txt"] = codes_a;
        }
        const bound_file mount(source, box.work / "codes.txt~");
        if (!mount.mounted) GTEST_SKIP() << "a single file cannot be bind-mounted here";
        run_result r = run_in(box, "", {"-b", "codes.txt"});
        expect_left(box, r, 1,
                    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(1),
                    "code2option: codes.txt: cannot keep the old content in codes.txt~: Device or "
                    "resource busy\r\n",
                    files);
        EXPECT_EQ(read_file(source), older);
    }
}

}  // namespace
