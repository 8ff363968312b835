// The byte rules of reading and writing, and the pass that reads, counts
// and converts, through the readers the run uses; and the names piped to
// Windows, decoded by the same line rules.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_writer.h"

#include "conversion_run.h"
#include "file_replacement.h"
#include "plain_models.h"
#include "test_support.h"
#include "text_io.h"
#include "threaded_pass.h"

namespace {

using namespace std::string_literals;

// Opens a file to be read through a buffer of `block_size` bytes.
void open_in_blocks(input_stream& in, const fs::path& file, std::size_t block_size) {
    open_code_file_for_reading(in, file.string());
    in.buffer.resize(block_size);
}

// Reads every line of a file with read buffers of `block_size` bytes, as
// the conversion does: views, and one spill for the lines that need it.
// Once there is no line, there is none again.
std::vector<std::string> read_lines(const fs::path& file, std::size_t block_size) {
    input_stream in;
    open_in_blocks(in, file, block_size);
    std::vector<std::string> lines;
    line_spill spill;
    std::string_view line;
    while (read_line(in, line, spill)) lines.emplace_back(line);
    EXPECT_TRUE(line.empty());
    line = "kept";
    EXPECT_FALSE(read_line(in, line, spill));
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(in.error, 0);
    return lines;
}

// The codes a file holds, as the run counts them where it cannot write the
// file: converted into a stream that drops them.
std::int64_t count_codes(const fs::path& file, std::size_t block_size) {
    input_stream in;
    open_in_blocks(in, file, block_size);
    output_stream nowhere;
    open_discarding_output(nowhere);
    lines_converted pass = convert_code_lines(in, nowhere, true);
    EXPECT_EQ(pass.end, reading_end::converted);
    EXPECT_TRUE(flush_output(nowhere));
    std::string_view line;
    line_spill spill;
    EXPECT_FALSE(read_line(in, line, spill));  // read to the end
    return pass.codes;
}

std::int64_t count_non_empty(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return !line.empty(); });
}

struct line_case {
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(read_line, follows_the_input_text_rules) {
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
        EXPECT_EQ(count_codes(dir.path / "f", 4096), count_non_empty(c.lines))
            << testing::PrintToString(c.bytes);
    }
}

TEST(read_line, gives_the_same_lines_for_every_block_size) {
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
        ASSERT_EQ(count_codes(dir.path / "f", block), count_non_empty(expected))
            << "block " << block;
    }
}

TEST(read_line, delivers_a_line_longer_than_any_buffer) {
    std::string big(700000, 'x');
    big[350000] = '\r';
    temp_dir dir;
    write_file(dir.path / "f", big + "\r\nshort");
    std::string expected = big;
    expected.erase(350000, 1);
    EXPECT_EQ(read_lines(dir.path / "f", 256 * 1024),
              (std::vector<std::string>{expected, "short"}));
}

TEST(read_line, gives_no_line_after_the_end_and_nothing_past_a_0x1a) {
    // Once the input has ended, by its end or by a 0x1A, no read brings
    // anything again: B, after the 0x1A, never comes.
    const line_case cases[] = {{"A\n", {"A"}},
                               {"A\n\x1a"
                                "B\n",
                                {"A"}}};
    temp_dir dir;
    for (const line_case& c : cases) {
        write_file(dir.path / "f", c.bytes);
        input_stream in;
        open_code_file_for_reading(in, (dir.path / "f").string());
        line_spill spill;
        std::string_view line;
        ASSERT_TRUE(read_line(in, line, spill));
        EXPECT_EQ(line, c.lines[0]);
        for (int again = 0; again < 3; ++again) {
            line = "kept";
            EXPECT_FALSE(read_line(in, line, spill)) << again;
            EXPECT_TRUE(line.empty());
        }
        // A field read after the end finds nothing either.
        std::string word = "kept";
        EXPECT_FALSE(read_field(in, word));
        EXPECT_EQ(word, "kept");
    }
}

// Whether bit k of a mask of short_line_words words is set.
bool has_bit(const std::uint64_t (&bits)[short_line_words], std::size_t k) {
    return (bits[k / 64] >> (k % 64) & 1) != 0;
}

