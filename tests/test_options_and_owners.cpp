// Owners, permissions, inode flags and the reasons of refusals, end to end:
// who owns a backup copy, what a new output file's bits come from, what a
// rename must keep or leave to an overwrite in place, how a run without
// /proc names its new file, and the small refusals (symbolic-link chains
// and loops, FIFOs, UTF-16 text, the temporary directory). After each run
// the files are compared byte for byte, their owners, modes and inodes
// looked at, and the work directory and TMPDIR listed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end_support.h"

namespace {

using namespace std::string_literals;

#define require_root(what) \
    if (!caller_is_root()) \
    GTEST_SKIP() << (what) << " needs root, and the caller is uid " << geteuid()

#define require_command(command, why) require_tool(command, why)

const std::string converted_codes = processing + "codes.txt\r\n" + summary(3);

// TMPDIR of the run: a directory of its own, open to every user as /tmp is.
fs::path temp_dir_of(const sandbox& box) { return box.root.path / "tmp"; }

void make_temp_dir(const sandbox& box) {
    fs::create_directory(temp_dir_of(box));
    ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 01777), 0);
}

// Runs the tool in `work` with TMPDIR set, started by `launcher` (a command
// prefix: a user, a namespace, strace), `input` on standard input.
run_result run_in(const sandbox& box, const std::string& launcher,
                  const std::vector<std::string>& arguments, const std::string& input = "") {
    return box.run_with(arguments, input,
                        "env TMPDIR=" + quote(temp_dir_of(box).string()) + " " + launcher);
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The output of a shell command line.
std::string output_of(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
        ::pclose(pipe);
    }
    return output;
}

// The run converted the file: its records, nothing left beside it or in TMPDIR.
void expect_converted(const sandbox& box, const run_result& r,
                      const std::set<std::string>& names = {"codes.txt"}) {
    EXPECT_EQ(r.out, converted_codes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == three_records) << "not converted";
    EXPECT_EQ(list_names(box.work), names);
    EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
}

// ---------------------------------------------------------------------------
// Who owns a backup copy
// ---------------------------------------------------------------------------

// A file the user may convert but whose owner a new file cannot get is
// overwritten in place, its backup a copy. The copy gets the file's owner
// where the process may give it; else it is the user's, of the file's
// group where the user is in it, with bits that give nobody more than the
// file gave (and never a set-id bit of the user's).
struct backup_owner_case {
    const char* what;
    bool as_root;  // else as uid 65534, in no group but its own
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t backup_uid;
    gid_t backup_gid;
    mode_t backup_mode;
};

void PrintTo(const backup_owner_case& c, std::ostream* os) { *os << c.what; }

class backup_owner : public testing::TestWithParam<backup_owner_case> {};

TEST_P(backup_owner, is_the_file_s_where_it_can_be_else_the_user_s_with_no_more_access) {
    require_root("giving files to other users");
    const backup_owner_case& c = GetParam();
    if (!c.as_root) require_ordinary_user();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    // The directory is the user's: only the file is another's.
    if (!c.as_root) box.give_to_ordinary_user();
    // A second name keeps root's run in place too, so that its backup is a copy.
    if (c.as_root) fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), c.mode), 0);
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_in(box, c.as_root ? "" : nobody, {"-b", "codes.txt"});
    std::set<std::string> names{"codes.txt", "codes.txt~"};
    if (c.as_root) names.insert("other.txt");
    expect_converted(box, r, names);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before) << "not overwritten in place";
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(c.uid, c.gid));
    EXPECT_EQ(mode_of(box.work / "codes.txt"), c.mode);
    EXPECT_EQ(read_file(box.work / "codes.txt~"), three_codes);
    EXPECT_EQ(owner_of(box.work / "codes.txt~"), std::make_pair(c.backup_uid, c.backup_gid));
    EXPECT_EQ(mode_of(box.work / "codes.txt~"), c.backup_mode);
}

