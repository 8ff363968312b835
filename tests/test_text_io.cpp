// The byte rules of reading and writing, the count pass and the pass that
// counts and converts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "conversion_run.h"
#include "file_replacement.h"
#include "plain_models.h"
#include "test_support.h"
#include "text_io.h"

namespace {

using namespace std::string_literals;

// Opens a file to be read through a buffer of `block_size` bytes.
void open_in_blocks(input_stream& in, const fs::path& file, std::size_t block_size) {
    open_code_file_for_reading(in, file.string());
    in.buffer.resize(block_size);
}

// Reads every line of a file with read buffers of `block_size` bytes, as
// the conversion does: views, and one spill for the lines that need it.
std::vector<std::string> read_lines(const fs::path& file, std::size_t block_size) {
    input_stream in;
    open_in_blocks(in, file, block_size);
    std::vector<std::string> lines;
    line_spill spill;
    std::string_view line;
    while (read_text_line_view(in, line, spill)) lines.emplace_back(line);
    EXPECT_EQ(in.state, read_state::failed_at_end);
    EXPECT_TRUE(line.empty());
    return lines;
}

// Skips every line of a file; for each, whether it held anything.
std::vector<bool> skip_lines(const fs::path& file, std::size_t block_size) {
    input_stream in;
    open_in_blocks(in, file, block_size);
    std::vector<bool> held;
    bool holds_text = false;
    while (skip_text_line(in, holds_text)) held.push_back(holds_text);
    EXPECT_EQ(in.state, read_state::failed_at_end);
    return held;
}

std::vector<bool> non_empty(const std::vector<std::string>& lines) {
    std::vector<bool> held(lines.size());
    std::transform(lines.begin(), lines.end(), held.begin(),
                   [](const std::string& line) { return !line.empty(); });
    return held;
}

struct line_case {
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(read_text_line, follows_the_input_text_rules) {
    const line_case cases[] = {
        {"A\r\nB\r\n", {"A", "B"}},
        {"A\rB\n", {"AB"}},
        {"A\n\nB", {"A", "", "B"}},
        {"\r\n", {""}},
        {"\r\r\r", {}},
        {"", {}},
        {"A\r", {"A"}},
        {"A\n\x1a"
         "B\n",
         {"A"}},
        {"\x1a"
         "A\n",
         {}},
        {"\0\x7f\x80\xff\n"s, {"\0\x7f\x80\xff"s}},
    };
    temp_dir dir;
    for (const line_case& c : cases) {
        write_file(dir.path / "f", c.bytes);
        EXPECT_EQ(read_lines(dir.path / "f", 4096), c.lines) << testing::PrintToString(c.bytes);
        EXPECT_EQ(skip_lines(dir.path / "f", 4096), non_empty(c.lines))
            << testing::PrintToString(c.bytes);
    }
}

TEST(read_text_line, gives_the_same_lines_for_every_block_size) {
    // CR, LF, CR LF, runs of CR and a late 0x1A land on every block boundary.
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        bytes += std::string(static_cast<std::size_t>(i % 7), 'a' + i % 26);
        bytes += (i % 3 == 0) ? "\r\n" : (i % 3 == 1) ? "\n" : "\r\r";
        if (i % 5 == 0) bytes += "\n\r";
    }
    bytes +=
        "tail\x1a"
        "after the end\n";
    temp_dir dir;
    write_file(dir.path / "f", bytes);
    std::vector<std::string> expected = model_lines(bytes);
    ASSERT_EQ(expected.back(), "tail");
    for (std::size_t block = 1; block <= bytes.size() + 1; ++block) {
        ASSERT_EQ(read_lines(dir.path / "f", block), expected) << "block size " << block;
        ASSERT_EQ(skip_lines(dir.path / "f", block), non_empty(expected)) << "block " << block;
    }
}

TEST(read_text_line, delivers_a_line_longer_than_any_buffer) {
    std::string big(700000, 'x');
    big[350000] = '\r';
    temp_dir dir;
    write_file(dir.path / "f", big + "\r\nshort");
    std::string expected = big;
    expected.erase(350000, 1);
    EXPECT_EQ(read_lines(dir.path / "f", 256 * 1024),
              (std::vector<std::string>{expected, "short"}));
}

TEST(read_text_line, keeps_the_target_once_the_stream_has_failed) {
    temp_dir dir;
    write_file(dir.path / "f", "A\n");
    input_stream in;
    open_code_file_for_reading(in, (dir.path / "f").string());
    std::string line;
    EXPECT_TRUE(read_text_line(in, line));
    EXPECT_FALSE(read_text_line(in, line));
    EXPECT_EQ(line, "");  // the read that met the end gave an empty line
    line = "kept";
    EXPECT_FALSE(read_text_line(in, line));
    EXPECT_EQ(line, "kept");
}

TEST(rewind_code_file, reads_again_from_the_first_byte_and_lifts_the_0x1a_end) {
    temp_dir dir;
    write_file(dir.path / "f",
               "A\n\x1a"
               "B\n");
    input_stream in;
    open_code_file_for_reading(in, (dir.path / "f").string());
    for (int pass = 0; pass < 2; ++pass) {
        std::string line;
        EXPECT_TRUE(read_text_line(in, line));
        EXPECT_EQ(line, "A");
        EXPECT_FALSE(read_text_line(in, line));
        EXPECT_EQ(in.state, read_state::failed_at_end);
        EXPECT_TRUE(rewind_code_file(in));
        EXPECT_EQ(in.state, read_state::good);
    }
}

TEST(read_field, reads_words_by_the_fixed_whitespace_set) {
    struct {
        std::string bytes;
        std::vector<std::string> words;
    } cases[] = {
        {"  AB\txy\n", {"AB", "xy"}},
        {"a\vb\fc\rd", {"a", "b", "cd"}},  // CR is dropped before words are seen
        {"\xa0\x85 \0z"s, {"\xa0\x85", "\0z"s}},
        {" \n \r\n", {}},
        {"", {}},
        {"one\x1atwo", {"one"}},
    };
    temp_dir dir;
    for (auto& c : cases) {
        write_file(dir.path / "f", c.bytes);
        for (std::size_t block : {1u, 2u, 4096u}) {
            input_stream in;
            open_in_blocks(in, dir.path / "f", block);
            std::vector<std::string> words;
            std::string word = "untouched";
            while (read_field(in, word)) words.push_back(word);
            EXPECT_EQ(words, c.words) << testing::PrintToString(c.bytes) << " block " << block;
            EXPECT_EQ(in.state, read_state::failed_at_end);
            if (c.words.empty()) {
                EXPECT_EQ(word, "untouched");
            }
        }
    }
}

TEST(read_quoted_field, takes_a_quoted_name_whole_and_else_the_first_word) {
    struct {
        std::string bytes;
        std::string word;  // "untouched" when there is none
    } cases[] = {
        {"\"C:\\p\\my codes.txt\" rest\r\n", "C:\\p\\my codes.txt"},
        {"\n  \t\"a b\"\n", "a b"},
        {"\"a\rb c\"\r\n", "ab c"},        // CR is dropped here too
        {"\"\"\n", ""},                    // quotes around nothing
        {"\"my codes.txt\n\"\n", "\"my"},  // the closing quote is on another line
        {"\"x y\x1a\" z\n", "\"x"},        // 0x1A ends the input first
        {"plain \"word\"\n", "plain"},
        {"\"a b\"", "a b"},  // no line end
        {" \r\n", "untouched"},
    };
    temp_dir dir;
    for (auto& c : cases) {
        write_file(dir.path / "f", c.bytes);
        for (std::size_t block : {1u, 2u, 4096u}) {
            input_stream in;
            open_in_blocks(in, dir.path / "f", block);
            std::string word = "untouched";
            bool read = read_quoted_field(in, word);
            EXPECT_EQ(word, c.word) << testing::PrintToString(c.bytes) << " block " << block;
            EXPECT_EQ(read, c.word != "untouched") << testing::PrintToString(c.bytes);
        }
    }
}

TEST(open_code_file_for_reading, opens_only_existing_regular_files) {
    temp_dir dir;
    write_file(dir.path / "f", "x");
    fs::create_directory(dir.path / "d");
    const std::string cases[] = {"", (dir.path / "missing").string(), (dir.path / "d").string(),
                                 (dir.path / "f").string() + "\0tail"s};
    for (const std::string& name : cases) {
        input_stream in;
        open_code_file_for_reading(in, name);
        EXPECT_FALSE(is_open(in)) << name;
        EXPECT_TRUE(has_failed(in)) << name;
        std::string line = "kept";
        EXPECT_FALSE(read_text_line(in, line));
        EXPECT_EQ(line, "kept");
    }
}

// Opens a code file for reading and begins its replacement, as a run does.
bool open_for_replacing(const fs::path& path, input_stream& in, file_replacement& replacement) {
    open_code_file_for_reading(in, path.string());
    file_identity opened;
    return is_open(in) && identify_file(in.handle, opened) == 0 &&
           begin_replacement(replacement, path.string(), in.handle, opened);
}

// Replaces the file at `path` with `text`, through every step of a run.
bool write_through(const fs::path& path, const std::string& text, std::size_t block_size) {
    input_stream in;
    file_replacement replacement;
    if (!open_for_replacing(path, in, replacement)) return false;
    replacement.out.buffer.resize(block_size);
    write_text(replacement.out, text);
    return commit_replacement(replacement) == commit_result::committed;
}

TEST(write_text, writes_every_line_feed_as_cr_lf_whatever_the_buffer_size) {
    const std::string text = "x\ny\n\r\n\nlast\0\xff"s;
    const std::string expected = "x\r\ny\r\n\r\r\n\r\nlast\0\xff"s;
    temp_dir dir;
    for (std::size_t block : {1u, 2u, 3u, 5u, 4096u}) {
        write_file(dir.path / "f", "old");
        ASSERT_TRUE(write_through(dir.path / "f", text, block));
        EXPECT_EQ(read_file(dir.path / "f"), expected) << "block " << block;
    }
    ASSERT_TRUE(write_through(dir.path / "f", "", 4096));
    EXPECT_EQ(read_file(dir.path / "f"), "");
    EXPECT_EQ(list_names(dir.path), std::set<std::string>{"f"});
}

TEST(write_number, writes_plain_decimal_digits) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"},
        {42, "42"},
        {1000, "1000"},
        {2147483648LL, "2147483648"},
        {9223372036854775807LL, "9223372036854775807"}};
    temp_dir dir;
    for (auto& [value, digits] : cases) {
        write_file(dir.path / "f", "");
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        write_number(replacement.out, value);
        ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
        EXPECT_EQ(read_file(dir.path / "f"), digits);
    }
}