TEST(read_short_line, gives_the_lines_and_byte_classes_of_the_plain_reading) {
    // Lines of every length to 300 and of every kind of byte, LF and CR LF
    // and stray CRs, read from a buffer that holds them all: the short ones
    // in one scan, with each classifier, the others the general way.
    const std::string alphabet = "ab\"(,  \t\v\f\r\x80\xff\0"s;
    std::uint32_t state = 5;
    std::string bytes;
    for (std::size_t length = 0; length <= 300; ++length) {
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            bytes.push_back(
                alphabet[(state >> 16) % (length % 3 ? alphabet.size() - 4 : alphabet.size())]);
        }
        bytes += length % 2 ? "\r\n" : "\n";
    }
    const std::vector<std::string> expected = model_lines(bytes);
    for (byte_classifier classify : available_byte_classifiers()) {
        input_stream in;
        in.buffer.assign(bytes);
        in.end = bytes.size();
        in.ended = true;
        std::vector<std::string> lines;
        std::size_t short_ones = 0;
        line_spill spill;
        for (;;) {
            short_line fast;
            if (read_short_line(in, classify, fast)) {
                ++short_ones;
                lines.emplace_back(fast.text);
                for (std::size_t k = 0; k < 64 * short_line_words; ++k) {
                    const bool in_line = k < fast.text.size();
                    ASSERT_EQ(has_bit(fast.word_bits, k),
                              in_line && !is_whitespace_byte(fast.text[k]))
                        << k;
                    ASSERT_EQ(has_bit(fast.quotation_marks, k), in_line && fast.text[k] == '"')
                        << k;
                }
                continue;
            }
            std::string_view line;
            if (!read_line(in, line, spill)) break;
            lines.emplace_back(line);
        }
        EXPECT_EQ(lines, expected);
        EXPECT_GT(short_ones, 80u);  // the lines under 256 bytes without a stray CR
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
            if (c.words.empty()) {
                EXPECT_EQ(word, "untouched");
            }
            word = "untouched";
            EXPECT_FALSE(read_field(in, word));  // nothing after the end
            EXPECT_EQ(word, "untouched");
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
        EXPECT_NE(in.error, 0) << name;  // the reason, for the message
        std::string_view line = "kept";
        line_spill spill;
        EXPECT_FALSE(read_line(in, line, spill));
        EXPECT_TRUE(line.empty());
    }
}

// Opens a code file for reading and begins its replacement, as a run does.
bool open_for_replacing(const fs::path& path, input_stream& in, file_replacement& replacement) {
    open_code_file_for_reading(in, path.string());
    file_identity opened;
    std::string reason;
    return is_open(in) &&
           claim_file(in.handle, path.string(), lock_kind::exclusive, opened, reason) &&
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

// Signals caught by note_signal, installed without SA_RESTART so that a
// signal cuts a blocked write short.
volatile std::sig_atomic_t signals_caught = 0;
extern "C" void note_signal(int /*signal*/) { signals_caught = signals_caught + 1; }

// The call a thread of this process is blocked in, as /proc shows it: its
// number and first three arguments; none while the thread runs, or once it
// has ended.
std::vector<std::uintptr_t> blocked_call(pid_t thread) {
    std::istringstream fields(
        read_proc_file("/proc/self/task/" + std::to_string(thread) + "/syscall"));
    std::vector<std::uintptr_t> call;
    long number = 0;
    if (!(fields >> number) || number < 0) return call;
    call.push_back(static_cast<std::uintptr_t>(number));
    for (std::string argument; call.size() < 4 && fields >> argument;)
        call.push_back(static_cast<std::uintptr_t>(std::stoull(argument, nullptr, 16)));
    return call;
}

// Whether `holds` comes true within ten seconds.
bool comes_true(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// write_all into a pipe of one page that nobody reads yet: the first write
// fills the page and blocks, and a signal makes it return what it wrote;
// the next write, blocked with nothing written, a second signal cuts short
// (EINTR). Every byte still arrives, once and in order.
TEST(write_all, writes_every_byte_across_a_short_write_and_an_interrupted_one) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    owned_handle read_end(ends[0]);
    owned_handle write_end(ends[1]);
    const int page = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(page, 0);
    std::string bytes(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

    struct sigaction caught {};
    caught.sa_handler = note_signal;  // no SA_RESTART
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &caught, &before), 0);
    signals_caught = 0;
    std::atomic<pid_t> writer_id{0};
    error_number result = -1;
    std::uint64_t done = 0;
    std::thread writer([&] {
        writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
        result = write_all(write_end.get(), bytes.data(), bytes.size(), &done);
        static_cast<void>(write_end.close());  // the reader's end of input
    });
    const auto blocked_writing_from = [&](std::size_t offset) {
        const std::vector<std::uintptr_t> call = blocked_call(writer_id);
        return call.size() == 4 && call[0] == SYS_write &&
               call[2] == reinterpret_cast<std::uintptr_t>(bytes.data() + offset) &&
               call[3] == bytes.size() - offset;
    };
    const auto pipe_is_full = [&] {
        int queued = 0;
        return ::ioctl(ends[0], FIONREAD, &queued) == 0 && queued == page;
    };
    const bool first_blocked =
        comes_true([&] { return writer_id != 0 && blocked_writing_from(0) && pipe_is_full(); });
    if (first_blocked) {
        ::syscall(SYS_tgkill, ::getpid(), writer_id.load(), SIGUSR1);
        EXPECT_TRUE(comes_true([&] { return blocked_writing_from(page); }))
            << "after a short write, the rest is not asked for";
        ::syscall(SYS_tgkill, ::getpid(), writer_id.load(), SIGUSR1);
        EXPECT_TRUE(comes_true([] { return signals_caught == 2; }));
    }
    std::string received;
    char block[65536];
    for (ssize_t got = 0; (got = ::read(ends[0], block, sizeof block)) > 0;)
        received.append(block, static_cast<std::size_t>(got));
    writer.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    if (!first_blocked && read_proc_file("/proc/self/syscall").empty())
        GTEST_SKIP() << "/proc shows no thread's blocked call here";
    ASSERT_TRUE(first_blocked) << "the first write never filled the pipe and blocked";
    EXPECT_EQ(result, 0) << describe_error(result);
    EXPECT_EQ(done, bytes.size());
    EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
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
        // The new file has no name yet, or a hidden one that says whose it is.
        std::set<std::string> names = list_names(dir.path);
        EXPECT_EQ(names.erase("f"), 1u);
        EXPECT_TRUE(names.empty() || (names.size() == 1 && names.begin()->starts_with(".f.")));
    }  // dropped without a commit: the new file goes, the old content stays
    EXPECT_EQ(read_file(dir.path / "f"), "old\n");
    EXPECT_EQ(list_names(dir.path), std::set<std::string>{"f"});
}