INSTANTIATE_TEST_SUITE_P(
    copies, backup_owner,
    testing::Values(backup_owner_case{"root gives the copy the file's owner and group", true, 1000,
                                      1000, 0640, 1000, 1000, 0640},
                    backup_owner_case{"another owner's group-writable file, the user in its group",
                                      false, 1000, 65534, 0664, 65534, 65534, 0664},
                    // Others may write it; its group only read it: the user's own group
                    // gets no more than the file's group had.
                    backup_owner_case{
                        "another owner's file writable by others, the user not in its group", false,
                        1000, 1000, 0646, 65534, 65534, 0644},
                    backup_owner_case{"its own file of a group it is not in", false, 65534, 0, 0640,
                                      65534, 65534, 0600},
                    // A set-user-ID bit would give the user's powers to whoever runs the copy.
                    backup_owner_case{"its own set-user-ID file of a group it is not in", false,
                                      65534, 0, 04750, 65534, 65534, 0700}),
    [](const testing::TestParamInfo<backup_owner_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// An owner a new file could not get: decided before the pass
// ---------------------------------------------------------------------------

// Root of a user namespace that maps only itself (a rootless container) may
// not give a new file an owner the namespace does not map: the file is
// overwritten in place, keeping its owner, instead of refused at the end.
TEST(unmapped_owner, in_a_user_namespace_means_in_place) {
    require_root("giving the file to uid 1000");
    if (std::system("unshare -r true 2>/dev/null") != 0)
        GTEST_SKIP() << "no user namespace can be made here (unshare -r fails)";
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0666), 0);
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_in(box, "unshare -r", {"codes.txt"});
    expect_converted(box, r);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before) << "not overwritten in place";
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{1000}, gid_t{1000}));
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 0666u);
}

// Any refusal to give the new file the owner (EPERM here, injected into
// the change of owner) is found before the pass and means in place, never
// a failure at the end.
TEST(owner_not_given, a_refused_change_of_owner_means_in_place) {
    require_root("giving the file to uid 65534");
    require_command("strace", "the change of owner is refused through it");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), 0640), 0);
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_in(box, strace_injecting("fchown,fchownat", "error=EPERM"), {"codes.txt"});
    EXPECT_NE(read_file(box.root.path / "trace").find("(INJECTED)"), std::string::npos);
    expect_converted(box, r);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before) << "not overwritten in place";
    EXPECT_EQ(owner_of(box.work / "codes.txt"), std::make_pair(uid_t{65534}, gid_t{65534}));
    EXPECT_EQ(mode_of(box.work / "codes.txt"), 0640u);
}

// ---------------------------------------------------------------------------
// A new output file's permission bits
// ---------------------------------------------------------------------------

// A new OUT is made with mode 0666 and keeps what the umask, or the
// directory's default ACL, makes of it: nothing changes its bits after.
struct new_output_case {
    const char* what;
    const char* umask;
    const char* default_acl;  // for setfacl -d -m; none if empty
    mode_t mode;
    const char* acl;  // what getfacl then says of list.html; unchecked if empty
};

void PrintTo(const new_output_case& c, std::ostream* os) { *os << c.what; }

class new_output : public testing::TestWithParam<new_output_case> {};