TEST(file_replacement, leaves_the_file_alone_until_the_commit) {
    temp_dir dir;
    write_file(dir.path / "f", "old\n");
    {
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        write_text(replacement.out, std::string(1 << 20, 'n'));
        EXPECT_EQ(read_file(dir.path / "f"), "old\n");
        EXPECT_EQ(list_names(dir.path).size(), 2u);  // the code file and the new one
    }  // dropped without a commit: the new file goes, the old content stays
    EXPECT_EQ(read_file(dir.path / "f"), "old\n");
    EXPECT_EQ(list_names(dir.path), std::set<std::string>{"f"});
}

TEST(count_code_lines, counts_the_non_empty_lines) {
    const std::pair<std::string, std::int64_t> cases[] = {{"", 0},
                                                          {"\n\n\r\n", 0},
                                                          {"a\nb\n", 2},
                                                          {"a\nb", 2},
                                                          {"a\n\n \n\tb\n\n", 3},
                                                          {"a\n\x1a"
                                                           "b\n",
                                                           1}};
    temp_dir dir;
    for (auto& [bytes, count] : cases) {
        write_file(dir.path / "f", bytes);
        input_stream in;
        open_code_file_for_reading(in, (dir.path / "f").string());
        EXPECT_EQ(count_code_lines(in), count) << testing::PrintToString(bytes);
        EXPECT_TRUE(is_at_end(in));
    }
}

