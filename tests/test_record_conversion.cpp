// Record conversion: normalisation, field split and the option-record layout.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "plain_models.h"
#include "record_conversion.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Writes the option records of `lines` through an output buffer of `block`
// bytes, each made by `write`; the bytes written.
template <typename record_writer>
std::string write_records(const std::vector<std::string>& lines, std::size_t block,
                          record_writer write) {
    temp_dir dir;
    owned_handle file(::open((dir.path / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(file.is_open());
    output_stream out;
    open_output_on(out, file.get());
    out.buffer.resize(block);
    for (const std::string& line : lines) write(line, out);
    EXPECT_TRUE(flush_output(out));
    stop_output(out);
    EXPECT_EQ(file.close(), 0);
    return read_file(dir.path / "out");
}

void write_from_line(const std::string& line, output_stream& out) {
    write_option_record(line, out);
}

// The line as the one-scan reading gives it, its bytes classified by
// `classify`, in a buffer with room after it; none where the line is not a
// short one.
std::optional<short_line> read_as_short_line(const std::string& line, byte_classifier classify,
                                             input_stream& in) {
    const std::string bytes = line + "\n" + std::string(300, 'z');
    in.buffer.assign(bytes);
    in.begin = 0;
    in.end = bytes.size();
    in.ended = true;
    short_line fast;
    if (!read_short_line(in, classify, fast)) return std::nullopt;
    EXPECT_EQ(fast.text, line);
    return fast;
}

// The option record of one line, laid out from the line as the general
// reading gives it and, for a short line, from the bits that each
// classifier finds: all of them the same.
std::string convert(const std::string& line) {
    std::string record = write_records({line}, 4096, write_from_line);
    EXPECT_TRUE(record.ends_with("\r\n"));
    record.resize(record.size() - std::min<std::size_t>(2, record.size()));
    for (byte_classifier classify : available_byte_classifiers()) {
        input_stream in;
        std::optional<short_line> fast = read_as_short_line(line, classify, in);
        if (!fast) continue;
        EXPECT_EQ(write_records({line}, 4096,
                                [&fast](const std::string&, output_stream& out) {
                                    write_option_record(*fast, out);
                                }),
                  record + "\r\n");
    }
    return record;
}

struct record_case {
    const char* what;
    std::string line;
    std::string record;
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.what; }

class record_table : public testing::TestWithParam<record_case> {};

TEST_P(record_table, gives_the_option_record) {
    const record_case& c = GetParam();
    std::string record = convert(c.line);
    EXPECT_EQ(record, c.record) << c.what;
    EXPECT_EQ(std::count(record.begin(), record.end(), ' '), 10) << c.what;
}

const std::string empty_record = "      :  x  </option>";

INSTANTIATE_TEST_SUITE_P(
    layout, record_table,
    testing::Values(
        record_case{"letters a to h", "a b c d e f g h", "a b cdf g h e f: g x h </option>"},
        record_case{"digits 1 to 8", "1 2 3 4 5 6 7 8", "1 2 346 7 8 5 6: 7 x 8 </option>"},
        record_case{"fields 9 and 10 leave no trace", "1 2 3 4 5 6 7 8 9 10",
                    "1 2 346 7 8 5 6: 7 x 8 </option>"},
        record_case{"three fields", "1 2 3", "1 2 3    :  x  </option>"},
        record_case{"empty line", "", empty_record},
        record_case{"spaces and tabs only", " \t  \t", empty_record},
        record_case{"runs of whitespace are one separator", "\t 1  2\v3\f4 \t5 6 7 8  ",
                    "1 2 346 7 8 5 6: 7 x 8 </option>"},
        record_case{"a real code without the pair stays unchanged",
                    "13 98 97 (56,42)(16,26)(41,13,2)(11,7)(4,3)(29)(28) * 13 : 98x97A",
                    "13 98 97(56,42)(16,26)(41,13,2)(11,7)(4,3)(29)(28)13 : 98x97A * 13: : x "
                    "98x97A </option>"},
        record_case{"comma: the pair gains a space", "ab\"(1,2)(3) c d e f g h",
                    "ab\" (1,2)(3) cdf g h e f: g x h </option>"},
        record_case{"no comma: the pair stays", "ab\"(12)(3) c d e f g h",
                    "ab\"(12)(3) c deg h  f g: h x  </option>"},
        record_case{"only the first pair changes", "x\"(1)\"(2,3) a b d e f g h",
                    "x\" (1)\"(2,3) abe f g d e: f x g </option>"},
        record_case{"the pair may stand before the comma", "k\"(3) 1,2 m n o p r s",
                    "k\" (3) 1,2mo p r n o: p x r </option>"},
        record_case{"a quotation mark at the very end", "a,b c\"", "a,b c\"     :  x  </option>"},
        record_case{"pair searched past a NUL byte", "a\0b\"(1) 2,3"s,
                    "a\0b\" (1) 2,3    :  x  </option>"s},
        record_case{"NUL and high bytes are field bytes", "\x80\xff \0\x7f 3 4 5 6 7 8"s,
                    "\x80\xff \0\x7f 346 7 8 5 6: 7 x 8 </option>"s},
        record_case{"0x1A and angle brackets are ordinary", "<a> \x1a 3 4 5 6 7 8",
                    "<a> \x1a 346 7 8 5 6: 7 x 8 </option>"}),
    [](const testing::TestParamInfo<record_case>& info) { return name_of_case(info.param.what); });

// The first eight words by the plain word rule, the rest empty.
std::vector<std::string> model_fields(const std::string& line) {
    std::vector<std::string> words = model_words(line);
    words.resize(8);
    return words;
}

std::vector<std::string> as_strings(const code_fields& fields) {
    return {fields.begin(), fields.end()};
}

TEST(split_code_line, splits_the_line_as_normalisation_leaves_it) {
    // The line, and the line a space inserted would make: only a line with
    // a comma changes, after the first quotation mark before a parenthesis.
    const struct {
        std::string before, after;
    } cases[] = {
        {"\"(", "\"("},
        {",\"(", ",\" ("},
        {"\"(,", "\" (,"},
        {"\"\"(,\"(", "\"\" (,\"("},
        {"\"x(,", "\"x(,"},
        {",", ","},
        {"", ""},
        {"a b c d e f g h\"(1,2)", "a b c d e f g h\" (1,2)"},
        {"a b c d e f g\"(1,2) i", "a b c d e f g\" (1,2) i"},
        {"1 2 3 \"(1,2) 5 6 7 8 9", "1 2 3 \" (1,2) 5 6 7 8 9"},
        {"\t\"(\t,", "\t\" (\t,"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(model_normalized(c.before), c.after) << c.before;
        EXPECT_EQ(as_strings(split_code_line(c.before)), model_fields(c.after)) << c.before;
    }
}

TEST(split_fields, takes_the_first_eight_words_and_leaves_the_rest_empty) {
    code_fields fields = split_fields("  one\ttwo\r\nthree ");
    EXPECT_EQ(fields[0], "one");
    EXPECT_EQ(fields[1], "two");
    EXPECT_EQ(fields[2], "three");
    for (std::size_t i = 3; i < fields.size(); ++i) EXPECT_TRUE(fields[i].empty()) << i;
}

TEST(split_fields, matches_the_word_rule_at_every_length_and_offset) {
    // Whitespace of every kind on and around the 16- and 64-byte steps of the scan.
    const std::string alphabet = "ab(,)\"\x80\xff\x1a\x00\x08\x0e\x1f!  \t\n\v\f\r"s;
    std::uint32_t state = 12345;
    for (std::size_t length = 0; length <= 300; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::string line;
            for (std::size_t i = 0; i < length; ++i) {
                state = state * 1103515245u + 12345u;
                // Mostly word bytes, so that fields run long across the steps.
                std::size_t pick = (state >> 16) % (round % 2 ? alphabet.size() : 12);
                line.push_back(alphabet[pick]);
            }
            ASSERT_EQ(as_strings(split_fields(line)), model_fields(line))
                << testing::PrintToString(line);
        }
    }
}

TEST(write_option_record, copies_long_fields_whole) {
    // Whole in a buffer that holds it, in pieces through one that does not.
    const std::string big(300000, 'q');
    for (std::size_t block : {4096u, 1024u * 1024u})
        EXPECT_EQ(write_records({big + " 2"}, block, write_from_line),
                  big + " 2     :  x  </option>\r\n")
            << "block " << block;
}

// Random code lines of every length up to 300, with pairs, commas and
// whitespace around the 16- and 64-byte steps of the scan.
std::vector<std::string> random_code_lines() {
    const std::string alphabet = "ab(,)\"1\x80\xff\x1a\x00  \t\v\f"s;
    std::uint32_t state = 2026;
    std::vector<std::string> lines;
    for (std::size_t length = 0; length <= 300; ++length) {
        std::string line;
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            line.push_back(alphabet[(state >> 16) % alphabet.size()]);
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(write_option_record, writes_the_model_records_whatever_the_buffer_size) {
    // Buffers smaller than a record send it in pieces; larger ones take it
    // whole, at every offset from their end.
    std::vector<std::string> lines = random_code_lines();
    lines.push_back(std::string(5000, 'w') + " 2 3 4 5 \"(6,7) 8");
    lines.push_back(std::string(300, 'v') + " 2");  // long, and most fields empty
    std::string expected;
    for (const std::string& line : lines) expected += model_record(line) + "\r\n";
    for (std::size_t block : {1u, 7u, 40u, 100u, 333u, 4096u, 65536u})
        EXPECT_EQ(write_records(lines, block, write_from_line), expected) << "block " << block;
}

TEST(write_option_record, writes_the_model_records_from_the_bits_of_every_classifier) {
    // The short lines among them, each as the one-scan reading classifies
    // it, through buffers as small as a record and larger.
    const std::vector<std::string> all = random_code_lines();
    std::vector<std::string> lines;
    std::copy_if(all.begin(), all.end(), std::back_inserter(lines),
                 [](const std::string& line) { return line.size() < 256; });
    std::string expected;
    for (const std::string& line : lines) expected += model_record(line) + "\r\n";
    for (byte_classifier classify : available_byte_classifiers()) {
        for (std::size_t block : {60u, 333u, 4096u}) {
            auto write_fast = [classify](const std::string& line, output_stream& out) {
                input_stream in;
                std::optional<short_line> fast = read_as_short_line(line, classify, in);
                ASSERT_TRUE(fast.has_value());
                write_option_record(*fast, out);
            };
            EXPECT_EQ(write_records(lines, block, write_fast), expected) << "block " << block;
        }
    }
}

TEST(classify_bytes, every_classifier_matches_the_plain_one) {
    // The special bytes are dense, so that pairs and line ends fall on
    // every position, the edges between words and vectors among them.
    const std::string special = "\"( \t\n\v\f\r,a\x08\x0e\x1f\x80\xff\x89"s;
    const std::vector<byte_classifier> classifiers = available_byte_classifiers();
    ASSERT_GE(classifiers.size(), 1u);
    std::uint32_t state = 77;
    for (int round = 0; round < 3000; ++round) {
        std::string window(class_window, 'x');
        for (char& c : window) {
            state = state * 1103515245u + 12345u;
            c = round % 3 == 0 ? static_cast<char>(state >> 24)
                               : special[(state >> 16) % special.size()];
        }
        const byte_classes plain = classifiers[0](window.data());
        for (std::size_t i = 1; i < classifiers.size(); ++i) {
            const byte_classes fast = classifiers[i](window.data());
            for (std::size_t w = 0; w < 2; ++w) {
                ASSERT_EQ(fast.whitespace[w], plain.whitespace[w]) << i;
                ASSERT_EQ(fast.line_feed[w], plain.line_feed[w]) << i;
                ASSERT_EQ(fast.carriage_return[w], plain.carriage_return[w]) << i;
                ASSERT_EQ(fast.quotation_mark[w], plain.quotation_mark[w]) << i;
            }
        }
    }
    // The plain one itself, on a window whose bytes are known.
    std::string window(class_window, 'x');
    window[0] = ' ';
    window[63] = '"';
    window[64] = '(';
    window[100] = '\r';
    window[101] = '\n';
    window[126] = '"';
    window[127] = '(';
    const byte_classes plain = classifiers[0](window.data());
    EXPECT_EQ(plain.whitespace[0], 1u);
    EXPECT_EQ(plain.whitespace[1], std::uint64_t{3} << 36);
    EXPECT_EQ(plain.line_feed[1], std::uint64_t{1} << 37);
    EXPECT_EQ(plain.carriage_return[1], std::uint64_t{1} << 36);
    EXPECT_EQ(plain.quotation_mark[0], std::uint64_t{1} << 63);
    EXPECT_EQ(plain.quotation_mark[1], std::uint64_t{1} << 62);
}

}  // namespace
