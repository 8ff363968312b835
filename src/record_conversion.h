// record_conversion: one code line becomes one option record.
//
// The next line of a code file is read and, unless it is an option record
// already, converted: normalised (a line holding a comma gets a space after
// the first quotation mark that stands right before a left parenthesis),
// split into its first eight whitespace-separated fields, and laid out in
// the fixed order of the option record, closed by "</option>".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "byte_classes.h"
#include "text_io.h"

// Fields 1 to 8; views into the code line.
using code_fields = std::array<std::string_view, 8>;

// Fields 1 to 8 of the code line as normalisation leaves it: a line that
// holds a comma gets a space right after the first quotation mark that
// stands before a left parenthesis. The space is never inserted: it only
// ends a word there, so the fields come from the line's head up to the
// quotation mark and then from its rest, and every field views the line.
code_fields split_code_line(std::string_view code_line);
// The first eight whitespace-separated words of the line, the rest empty.
code_fields split_fields(std::string_view code_line);

// Writes the option record of one code line and a line end to `out`,
// laid out straight in its buffer; a record longer than the buffer goes
// piece by piece, so that it is never held whole.
void write_option_record(std::string_view code_line, output_stream& out);

// The same for a short line, split by the bits its reading found.
void write_option_record(const short_line& line, output_stream& out);

// What the next line that is not empty turned out to be.
enum class next_line { code, record, none };

// The reading of one code file's lines: how its short lines are scanned
// (none: the general way only), the spill of its long ones, and the number
// of the last line read.
struct line_reader {
    input_stream& in;
    byte_classifier classify;
    line_spill spill;
    std::int64_t line_number = 0;
};

// Reads up to the next line that is not empty and writes its option record
// and a line end to `out`, unless it is an option record and `force` is off;
// then the same for the lines after it, while each gives a record and `out`
// holds fewer than `full` bytes (0: that one line alone). Gives what the
// last line read gave: code where more lines may follow. `codes` grows by
// the records written.
next_line convert_next_lines(line_reader& reader, output_stream& out, bool force,
                             std::int64_t& codes, std::size_t full);

// What closes every option record.
inline constexpr std::string_view record_closing = "</option>";

// The bytes a line that is a record may end in, whitespace and the
// closing's last: bit c for byte c, all of them below 64.
inline constexpr std::uint64_t record_end_bytes = [] {
    std::uint64_t bits = std::uint64_t{1} << record_closing.back();
    for (char c = 0; c < 64; ++c)
        if (is_whitespace_byte(c)) bits |= std::uint64_t{1} << c;
    return bits;
}();

// Whether a line that ends in `last` may be an option record.
constexpr bool may_end_an_option_record(char last) {
    const auto byte = static_cast<unsigned char>(last);
    return byte < 64 && (record_end_bytes >> byte & 1) != 0;
}

// Whether a line ends in "</option>", written so, once the whitespace
// after it is left aside.
bool ends_as_option_record(std::string_view line);

// Whether a line is already an option record. A line of only whitespace
// is none. It is asked of every line, and most end in a byte that tells at
// once, so that look is inline.
inline bool is_option_record(std::string_view line) {
    return !line.empty() && may_end_an_option_record(line.back()) && ends_as_option_record(line);
}