TEST(convert_code_lines, skips_empty_lines_and_counts_the_codes) {
    temp_dir dir;
    write_file(dir.path / "f", "\n1 2 3 4 5 6 7 8\n\n\n  \nlast\n\n");
    input_stream in;
    file_replacement replacement;
    ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
    std::int64_t count = -1;
    EXPECT_TRUE(convert_code_lines(in, replacement.out, count));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
    EXPECT_EQ(read_file(dir.path / "f"),
              "1 2 346 7 8 5 6: 7 x 8 </option>\r\n"
              "      :  x  </option>\r\n"
              "last      :  x  </option>\r\n");
}

TEST(convert_code_lines, gives_the_model_records_whatever_the_lines_and_block_size) {
    // Short and long lines, LF and CR LF and stray CRs, pairs with and
    // without commas, blank lines; the short ones (under 128 bytes, or 256
    // in two windows) take the one-scan path except near a block's end,
    // the others the general one.
    const std::string alphabet = "ab1(,)\"  \t\r\r\n\x80\xff"s;
    std::uint32_t state = 99;
    std::string bytes;
    for (int line = 0; line < 3000; ++line) {
        state = state * 1103515245u + 12345u;
        std::size_t length = (state >> 16) % (line % 10 == 0 ? 400 : line % 2 ? 140 : 270);
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            char c = alphabet[(state >> 16) % alphabet.size()];
            bytes.push_back(c == '\n' && line % 3 != 0 ? 'z' : c);
        }
        bytes += line % 2 ? "\r\n" : "\n";
    }
    bytes += "last line without its end";
    std::string expected;
    std::int64_t codes = 0;
    for (const std::string& line : model_lines(bytes)) {
        if (line.empty()) continue;
        expected += model_record(line) + "\r\n";
        ++codes;
    }
    temp_dir dir;
    for (std::size_t block : {1u, 127u, 128u, 129u, 271u, 272u, 273u, 1000u, 4096u, 256u * 1024u}) {
        write_file(dir.path / "f", bytes);
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        in.buffer.resize(block);
        std::int64_t count = -1;
        EXPECT_TRUE(convert_code_lines(in, replacement.out, count));
        EXPECT_EQ(count, codes) << "block " << block;
        ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
        EXPECT_EQ(read_file(dir.path / "f"), expected) << "block " << block;
    }
}