TEST(convert_code_lines, counts_the_non_empty_lines_into_a_stream_that_drops_them) {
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
        EXPECT_EQ(count_codes(dir.path / "f", 4096), count) << testing::PrintToString(bytes);
    }
}

TEST(convert_code_lines, skips_empty_lines_and_counts_the_codes) {
    temp_dir dir;
    write_file(dir.path / "f", "\n1 2 3 4 5 6 7 8\n\n\n  \nlast\n\n");
    input_stream in;
    file_replacement replacement;
    ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
    lines_converted pass = convert_code_lines(in, replacement.out, false);
    EXPECT_EQ(pass.end, reading_end::converted);
    EXPECT_EQ(pass.codes, 3);
    EXPECT_EQ(pass.record_line, 0);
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
    const model_conversion model = model_convert(bytes, false);
    ASSERT_EQ(model.record_line, 0);  // no line is a record: every one is converted
    temp_dir dir;
    for (std::size_t block : {1u, 127u, 128u, 129u, 271u, 272u, 273u, 1000u, 4096u, 256u * 1024u}) {
        write_file(dir.path / "f", bytes);
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        in.buffer.resize(block);
        lines_converted pass = convert_code_lines(in, replacement.out, block % 2 == 0);
        EXPECT_EQ(pass.end, reading_end::converted);
        EXPECT_EQ(pass.codes, model.codes) << "block " << block;
        ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
        EXPECT_EQ(read_file(dir.path / "f"), model.records) << "block " << block;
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
        write_file(dir.path / "f", bytes);
        input_stream in;
        file_replacement replacement;
        ASSERT_TRUE(open_for_replacing(dir.path / "f", in, replacement));
        lines_converted pass = convert_code_lines(in, replacement.out, false);
        EXPECT_EQ(pass.end, reading_end::converted);
        EXPECT_EQ(pass.codes, 4);
        ASSERT_EQ(commit_replacement(replacement), commit_result::committed);
        EXPECT_EQ(read_file(dir.path / "f"), model_convert(bytes, false).records);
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
        lines_converted pass = convert_code_lines(in, replacement.out, false);
        ASSERT_EQ(pass.end, reading_end::converted);
        EXPECT_EQ(pass.codes, 2);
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
    lines_converted pass = convert_code_lines(in, out, false);
    EXPECT_EQ(pass.end, reading_end::read_failed);
    EXPECT_EQ(pass.codes, 0);
    EXPECT_EQ(pass.record_line, 0);
    EXPECT_NE(in.error, 0);
    // The error stays with the stream, and the stream has ended: counting
    // what is left, as a run that cannot write the file does, finds nothing.
    output_stream nowhere;
    open_discarding_output(nowhere);
    lines_converted again = convert_code_lines(in, nowhere, true);
    EXPECT_EQ(again.end, reading_end::read_failed);
    EXPECT_EQ(again.codes, 0);
}

// A read that fails part-way: a pipe with nothing more in it, read without
// waiting, fails with EAGAIN after the bytes it held.
TEST(convert_code_lines, reports_a_read_error_after_lines_and_before_a_record) {
    const struct {
        const char* what;
        std::string held;
        reading_end end;
        std::int64_t codes;
        std::int64_t record_line;
    } cases[] = {
        {"codes, then the failure", "1 2\n3 4\n", reading_end::read_failed, 2, 0},
        // The line the failure cut short may not be what the file holds.
        {"a record cut short by the failure", "1\n</option>", reading_end::read_failed, 1, 0},
        // Found before the reading reached the failure.
        {"a whole record, then the failure", "1\n</option>\n2\n", reading_end::record_found, 1, 2},
    };
    // On one thread, and in blocks on two: whole, cut at the failure, or
    // cut in every line.
    for (const auto& c : cases) {
        for (std::size_t pass_block :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + ", pass block " + std::to_string(pass_block));
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
            owned_handle writing(ends[1]);
            ASSERT_EQ(::write(ends[1], c.held.data(), c.held.size()),
                      static_cast<ssize_t>(c.held.size()));
            input_stream in;
            in.file = owned_handle(ends[0]);
            in.handle = in.file.get();
            in.buffer.resize(4096);
            temp_dir dir;
            owned_handle file(
                ::open((dir.path / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            output_stream out;
            open_output_on(out, file.get());
            lines_converted pass = convert_code_lines(in, out, false, pass_block);
            ASSERT_TRUE(flush_output(out));
            EXPECT_EQ(pass.end, c.end);
            EXPECT_EQ(pass.codes, c.codes);
            EXPECT_EQ(pass.record_line, c.record_line);
            EXPECT_EQ(in.error == EAGAIN, c.end == reading_end::read_failed) << in.error;
            // The codes before the end are converted all the same.
            EXPECT_EQ(read_file(dir.path / "out"), model_convert(c.held, false).records);
        }
    }
}

// What converting a file gave: how the reading ended, and the records.
struct converted_file {
    lines_converted pass;
    std::string records;
};

// The pass as the run picks it: on one thread, or in blocks on two.
constexpr std::size_t as_the_run_picks = std::numeric_limits<std::size_t>::max();

// Converts `bytes` as a code file read through buffers of `block` bytes,
// on one thread where `pass_block` is 0, else in blocks of that size.
converted_file convert_file(const std::string& bytes, std::size_t block, bool force,
                            std::size_t pass_block = as_the_run_picks) {
    temp_dir dir;
    write_file(dir.path / "codes", bytes);
    input_stream in;
    open_in_blocks(in, dir.path / "codes", block);
    converted_file converted;
    owned_handle file(::open((dir.path / "records").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    output_stream out;
    open_output_on(out, file.get());
    converted.pass = pass_block == as_the_run_picks
                         ? convert_code_lines(in, out, force)
                         : convert_code_lines(in, out, force, pass_block);
    EXPECT_TRUE(flush_output(out));
    stop_output(out);
    converted.records = read_file(dir.path / "records");
    return converted;
}

// Holds a file's conversion to the model's, at every block size given.
void expect_model_conversion(const std::string& bytes, std::initializer_list<std::size_t> blocks,
                             bool force) {
    const model_conversion model = model_convert(bytes, force);
    for (std::size_t block : blocks) {
        SCOPED_TRACE("block " + std::to_string(block) + (force ? ", forced" : ""));
        const converted_file got = convert_file(bytes, block, force);
        EXPECT_EQ(got.pass.end, model.utf16              ? reading_end::utf16_text
                                : model.record_line == 0 ? reading_end::converted
                                                         : reading_end::record_found);
        EXPECT_EQ(got.pass.codes, model.codes);
        EXPECT_EQ(got.pass.record_line, model.record_line);
        EXPECT_EQ(got.records, model.records);
    }
}

TEST(convert_code_lines, stops_at_the_first_line_that_is_an_option_record) {
    const struct {
        const char* what;
        std::string bytes;
        std::int64_t codes;        // converted before it
        std::int64_t record_line;  // 0: none is a record
    } cases[] = {
        {"a record first", "a b c </option>\r\n1 2 3\r\n", 0, 1},
        {"a record in the middle", "1 2\r\n3 4\r\n13 x 98x97A </option>\r\n5 6\r\n", 2, 3},
        {"after empty lines, which are counted", "\n\r\n\n1 2\n\n x</option>\n7\n", 1, 6},
        {"spaces and tabs after it", "1\n</option> \t \r\n", 1, 2},
        {"whitespace of every kind after it", "1\n2\n</option>\t\v\f \r\r\n", 2, 3},
        {"a tab last", "</option>\t\n", 0, 1},
        {"a vertical tab last", "</option> \v\r\n", 0, 1},
        {"a form feed last", "1\n</option>\f", 1, 2},
        {"only the closing", "</option>", 0, 1},
        {"the last line, without its end", "1\n2 </option>", 1, 2},
        {"a CR inside it, dropped", "1\n</opt\rion>\n", 1, 2},
        {"a converted file", "1 2 346 7 8 5 6: 7 x 8 </option>\r\n      :  x  </option>\r\n", 0, 1},
        {"a second record", "1\n</option>\n</option>\n", 1, 2},
        {"capitals are no record", "a </OPTION>\n", 1, 0},
        {"bytes after the closing", "a </option>x\n</option>.\n", 2, 0},
        {"the closing inside the line", "</option> a\n", 1, 0},
        {"half the closing", "option>\n/option>\n</option\n", 3, 0},
        {"a line of only whitespace is a code", "   \t \n1\n", 2, 0},
        {"a record past a 0x1A is never read", "1\n\x1a</option>\n", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const model_conversion model = model_convert(c.bytes, false);
        ASSERT_EQ(model.codes, c.codes);
        ASSERT_EQ(model.record_line, c.record_line);
        // As it stands, and with room after it for the one-scan reading.
        for (const std::string& bytes : {c.bytes, c.bytes + std::string(300, '\n')}) {
            expect_model_conversion(bytes, {1, 2, 5, 4096}, false);
            expect_model_conversion(bytes, {1, 4096}, true);
        }
    }
}

// A UTF-16 byte order mark, in either order, is found whatever the buffer
// (one byte holds only half of it) and whatever follows, even records with
// --force; anything else, a UTF-8 mark included, is read as before.
TEST(convert_code_lines, reads_nothing_of_a_file_that_begins_with_a_utf16_mark) {
    const struct {
        const char* what;
        std::string bytes;
        bool utf16;
    } cases[] = {
        {"little-endian codes",
         "\xFF\xFE"
         "1\0 \0"
         "2\0\r\0\n\0"s,
         true},
        {"big-endian codes",
         "\xFE\xFF\0"
         "1\0 \0"
         "2\0\r\0\n"s,
         true},
        {"the mark alone", "\xFF\xFE", true},
        {"records after the mark",
         "\xFF\xFE"
         "a </option>\r\n",
         true},
        {"a UTF-8 mark",
         "\xEF\xBB\xBF"
         "1 2 3 4 5 6 7 8\r\n",
         false},
        {"half a mark", "\xFF", false},
        {"the mark's bytes the other way round in one line", "\xFF\xFF\xFE\n", false},
        {"a 0x1A between the mark's bytes", "\xFF\x1a\xFE\n", false},
        {"a CR between the mark's bytes", "\xFE\r\xFF\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(model_convert(c.bytes, false).utf16, c.utf16);
        expect_model_conversion(c.bytes, {1, 2, 3, 4096}, false);
        expect_model_conversion(c.bytes, {1, 4096}, true);
    }
}

TEST(convert_code_lines, finds_a_record_longer_than_the_buffers) {
    const std::string long_record = std::string(700000, 'x') + " </option> \r\n";
    const std::string bytes = "1\n\n2\n" + long_record + "3\n";
    ASSERT_EQ(model_convert(bytes, false).record_line, 4);
    expect_model_conversion(bytes, {4096, 256 * 1024}, false);
    expect_model_conversion(bytes, {256 * 1024}, true);
    // Not a record, however long: the conversion goes on past it.
    const std::string long_code = std::string(700000, 'x') + " </option>y\n";
    expect_model_conversion("1\n" + long_code + "</option>\n", {256 * 1024}, false);
}

// The reader takes a line in windows of 128 bytes, one or two, from
// buffers refilled as they run out: a record's closing and the whitespace
// after it may lie across any of those edges.
TEST(convert_code_lines, finds_a_record_across_its_windows_and_refills) {
    const std::string trailers[] = {"", " ", "\t \t", "\r", " \r"};
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % below;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string bytes;
        // Codes and empty lines of any length before it, so that the
        // record begins anywhere in a window or a buffer.
        for (std::uint32_t line = next(6); line > 0; --line)
            bytes += std::string(next(300), 'c') + (next(2) ? "\r\n" : "\n");
        std::string record = std::string(next(280), 'r');
        for (std::size_t at = 19; at < record.size(); at += 20) record[at] = ' ';
        bytes += record + "</option>" + trailers[next(std::size(trailers))] + "\n";
        bytes += "after\n" + std::string(next(400), '\n');
        expect_model_conversion(
            bytes, {1, 64, 127, 128, 129, 143, 144, 145, 200, 256, 271, 272, 273, 1000, 4096},
            false);
    }
}

// A large file is converted in blocks of whole lines on two threads: what
// lies on a block's edges (a CR before its LF, a 0x1A, a line longer than a
// block, the last line without its end, a record) must come out as on one
// thread, byte for byte, with the same count, end and line number.
TEST(convert_code_lines, in_blocks_gives_the_one_thread_conversion_at_every_edge) {
    const std::string codes = "1 2 3 4 5 6 7 8\r\n\"a\"(1,2) b\r\nxyz\n";
    const std::pair<const char*, std::string> cases[] = {
        {"nothing", ""},
        {"CR LF, the CR on every edge", codes + codes + codes},
        {"LF alone", "1 2\n3 4\n5\n6\n"},
        {"a stray CR and CRs before the LF", "1\r2 3\r\r\n4\r\r\r\n5\r\n"},
        {"empty lines and lines of CRs", "\n\r\n\n1\n\r\r\n\n2\n\n"},
        {"the last line without its end", codes + "last"},
        {"only CRs after the last line end", codes + "\r\r"},
        {"a 0x1A in a line", codes +
                                 "ab\x1a"
                                 "cd\n" +
                                 codes},
        {"a 0x1A after a line end", codes + "\x1a" + codes},
        {"a 0x1A first", "\x1a" + codes},
        {"a line longer than many blocks", codes + std::string(300, 'w') + " x\r\n" + codes},
        {"a long line last, without its end", codes + std::string(300, 'w')},
        {"a long line of CRs", codes + std::string(300, '\r') + "\n" + codes},
        {"a long empty run of lines", std::string(300, '\n') + codes},
        {"a record in the last block", codes + codes + "13 x 98x97A </option>\r\n"},
        {"a record in the last line, without its end", codes + "a </option>"},
        {"a record first", "</option>\n" + codes},
        {"a long record", codes + std::string(300, 'r') + " </option> \r\n" + codes},
        {"a record after a long line", std::string(300, 'w') + "\n</option>\n" + codes},
        {"a record past a 0x1A is never read", codes + "\x1a</option>\n"},
    };
    std::vector<std::size_t> pass_blocks(48);
    std::iota(pass_blocks.begin(), pass_blocks.end(), 1);
    pass_blocks.insert(pass_blocks.end(), {64, 127, 128, 129, 143, 144, 145, 200, 256, 4096});
    for (const auto& [what, bytes] : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(what) + (force ? ", forced" : ""));
            const converted_file one = convert_file(bytes, 4096, force, 0);
            const model_conversion model = model_convert(bytes, force);
            ASSERT_EQ(one.records, model.records);
            ASSERT_EQ(one.pass.record_line, model.record_line);
            for (std::size_t read_size : {std::size_t{3}, std::size_t{4096}}) {
                for (std::size_t pass_block : pass_blocks) {
                    SCOPED_TRACE("read " + std::to_string(read_size) + ", pass block " +
                                 std::to_string(pass_block));
                    const converted_file got = convert_file(bytes, read_size, force, pass_block);
                    EXPECT_EQ(got.pass.end, one.pass.end);
                    EXPECT_EQ(got.pass.codes, one.pass.codes);
                    EXPECT_EQ(got.pass.record_line, one.pass.record_line);
                    ASSERT_EQ(got.records, one.records);
                }
            }
        }
    }
}

// Many lines of every kind, and blocks from a byte to more than the file:
// records handed over before their block ends (a block's records outgrow
// twice its size), long lines between blocks, and the blocks of both
// threads interleaved in every way.
TEST(convert_code_lines, in_blocks_gives_the_one_thread_conversion_of_a_large_file) {
    const std::string alphabet = "ab1(,)\"  \t\r\r\n\x80\xff"s;
    std::uint32_t state = 5;
    std::string bytes;
    for (int line = 0; line < 4000; ++line) {
        state = state * 1103515245u + 12345u;
        std::size_t length = (state >> 16) % (line % 25 == 0 ? 3000 : line % 2 ? 8 : 150);
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            bytes.push_back(alphabet[(state >> 16) % alphabet.size()]);
        }
        bytes += line % 3 ? "\r\n" : "\n";
    }
    bytes += "x </option>\nlast";
    for (bool force : {false, true}) {
        const converted_file one = convert_file(bytes, 4096, force, 0);
        ASSERT_EQ(one.records, model_convert(bytes, force).records);
        for (std::size_t pass_block :
             {std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{145}, std::size_t{1000},
              std::size_t{4096}, std::size_t{65536}, line_block_size}) {
            SCOPED_TRACE("pass block " + std::to_string(pass_block) + (force ? ", forced" : ""));
            const converted_file got = convert_file(bytes, 256 * 1024, force, pass_block);
            EXPECT_EQ(got.pass.end, one.pass.end);
            EXPECT_EQ(got.pass.codes, one.pass.codes);
            EXPECT_EQ(got.pass.record_line, one.pass.record_line);
            EXPECT_EQ(got.records, one.records);
        }
    }
}

// ---- Names piped to Windows ------------------------------------------------------

// Bytes as cmd /u or PowerShell 5.1 write them: UTF-16 LE of ASCII text.
std::string utf16le(std::string_view ascii) {
    std::string bytes;
    for (char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
}

// An input that hands over exactly what is asked for while it has it, as
// ReadFile on a pipe does; a read past its end takes what is left.
struct piped_input {
    std::string bytes;
    std::size_t at = 0;

    bool read(char* into, std::size_t size) {
        const std::size_t got = std::min(size, bytes.size() - at);
        std::copy_n(bytes.data() + at, got, into);
        at += got;
        return got == size;
    }
    std::string rest() const { return bytes.substr(at); }
};

// A stand-in for the ANSI code page that shows it was used: Latin-1.
std::string from_latin1(std::string_view bytes) {
    std::string text = "ansi:";
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | byte >> 6);
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

struct piped_case {
    const char* what;
    std::string input;
    std::string text;  // as UTF-8
    std::string rest;  // left unread
};

class piped_name_rules : public testing::TestWithParam<piped_case> {};

TEST_P(piped_name_rules, decodes_the_name_line_and_reads_no_further) {
    const piped_case& c = GetParam();
    piped_input input{c.input};
    const std::string text = read_piped_name(
        [&input](char* bytes, std::size_t size) { return input.read(bytes, size); }, from_latin1);
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(input.rest(), c.rest) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    windows, piped_name_rules,
    testing::Values(
        piped_case{"ASCII in the code page", "codes.txt\r\nmore", "ansi:codes.txt\r\n", "more"},
        piped_case{"blank lines before the name", "\n \t\r\n codes.txt x\nmore",
                   "ansi:\n \t\r\n codes.txt x\n", "more"},
        piped_case{"0x1A ends the input",
                   "co\x1A"
                   "des\nmore",
                   "ansi:co", "des\nmore"},
        piped_case{"no line end", "codes.txt", "ansi:codes.txt", ""},
        piped_case{"nothing", "", "ansi:", ""}, piped_case{"one byte", "a", "ansi:a", ""},
        piped_case{"valid UTF-8, not ASCII", "\xC3\xA9t\xC3\xA9.txt\nmore",
                   "\xC3\xA9t\xC3\xA9.txt\n", "more"},
        piped_case{"not UTF-8: the code page", "\xE9t\xE9.txt\n", "ansi:\xC3\xA9t\xC3\xA9.txt\n",
                   ""},
        piped_case{"UTF-8 after its mark",
                   "\xEF\xBB\xBF"
                   "codes.txt\nmore",
                   "codes.txt\n", "more"},
        piped_case{"half a UTF-8 mark", "\xEF\xBBx.txt\n", "ansi:\xC3\xAF\xC2\xBBx.txt\n", ""},
        piped_case{"UTF-16 after its mark", "\xFF\xFE" + utf16le("codes.txt\r\nmore"),
                   "codes.txt\r\n", utf16le("more")},
        piped_case{"UTF-16 without a mark", utf16le("C:\\codes.txt\n") + "more", "C:\\codes.txt\n",
                   "more"},
        piped_case{"UTF-16 blank lines are blank units", "\xFF\xFE" + utf16le(" \n\ta\nb"),
                   " \n\ta\n", utf16le("b")},
        piped_case{"a UTF-16 unit holding 0x0A is no line end",
                   "\xFF\xFE"
                   "a\0\x0A\x20\n\0x\0"s,
                   "a\xE2\x80\x8A\n", "x\0"s},
        piped_case{"a UTF-16 0x1A unit ends the input",
                   "\xFF\xFE" + utf16le("ab\x1A"
                                        "cd\n"),
                   "ab", utf16le("cd\n")},
        piped_case{"a 0x1A byte in a UTF-16 unit does not",
                   "\xFF\xFE"
                   "a\0\x1A\x20\n\0"s,
                   "a\xE2\x80\x9A\n", ""},
        piped_case{"a surrogate pair",
                   "\xFF\xFE"
                   "\x3D\xD8\x00\xDE\n\0"s,
                   "\xF0\x9F\x98\x80\n", ""},
        piped_case{"a surrogate alone",
                   "\xFF\xFE"
                   "\x00\xD8"
                   "a\0"s,
                   "\xEF\xBF\xBD"
                   "a",
                   ""},
        piped_case{"half a UTF-16 unit at the end",
                   "\xFF\xFE"
                   "a\0b"s,
                   "a", ""}));

// What the prompt's reader takes from the decoded line is what it would
// take from the whole input: the line rules are read_field's own.
TEST(piped_name_rules, the_decoded_line_holds_the_word_the_readers_take) {
    const std::string inputs[] = {"codes.txt\nmore\n",
                                  "\n\n  codes.txt  \r\nmore",
                                  "\"my codes.txt\" x\nmore",
                                  "\"unclosed name\nmore",
                                  " \t\r\n\n",
                                  "co\x1A"
                                  "des.txt\n",
                                  "last line"};
    const auto identity = [](std::string_view bytes) { return std::string(bytes); };
    for (const std::string& whole : inputs) {
        piped_input input{whole};
        const std::string line = read_piped_name(
            [&input](char* bytes, std::size_t size) { return input.read(bytes, size); }, identity);
        for (const bool quoted : {false, true}) {
            input_stream from_line;
            input_stream from_whole;
            open_text_input(from_line, line);
            open_text_input(from_whole, whole);
            std::string word_from_line = "none";
            std::string word_from_whole = "none";
            const bool read_from_line = quoted ? read_quoted_field(from_line, word_from_line)
                                               : read_field(from_line, word_from_line);
            const bool read_from_whole = quoted ? read_quoted_field(from_whole, word_from_whole)
                                                : read_field(from_whole, word_from_whole);
            EXPECT_EQ(read_from_line, read_from_whole) << whole;
            EXPECT_EQ(word_from_line, word_from_whole) << whole << (quoted ? " quoted" : "");
        }
    }
}

struct utf8_case {
    std::string bytes;
    bool valid;
};

class utf8_rules : public testing::TestWithParam<utf8_case> {};

TEST_P(utf8_rules, valid_as_the_standard_has_it) {
    const utf8_case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    standard, utf8_rules,
    testing::Values(utf8_case{"", true}, utf8_case{"abc\0"s, true}, utf8_case{"\xC3\xA9", true},
                    utf8_case{"\xEF\xBF\xBF", true}, utf8_case{"\xF0\x9F\x98\x80", true},
                    utf8_case{"\xF4\x8F\xBF\xBF", true}, utf8_case{"\xC0\xAF", false},
                    utf8_case{"\xC1\xBF", false}, utf8_case{"\xE0\x80\xAF", false},
                    utf8_case{"\xF0\x80\x80\xAF", false}, utf8_case{"\xED\xA0\x80", false},
                    utf8_case{"\xF4\x90\x80\x80", false}, utf8_case{"\xF5\x80\x80\x80", false},
                    utf8_case{"\x80", false}, utf8_case{"\xC3", false},
                    utf8_case{"\xE2\x82", false}, utf8_case{"\xC3\x28", false},
                    utf8_case{"\xFF", false}));

}  // namespace
