// The temporary files' life on this platform: the names they get, what each
// way of putting one in place does to the name it goes to, and what an
// interruption removes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "block_writer.h"
#include "temp_files.h"
#include "test_support.h"

namespace {

const std::string new_content = "the conversion\n";
const std::string old_content = "the codes\n";

// A directory of the run's, opened as the run opens one.
void open_box(const temp_dir& box, directory& dir) {
    ASSERT_EQ(os().open_directory(box.path.string(), dir), 0);
}

// A temporary file beside codes.txt holding `new_content`, named where
// `named`.
void make_written_temp(const directory& dir, bool named, temp_file& temp) {
    ASSERT_EQ(create_temp_file(dir, ".codes.txt.", temp), 0);
    ASSERT_EQ(write_all(temp.file.get(), new_content.data(), new_content.size()), 0);
    if (named) {
        ASSERT_EQ(persist_temp_file(dir, ".codes.txt.", temp), 0);
    }
}

// The run's own names, never another's: a hidden stem, then six letters or
// digits; the file is in the directory under it and nowhere else, and goes
// with its removal.
TEST(temp_files, a_name_is_the_stem_and_six_letters_or_digits_and_goes_with_the_file) {
    temp_dir box;
    directory dir;
    open_box(box, dir);
    temp_file temp;
    make_written_temp(dir, true, temp);
    EXPECT_TRUE(std::regex_match(temp.name, std::regex(R"(\.codes\.txt\.[A-Za-z0-9]{6})")))
        << temp.name;
    EXPECT_EQ(list_names(box.path), std::set<std::string>{temp.name});
    EXPECT_EQ(read_file(box.path / temp.name), new_content);
    EXPECT_EQ(remove_temp_file(dir, temp), 0);
    EXPECT_TRUE(temp.name.empty());
    EXPECT_EQ(temp.cleanup, -1);
    EXPECT_FALSE(temp.file.is_open());
    EXPECT_TRUE(list_names(box.path).empty());
}

enum class put { replace_with, rename_over, publish_as };

struct put_case {
    const char* what;
    put how;
    bool named;       // named before it is put in place
    bool old_stands;  // codes.txt holds `old_content` first
    error_number error;
    bool put_in_place;  // codes.txt then holds `new_content`
};

class put_in_place : public testing::TestWithParam<put_case> {};

error_number put_temp(const put_case& c, const directory& dir, temp_file& temp) {
    switch (c.how) {
        case put::replace_with:
            return replace_with(dir, temp, "codes.txt");
        case put::rename_over:
            return rename_over(dir, temp, "codes.txt");
        case put::publish_as:
            break;
    }
    return publish_as(dir, temp, "codes.txt");
}

// Put in place, the file stands under the name alone and its own name is
// forgotten, so that neither a discard nor an interruption removes the name
// it took. Refused, the name keeps what it held, and the file is removed.
TEST_P(put_in_place, leaves_the_name_with_one_content_and_nothing_else) {
    const put_case& c = GetParam();
    SCOPED_TRACE(c.what);
    temp_dir box;
    if (c.old_stands) write_file(box.path / "codes.txt", old_content);
    directory dir;
    open_box(box, dir);
    temp_file temp;
    make_written_temp(dir, c.named, temp);
    EXPECT_EQ(put_temp(c, dir, temp), c.error);
    if (c.put_in_place) {
        EXPECT_TRUE(temp.name.empty());
        EXPECT_EQ(temp.cleanup, -1);
    }
    EXPECT_EQ(remove_temp_file(dir, temp), 0);
    EXPECT_EQ(list_names(box.path), std::set<std::string>{"codes.txt"});
    EXPECT_EQ(read_file(box.path / "codes.txt"), c.put_in_place ? new_content : old_content);
}

INSTANTIATE_TEST_SUITE_P(
    each_way, put_in_place,
    testing::Values(
        put_case{"replaced", put::replace_with, true, true, 0, true},
        put_case{"renamed over", put::rename_over, true, true, 0, true},
        put_case{"published, named", put::publish_as, true, false, 0, true},
        put_case{"published, unnamed", put::publish_as, false, false, 0, true},
        put_case{"published over a file, named", put::publish_as, true, true, EEXIST, false},
        put_case{"published over a file, unnamed", put::publish_as, false, true, EEXIST, false}),
    [](const testing::TestParamInfo<put_case>& info) { return name_of_case(info.param.what); });

// A second name is the same file; removing it leaves the first as it was.
TEST(temp_files, a_link_is_a_second_name_that_goes_alone) {
    temp_dir box;
    write_file(box.path / "codes.txt", old_content);
    directory dir;
    open_box(box, dir);
    temp_file link;
    ASSERT_EQ(link_into(dir, "codes.txt", dir, ".codes.txt~.", link), 0);
    EXPECT_TRUE(std::regex_match(link.name, std::regex(R"(\.codes\.txt~\.[A-Za-z0-9]{6})")))
        << link.name;
    EXPECT_FALSE(link.file.is_open());
    EXPECT_TRUE(fs::equivalent(box.path / "codes.txt", box.path / link.name));
    EXPECT_EQ(remove_temp_file(dir, link), 0);
    EXPECT_EQ(list_names(box.path), std::set<std::string>{"codes.txt"});
    EXPECT_EQ(read_file(box.path / "codes.txt"), old_content);
}

struct interruption_case {
    const char* what;
    bool linked;  // a second name of codes.txt, else a named temporary file
    bool kept;
};

class interrupted : public testing::TestWithParam<interruption_case> {};

// In a child: the clean-up installed, the name made, kept where the case
// says, then SIGTERM. Exits 1 where a step failed.
[[noreturn]] void make_name_and_end(const fs::path& box, const interruption_case& c) {
    os().install_interrupt_cleanup();
    directory dir;
    temp_file temp;
    if (os().open_directory(box.string(), dir) != 0) ::_exit(1);
    const error_number error = c.linked ? link_into(dir, "codes.txt", dir, ".codes.txt.", temp)
                                        : create_temp_file(dir, ".codes.txt.", temp);
    if (error != 0 || (!c.linked && persist_temp_file(dir, ".codes.txt.", temp) != 0)) ::_exit(1);
    if (c.kept) keep_temp_file(temp);
    ::kill(::getpid(), SIGTERM);
    ::_exit(1);
}

// An interruption removes the names the run made and still owns, and only
// those: a kept name and the file it was made for stay.
TEST_P(interrupted, removes_only_the_names_the_run_still_owns) {
    const interruption_case& c = GetParam();
    SCOPED_TRACE(c.what);
    temp_dir box;
    write_file(box.path / "codes.txt", old_content);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) make_name_and_end(box.path, c);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::set<std::string> names = list_names(box.path);
    EXPECT_EQ(names.size(), c.kept ? 2U : 1U);
    EXPECT_EQ(names.count("codes.txt"), 1U);
    EXPECT_EQ(read_file(box.path / "codes.txt"), old_content);
}

INSTANTIATE_TEST_SUITE_P(each_name, interrupted,
                         testing::Values(interruption_case{"a named temporary file", false, false},
                                         interruption_case{"a kept temporary file", false, true},
                                         interruption_case{"a second name", true, false},
                                         interruption_case{"a kept second name", true, true}),
                         [](const testing::TestParamInfo<interruption_case>& info) {
                             return name_of_case(info.param.what);
                         });

}  // namespace