// A line is read in windows of 128 bytes, one or two; what lies on the
// edges of the windows (a line end, a CR, a pair cut in two by them) must
// read as anywhere else.
TEST(convert_code_lines, gives_the_model_records_at_the_edges_of_its_windows) {
    // Words of 19 bytes in a line of `size` bytes, `at` replaced by
    // `bytes`: fields 7 and 8 lie across the windows' edge.
    auto line_of = [](std::size_t size, std::size_t at, const std::string& bytes) {
        std::string line;
        while (line.size() < size) line += line.size() % 20 == 19 ? ' ' : 'a';
        return line.replace(at, bytes.size(), bytes);
    };
    const std::pair<const char*, std::string> cases[] = {
        {"a pair across the windows, with a comma", line_of(127, 100, ",") + "\"(" + "(1) x"},
        {"a pair across the windows, no comma", line_of(127, 0, "") + "\"(" + "(1)"},
        {"a pair ending the first window", line_of(126, 100, ",") + "\"(" + "(1)"},
        {"a stray CR in the second window", line_of(200, 150, "\r")},
        {"a stray CR before the window's edge", line_of(200, 127, "\r")},
        {"127 bytes", line_of(127, 0, "")},
        {"128 bytes", line_of(128, 0, "")},
        {"128 bytes, ended by CR", line_of(127, 0, "") + "\r"},
        {"255 bytes", line_of(255, 0, "")},
        {"256 bytes", line_of(256, 0, "")},
        {"one long word across the edge", line_of(250, 0, std::string(140, 'w'))},
        {"a quotation mark ending the first window", line_of(127, 100, ",") + "\"" + "x(1)"},
    };
    temp_dir dir;
    for (const auto& [what, line] : cases) {
        SCOPED_TRACE(what);
        // The line first and among others, with room to spare after it.
        const std::string bytes = line + "\n" + "1 2\r\n" + line + "\r\n" + std::string(600, 'z');
        std::string expected;
        for (const std::string& model : model_lines(bytes))
            if (!model.empty()) expected += model_record(model) + "\r\n";
        write_file(dir.path / "f", bytes);
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        std::int64_t count = -1;
        EXPECT_TRUE(convert_code_lines(in, replacement.out, count));
        ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
        EXPECT_EQ(read_file(dir.path / "f"), expected);
    }
}