TEST_P(new_output, gets_what_the_umask_and_the_default_acl_make_of_0666) {
    const new_output_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    if (*c.default_acl != '\0') {
        require_command("setfacl", "the folder's default ACL is set with it (package acl)");
        if (std::system(("setfacl -d -m " + std::string(c.default_acl) + " " +
                         quote(box.work.string()) + " 2>/dev/null")
                            .c_str()) != 0)
            GTEST_SKIP() << "this file system takes no access control lists";
    }
    run_result r = run_in(box, "sh -c 'umask " + std::string(c.umask) + "; exec \"$0\" \"$@\"'",
                          {"-o", "list.html", "codes.txt"});
    EXPECT_EQ(r.out, converted_codes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "list.html"), three_records);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_codes);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"codes.txt", "list.html"}));
    EXPECT_EQ(mode_of(box.work / "list.html"), c.mode);
    if (*c.acl != '\0') {
        EXPECT_EQ(output_of("getfacl -cpn " + quote((box.work / "list.html").string())), c.acl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    modes, new_output,
    testing::Values(new_output_case{"umask 022", "022", "", 0644, ""},
                    new_output_case{"umask 027", "027", "", 0640, ""},
                    new_output_case{"umask 0", "0", "", 0666, ""},
                    // The default ACL, not the umask, decides: the group and a named
                    // user may write (the mask stays rw), others get nothing.
                    new_output_case{
                        "a default ACL", "022", "u::rw,u:65534:rw,g::r,m::rw,o::-", 0660,
                        "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---\n\n"}),
    [](const testing::TestParamInfo<new_output_case>& info) {
        return name_of_case(info.param.what);
    });

// ---------------------------------------------------------------------------
// Access control lists: the new file and a backup copy
// ---------------------------------------------------------------------------

// A file's access control list as getfacl shows it (no header, ids as
// numbers); empty where getfacl fails.
std::string acl_of(const fs::path& path) {
    return output_of("getfacl -cpn " + quote(path.string()) + " 2>/dev/null");
}

// Whether `user` (a uid) can read `path`: it tries, as that user alone.
bool can_read_as(uid_t user, const fs::path& path) {
    const std::string id = std::to_string(user);
    return std::system(("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups cat " +
                        quote(path.string()) + " >/dev/null 2>&1")
                           .c_str()) == 0;
}

// The new file that replaces the code file, and a backup copy, give exactly
// the code file's access: its access control list, or none, never the
// folder's default one (whose named user could then read them). A copy
// that cannot be the file's owner's is the user's, with no list and no
// more access than anyone had (the owning group's `---` kept as such).
struct acl_case {
    const char* what;
    const char* default_acl;  // the folder's, for setfacl -d -m; none if empty
    const char* file_acl;     // the code file's, for setfacl -m; none if empty
    uid_t uid;                // the code file's owner
    gid_t gid;                // and group (user `gid` is that group's only member)
    mode_t mode;              // before its list is set
    bool second_name;         // other.txt: converted in place
    bool as_nobody;           // run as uid 65534, who owns the folder
    const char* checked;      // the file whose access is checked
    const char* acl;          // what getfacl shows of it
    mode_t checked_mode;
    std::vector<uid_t> may_read;
    std::vector<uid_t> may_not_read;
};

void PrintTo(const acl_case& c, std::ostream* os) { *os << c.what; }

class acl_table : public testing::TestWithParam<acl_case> {};

TEST_P(acl_table, the_new_file_and_the_backup_copy_give_the_code_file_s_access) {
    const acl_case& c = GetParam();
    require_root("giving files to other users");
    require_ordinary_user();
    require_command("setfacl", "the lists are set with it (package acl)");
    require_command("getfacl", "the lists are read with it (package acl)");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    if (c.as_nobody) box.give_to_ordinary_user();
    ASSERT_EQ(chown((box.work / "codes.txt").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod((box.work / "codes.txt").c_str(), c.mode), 0);
    // The sandbox may be searched by anyone; the work folder too.
    ASSERT_EQ(chmod(box.work.c_str(), 0755), 0);
    const auto setfacl = [](const std::string& options, const fs::path& path) {
        return std::system(
                   ("setfacl " + options + " " + quote(path.string()) + " 2>/dev/null").c_str()) ==
               0;
    };
    if (*c.default_acl != '\0' && !setfacl("-d -m " + std::string(c.default_acl), box.work))
        GTEST_SKIP() << "this file system takes no access control lists";
    if (*c.file_acl != '\0') {
        ASSERT_TRUE(setfacl("-m " + std::string(c.file_acl), box.work / "codes.txt"));
    }
    if (c.second_name) fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
    const std::string acl_before = acl_of(box.work / "codes.txt");
    const ino_t before = inode_of(box.work / "codes.txt");
    const bool backup = std::string(c.checked) == "codes.txt~";
    std::vector<std::string> arguments{"codes.txt"};
    if (backup) arguments.insert(arguments.begin(), "-b");
    run_result r = run_in(box, c.as_nobody ? nobody : "", arguments);
    std::set<std::string> names{"codes.txt"};
    if (backup) names.insert("codes.txt~");
    if (c.second_name) names.insert("other.txt");
    expect_converted(box, r, names);
    EXPECT_EQ(inode_of(box.work / "codes.txt") == before, c.second_name || backup);
    if (backup) {
        EXPECT_EQ(read_file(box.work / "codes.txt~"), three_codes);
    } else {
        EXPECT_EQ(acl_of(box.work / "codes.txt"), acl_before) << "the code file's access changed";
    }
    const fs::path checked = box.work / c.checked;
    EXPECT_EQ(acl_of(checked), c.acl);
    EXPECT_EQ(mode_of(checked), c.checked_mode);
    for (const uid_t user : c.may_read) EXPECT_TRUE(can_read_as(user, checked)) << user;
    for (const uid_t user : c.may_not_read) EXPECT_FALSE(can_read_as(user, checked)) << user;
}

const char* const folder_default = "u::rw,u:65534:r,g::r,m::r,o::-";

INSTANTIATE_TEST_SUITE_P(
    lists, acl_table,
    testing::Values(
        // Group-readable: the default list's mask would let the named user read.
        acl_case{"a file without a list, renamed in a folder with a default list",
                 folder_default,
                 "",
                 0,
                 0,
                 0640,
                 false,
                 false,
                 "codes.txt",
                 "user::rw-\ngroup::r--\nother::---\n\n",
                 0640,
                 {},
                 {65534}},
        acl_case{"a backup copy of a file without a list, in a folder with a default list",
                 folder_default,
                 "",
                 0,
                 0,
                 0640,
                 true,
                 false,
                 "codes.txt~",
                 "user::rw-\ngroup::r--\nother::---\n\n",
                 0640,
                 {},
                 {65534}},
        // The owning group (1001) has nothing; the mask shows as its mode bits.
        acl_case{"a backup copy of a file with its own list",
                 "",
                 "u:65534:r,g::---,m::rw",
                 1000,
                 1001,
                 0600,
                 true,
                 false,
                 "codes.txt~",
                 "user::rw-\nuser:65534:r--\ngroup::---\nmask::rw-\nother::---\n\n",
                 0660,
                 {65534, 1000},
                 {1001}},
        acl_case{"the user's own copy of another's file with a list that names the user",
                 "",
                 "u:65534:rw,g::---,m::rw",
                 1000,
                 1001,
                 0600,
                 true,
                 true,
                 "codes.txt~",
                 "user::rw-\ngroup::---\nother::---\n\n",
                 0600,
                 {65534},
                 {1000, 1001}}),
    [](const testing::TestParamInfo<acl_case>& info) { return name_of_case(info.param.what); });

// Where the list cannot be given (the removal of the folder's default list
// from the new file fails, or the setting of the file's own list on the
// backup copy), the run is refused before the file changes, and nothing is
// left.
TEST(access_list, that_cannot_be_given_refuses_the_run_before_the_file_changes) {
    require_root("setting access control lists on files of others");
    require_command("setfacl", "the lists are set with it (package acl)");
    require_command("strace", "the list's setting is failed through it");
    for (const bool own_list : {false, true}) {
        SCOPED_TRACE(own_list ? "the backup copy of a file with a list" : "the new file");
        sandbox box;
        make_temp_dir(box);
        write_file(box.work / "codes.txt", three_codes);
        const std::string folder = quote(box.work.string());
        const std::string file = quote((box.work / "codes.txt").string());
        const std::string set = own_list ? "setfacl -m u:65534:r " + file
                                         : "setfacl -d -m u::rw,u:65534:r,g::r,o::- " + folder;
        if (std::system((set + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system takes no access control lists";
        std::set<std::string> names{"codes.txt"};
        if (own_list) {
            fs::create_hard_link(box.work / "codes.txt", box.work / "other.txt");
            names.insert("other.txt");
        }
        const std::string call = own_list ? "fsetxattr" : "fremovexattr";
        run_result r = run_in(box, strace_injecting(call, "error=EIO"),
                              own_list ? std::vector<std::string>{"-b", "codes.txt"}
                                       : std::vector<std::string>{"codes.txt"});
        EXPECT_NE(read_file(box.root.path / "trace").find("(INJECTED)"), std::string::npos);
        EXPECT_EQ(r.out,
                  processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(3));
        EXPECT_EQ(r.err,
                  "code2option: codes.txt: " +
                      std::string(own_list ? "cannot keep the old content in codes.txt~: " : "") +
                      "Input/output error\r\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(box.work / "codes.txt"), three_codes);
        EXPECT_EQ(list_names(box.work), names);
        EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
    }
}

// ---------------------------------------------------------------------------
// Inode flags
// ---------------------------------------------------------------------------

std::string flags_of(const fs::path& path) {
    const std::string line = output_of("lsattr -d " + quote(path.string()) + " 2>/dev/null");
    return line.substr(0, line.find(' '));
}

// Whether the flags lsattr shows hold each of `letters`.
bool has_flags(const fs::path& path, const std::string& letters) {
    const std::string flags = flags_of(path);
    return !flags.empty() && flags.find_first_not_of("-") != std::string::npos &&
           std::all_of(letters.begin(), letters.end(),
                       [&](char letter) { return flags.find(letter) != std::string::npos; });
}

// Sets no-atime and no-dump on the code file; false where the file system
// has no such flags.
bool set_flags_A_and_d(const sandbox& box) {
    return std::system(("chattr +A +d " + quote((box.work / "codes.txt").string()) + " 2>/dev/null")
                           .c_str()) == 0 &&
           has_flags(box.work / "codes.txt", "Ad");
}

// The new file takes the flags before it replaces the file by rename.
TEST(inode_flags, go_with_the_new_file_of_a_rename) {
    require_command("chattr", "the flags are set with it (package e2fsprogs)");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    if (!set_flags_A_and_d(box)) GTEST_SKIP() << "this file system has no A and d flags";
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r = run_in(box, "", {"codes.txt"});
    expect_converted(box, r);
    EXPECT_NE(inode_of(box.work / "codes.txt"), before) << "not replaced by rename";
    EXPECT_TRUE(has_flags(box.work / "codes.txt", "Ad")) << flags_of(box.work / "codes.txt");
}

// Where the new file cannot take them (the flags' setting refused), the
// file is overwritten in place, and so keeps them.
TEST(inode_flags, that_cannot_be_given_mean_in_place) {
    require_command("chattr", "the flags are set with it (package e2fsprogs)");
    require_command("strace", "the setting of the flags is refused through it");
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    if (!set_flags_A_and_d(box)) GTEST_SKIP() << "this file system has no A and d flags";
    // Which ioctl sets them, counted on a run over a copy of the file.
    write_file(box.root.path / "probe.txt", three_codes);
    ASSERT_EQ(
        std::system(("chattr +A +d " + quote((box.root.path / "probe.txt").string())).c_str()), 0);
    std::istringstream probe(
        output_of("cd " + quote(box.root.path.string()) + " && " + strace_command +
                  "-qq -e trace=ioctl ./code2option probe.txt 2>&1 >/dev/null"));
    int setting = 0;
    int at = 0;
    for (std::string line; std::getline(probe, line);) {
        if (!line.starts_with("ioctl(")) continue;
        ++at;
        if (line.find("FS_IOC_SETFLAGS") != std::string::npos) setting = at;
    }
    ASSERT_GT(setting, 0) << "the probe run set no flags";
    const ino_t before = inode_of(box.work / "codes.txt");
    run_result r =
        run_in(box, strace_injecting("ioctl", "error=EPERM:when=" + std::to_string(setting)),
               {"codes.txt"});
    EXPECT_NE(read_file(box.root.path / "trace").find("FS_IOC_SETFLAGS"), std::string::npos);
    EXPECT_NE(read_file(box.root.path / "trace").find("(INJECTED)"), std::string::npos);
    expect_converted(box, r);
    EXPECT_EQ(inode_of(box.work / "codes.txt"), before) << "not overwritten in place";
    EXPECT_TRUE(has_flags(box.work / "codes.txt", "Ad")) << flags_of(box.work / "codes.txt");
}

// ---------------------------------------------------------------------------
// No /proc, and no link by descriptor
// ---------------------------------------------------------------------------

// Without /proc, an unnamed file can be named only by linkat(AT_EMPTY_PATH),
// which a kernel before 6.10 refuses to an ordinary user with ENOENT (every
// linkat failing so stands for it here). Found before the pass: the file is
// then made with a name from the start, and still replaced by rename.
struct no_proc_case {
    const char* what;
    bool links_refused;
    std::vector<std::string> arguments;
    const char* made;  // the file the run makes or replaces
};

void PrintTo(const no_proc_case& c, std::ostream* os) { *os << c.what; }

class no_proc : public testing::TestWithParam<no_proc_case> {};

TEST_P(no_proc, names_the_new_file_as_the_kernel_allows) {
    require_root("a mount namespace without /proc");
    require_command("strace", "every linkat is failed through it");
    require_command("unshare", "the mount namespace is made with it");
#ifdef CODE2OPTION_SANITIZED
    GTEST_SKIP() << "the sanitizers read /proc as the process starts";
#endif
    if (std::system("unshare -m sh -c 'umount -l /proc' 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace can be made here, or /proc not unmounted in it";
    const no_proc_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    const std::string made = c.made;
    const ino_t before = inode_of(box.work / made);
    std::vector<std::string> faults;
    if (c.links_refused) faults.push_back("linkat:error=ENOENT");
    const std::string launcher = strace_with("linkat,renameat2,rename", faults, {}, true);
    const std::string in_namespace =
        "unshare -m sh -c 'umount -l /proc && test ! -e /proc/self && exec \"$0\" \"$@\"'";
    run_result r = run_in(box, launcher + in_namespace, c.arguments);
    const std::string trace = read_file(box.root.path / "trace");
    EXPECT_EQ(r.out, converted_codes) << trace;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.work / made) == three_records) << "not converted";
    EXPECT_NE(inode_of(box.work / made), before);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"codes.txt", made}));
    EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
    // The probe: a link of the descriptor to ".", which no kernel makes.
    EXPECT_NE(trace.find("\".\", AT_EMPTY_PATH) = -1 " +
                         std::string(c.links_refused ? "ENOENT" : "EEXIST")),
              std::string::npos)
        << trace;
    // A named file is renamed into place; an unnamed one is linked there.
    EXPECT_EQ(trace.find("AT_EMPTY_PATH) = 0") == std::string::npos, c.links_refused) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    linkat, no_proc,
    testing::Values(
        no_proc_case{"links refused, in place of the code file", true, {"codes.txt"}, "codes.txt"},
        no_proc_case{"links refused, a new output file",
                     true,
                     {"-o", "list.html", "codes.txt"},
                     "list.html"},
        no_proc_case{"links by descriptor allowed", false, {"codes.txt"}, "codes.txt"}),
    [](const testing::TestParamInfo<no_proc_case>& info) { return name_of_case(info.param.what); });

// ---------------------------------------------------------------------------
// The temporary directory
// ---------------------------------------------------------------------------

// Where the code file's directory takes no new file, the temporary file
// goes to TMPDIR; when that cannot take it, the reason names the directory.
struct temp_dir_case {
    const char* what;
    bool exists;
    const char* error;
};

void PrintTo(const temp_dir_case& c, std::ostream* os) { *os << c.what; }

class unusable_temp_dir : public testing::TestWithParam<temp_dir_case> {};

TEST_P(unusable_temp_dir, is_named_in_the_reason_and_the_file_kept) {
    require_ordinary_user();
    const temp_dir_case& c = GetParam();
    sandbox box;
    if (c.exists) {
        make_temp_dir(box);
        ASSERT_EQ(chmod(temp_dir_of(box).c_str(), 0555), 0);  // closed to the user
    }
    write_file(box.work / "codes.txt", three_codes);
    box.give_to_ordinary_user();
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    run_result r = run_in(box, as_ordinary_user(), {"codes.txt"});
    ASSERT_EQ(chmod(box.work.c_str(), 0755), 0);
    EXPECT_EQ(r.out, processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(3));
    EXPECT_EQ(r.err, "code2option: codes.txt: cannot make a temporary file in " +
                         temp_dir_of(box).string() + ": " + c.error + "\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(box.work / "codes.txt"), three_codes);
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
    if (c.exists) {
        EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(tmpdir, unusable_temp_dir,
                         testing::Values(temp_dir_case{"missing", false,
                                                       "No such file or directory"},
                                         temp_dir_case{"not writable", true, "Permission denied"}),
                         [](const testing::TestParamInfo<temp_dir_case>& info) {
                             return name_of_case(info.param.what);
                         });

// ---------------------------------------------------------------------------
// Small refusals
// ---------------------------------------------------------------------------

// A chain of symbolic links: `count` links, the first named codes.txt.
void make_link_chain(const sandbox& box, int count) {
    write_file(box.work / "target.txt", three_codes);
    std::string to = "target.txt";
    for (int link = count; link >= 1; --link) {
        const std::string name = link == 1 ? "codes.txt" : "link" + std::to_string(link);
        fs::create_symlink(to, box.work / name);
        to = name;
    }
}

std::set<std::string> chain_names(int count) {
    std::set<std::string> names{"codes.txt", "target.txt"};
    for (int link = 2; link <= count; ++link) names.insert("link" + std::to_string(link));
    return names;
}

// As many links as the kernel follows (40) lead to the file, which is
// converted and the links kept; one more, and the kernel's refusal is said.
TEST(link_chain, of_forty_links_is_followed_as_the_kernel_does) {
    sandbox box;
    make_temp_dir(box);
    make_link_chain(box, 40);
    run_result r = run_in(box, "", {"codes.txt"});
    EXPECT_EQ(r.out, converted_codes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(box.work / "target.txt") == three_records) << "not converted";
    EXPECT_TRUE(fs::is_symlink(box.work / "codes.txt"));
    EXPECT_TRUE(fs::is_symlink(box.work / "link40"));
    EXPECT_EQ(list_names(box.work), chain_names(40));
    EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
}

TEST(link_chain, of_forty_one_links_is_refused_as_the_kernel_refuses_it) {
    sandbox box;
    make_temp_dir(box);
    make_link_chain(box, 41);
    run_result r = run_in(box, "", {"codes.txt"});
    EXPECT_EQ(r.out, "could not open file codes.txt\r\n" + summary(0));
    EXPECT_EQ(r.err, "code2option: codes.txt: Too many levels of symbolic links\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(box.work / "target.txt"), three_codes);
    EXPECT_EQ(list_names(box.work), chain_names(41));
}

// An output file that is a symbolic link loop: refused before any code
// file is read (no line of the dialogue), nothing made.
TEST(output_link_loop, is_refused_before_anything_is_read) {
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", three_codes);
    fs::create_symlink("loop2", box.work / "loop1");
    fs::create_symlink("loop1", box.work / "loop2");
    for (const std::string& output : {"loop1"s, "loop1/list.html"s}) {
        run_result r = run_in(box, "", {"-o", output, "codes.txt"});
        EXPECT_EQ(r.out, "") << output;
        EXPECT_EQ(r.err, "code2option: the output file '" + output +
                             "' is a symbolic link loop; nothing was converted\r\n");
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_EQ(read_file(box.work / "codes.txt"), three_codes);
        EXPECT_EQ(list_names(box.work), (std::set<std::string>{"codes.txt", "loop1", "loop2"}));
    }
}

// A FIFO named as a code file opens without blocking and is said to be no
// regular file, in the dialogue (status 0, as for any name that does not
// open) and as a FILE (status 1).
TEST(fifo, as_a_code_file_is_not_a_regular_file) {
    sandbox box;
    make_temp_dir(box);
    ASSERT_EQ(mkfifo((box.work / "pipe").c_str(), 0644), 0);
    const std::string not_opened = "could not open file pipe\r\n" + summary(0);
    const std::string reason = "code2option: pipe: it is not a regular file\r\n";
    run_result named = run_in(box, "timeout 10", {"pipe"});
    EXPECT_EQ(named.out, not_opened);
    EXPECT_EQ(named.err, reason);
    EXPECT_EQ(named.status, 1);
    run_result typed = run_in(box, "timeout 10", {}, "pipe\n");
    EXPECT_EQ(typed.out, prompt + not_opened);
    EXPECT_EQ(typed.err, reason);
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"pipe"});
}

// ---------------------------------------------------------------------------
// UTF-16 text
// ---------------------------------------------------------------------------

// What Windows PowerShell 5.1 writes with '>': UTF-16 with a byte order mark.
std::string as_utf16(const std::string& text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) bytes += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return bytes;
}

const std::string utf16_reason =
    "code2option: codes.txt: it is UTF-16 text; save it as UTF-8 or ANSI\r\n";
const std::string utf16_refused =
    processing + "codes.txt\r\ncould not write file codes.txt\r\n" + summary(0);

struct utf16_case {
    const char* what;
    std::string file;                    // codes.txt
    std::vector<std::string> arguments;  // none: the name is piped in
};

void PrintTo(const utf16_case& c, std::ostream* os) { *os << c.what; }

class utf16_text : public testing::TestWithParam<utf16_case> {};

TEST_P(utf16_text, is_refused_before_anything_changes) {
    const utf16_case& c = GetParam();
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt", c.file);
    const bool dialogue = c.arguments.empty();
    run_result r = run_in(box, "", c.arguments, dialogue ? "codes.txt\n" : "");
    EXPECT_EQ(r.out, (dialogue ? prompt : "") + utf16_refused);
    EXPECT_EQ(r.err, utf16_reason);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.work / "codes.txt") == c.file) << "the code file changed";
    EXPECT_EQ(list_names(box.work), std::set<std::string>{"codes.txt"});
    EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    refused, utf16_text,
    testing::Values(utf16_case{"little-endian, named", as_utf16(three_codes, false), {"codes.txt"}},
                    utf16_case{"big-endian, named", as_utf16(three_codes, true), {"codes.txt"}},
                    utf16_case{"little-endian, at the prompt", as_utf16(three_codes, false), {}},
                    utf16_case{"records with --force and a backup",
                               as_utf16(three_records, false),
                               {"-f", "-b", "codes.txt"}}),
    [](const testing::TestParamInfo<utf16_case>& info) { return name_of_case(info.param.what); });

// With -o, a UTF-16 code file is one that could not be read: its records
// are left out and the others' written; alone, it leaves OUT unmade.
TEST(utf16_text, with_an_output_file_counts_as_a_file_that_could_not_be_read) {
    sandbox box;
    make_temp_dir(box);
    const std::string codes16 = as_utf16(three_codes, false);
    write_file(box.work / "codes.txt", codes16);
    write_file(box.work / "b.txt", "1 2 3 4 5 6 7 8\n");
    run_result alone = run_in(box, "", {"-o", "list.html", "codes.txt"});
    EXPECT_EQ(alone.out, processing + "codes.txt\r\n" + summary(0));
    EXPECT_EQ(alone.err, utf16_reason +
                             "code2option: list.html: no code file could be read; it was left as "
                             "it was\r\n");
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"b.txt", "codes.txt"}));
    run_result both = run_in(box, "", {"-o", "list.html", "codes.txt", "b.txt"});
    EXPECT_EQ(both.out,
              processing + "codes.txt\r\n" + summary(0) + processing + "b.txt\r\n" + summary(1));
    EXPECT_EQ(both.err, utf16_reason);
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(read_file(box.work / "list.html"), "1 2 346 7 8 5 6: 7 x 8 </option>\r\n");
    EXPECT_TRUE(read_file(box.work / "codes.txt") == codes16);
    EXPECT_EQ(list_names(box.work), (std::set<std::string>{"b.txt", "codes.txt", "list.html"}));
    EXPECT_TRUE(list_names(temp_dir_of(box)).empty());
}

// A UTF-8 byte order mark is left as it always was: part of the first field.
TEST(utf16_text, a_utf8_mark_is_converted_as_before) {
    sandbox box;
    make_temp_dir(box);
    write_file(box.work / "codes.txt",
               "\xEF\xBB\xBF"
               "1 2 3 4 5 6 7 8\r\n");
    run_result r = run_in(box, "", {"codes.txt"});
    EXPECT_EQ(r.out, processing + "codes.txt\r\n" + summary(1));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.work / "codes.txt"),
              "\xEF\xBB\xBF"
              "1 2 346 7 8 5 6: 7 x 8 </option>\r\n");
}

}  // namespace