TEST(convert_code_lines, is_not_committed_over_a_file_that_changed_during_the_pass) {
    // The file once the pass has read it: the conversion is of what it was.
    const struct {
        const char* what;
        std::string now;
        bool by_rename;  // a new file under the name, or the same file rewritten
    } cases[] = {
        {"a code line appended", "a\nb\n\n\nc\n", false},
        {"only empty lines appended", "a\nb\n\r\n\n", false},
        {"cut short", "a\n", false},
        {"rewritten with as many bytes", "x\ny\n", false},
        {"replaced by another file", "a\nb\n", true},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir.path / "f", "a\nb\n");
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        std::int64_t count = 0;
        ASSERT_TRUE(convert_code_lines(in, replacement.out, count));
        EXPECT_EQ(count, 2);
        if (c.by_rename) {
            write_file(dir.path / "g", c.now);
            fs::rename(dir.path / "g", dir.path / "f");
        } else {
            // A later modification time even where the clock is coarse.
            write_file(dir.path / "f", c.now);
            fs::last_write_time(dir.path / "f",
                                fs::last_write_time(dir.path / "f") + std::chrono::seconds(1));
        }
        EXPECT_EQ(commit_replacement(replacement), commit_result::discarded) << c.what;
        EXPECT_EQ(read_file(dir.path / "f"), c.now) << c.what;
        EXPECT_EQ(list_names(dir.path), std::set<std::string>{"f"}) << c.what;
    }
}

TEST(convert_code_lines, reports_a_read_error) {
    // A handle open for writing only: every read of it fails.
    temp_dir dir;
    write_file(dir.path / "f", "a\nb\n");
    input_stream in;
    open_code_file_for_reading(in, (dir.path / "f").string());
    in.file = owned_handle(::open((dir.path / "f").c_str(), O_WRONLY));
    in.handle = in.file.get();
    owned_handle null(::open("/dev/null", O_WRONLY));
    output_stream out;
    open_output_on(out, null.get());
    std::int64_t count = -1;
    EXPECT_FALSE(convert_code_lines(in, out, count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(had_read_error(in));
    ASSERT_TRUE(rewind_code_file(in));
    EXPECT_TRUE(had_read_error(in));  // kept across a rewind
    EXPECT_EQ(count_code_lines(in), 0);
}

// A file's stream starts its writing thread with interruptions held, so
// that the thread never takes one; a caller that held them already must
// find them still held.
TEST(open_output_on, leaves_interruptions_held_where_the_caller_held_them) {
    owned_handle null(::open("/dev/null", O_WRONLY));
    output_stream out;
    open_output_on(out, null.get());
    EXPECT_FALSE(interrupts_held());
    hold_interrupts();
    output_stream held_out;
    open_output_on(held_out, null.get());
    const bool still_held = interrupts_held();
    release_interrupts();
    EXPECT_TRUE(still_held);
    stop_output(out);
    stop_output(held_out);
}

}  // namespace
