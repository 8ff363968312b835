// record_conversion: normalisation, field split and option-record layout,
// straight into the output buffer; the line read before them.
#include "record_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "byte_classes.h"

namespace {

// Takes the lowest set bit of the 128-bit mask (high, low); 128 when none.
std::size_t take_lowest_bit(std::uint64_t& low, std::uint64_t& high) {
    bool in_low = low != 0;
    std::size_t at = in_low ? static_cast<std::size_t>(std::countr_zero(low))
                            : 64 + static_cast<std::size_t>(std::countr_zero(high));
    low = in_low ? low & (low - 1) : low;
    high = in_low ? high : high & (high - 1);
    return at;
}

// Takes the lowest set bit of a mask of `n` words; 64 * n when none.
template <std::size_t n>
std::size_t take_lowest_bit(std::uint64_t (&bits)[n]) {
    for (std::size_t w = 0; w < n; ++w) {
        if (bits[w] != 0) {
            std::size_t at = 64 * w + static_cast<std::size_t>(std::countr_zero(bits[w]));
            bits[w] &= bits[w] - 1;
            return at;
        }
    }
    return 64 * n;
}

// Two masks cover a line shorter than this.
constexpr std::size_t short_line_limit = 2 * whitespace_block;

// Lines under 128 bytes, the usual kind: the starts and ends of all words
// come from the two masks of its word bytes (none past its end), and the
// eight fields are taken without a branch.
code_fields split_word_bits(std::string_view code_line, std::uint64_t low, std::uint64_t high) {
    std::uint64_t starts_low = low & ~(low << 1);
    std::uint64_t starts_high = high & ~(high << 1 | low >> 63);
    std::uint64_t ends_low = ~low & (low << 1);
    std::uint64_t ends_high = ~high & (high << 1 | low >> 63);
    code_fields fields;
    for (std::string_view& field : fields) {
        std::size_t start = std::min(take_lowest_bit(starts_low, starts_high), code_line.size());
        std::size_t end = std::min(take_lowest_bit(ends_low, ends_high), code_line.size());
        field = std::string_view(code_line.data() + start, end - start);
    }
    return fields;
}

// The same for a line of any length the word bits cover, with a branch for
// each bit taken: lines under 128 bytes, the most, take the two words above.
code_fields split_word_bits(std::string_view code_line,
                            const std::uint64_t (&word_bits)[short_line_words]) {
    std::uint64_t starts[short_line_words];
    std::uint64_t ends[short_line_words];
    std::uint64_t carry = 0;  // the last bit of the word before
    for (std::size_t w = 0; w < short_line_words; ++w) {
        const std::uint64_t before = word_bits[w] << 1 | carry;
        starts[w] = word_bits[w] & ~before;
        ends[w] = ~word_bits[w] & before;
        carry = word_bits[w] >> 63;
    }
    code_fields fields;
    for (std::string_view& field : fields) {
        std::size_t start = std::min(take_lowest_bit(starts), code_line.size());
        std::size_t end = std::min(take_lowest_bit(ends), code_line.size());
        field = std::string_view(code_line.data() + start, end - start);
    }
    return fields;
}

code_fields split_short_line(std::string_view code_line) {
    std::uint64_t low = ~whitespace_bits(code_line, 0);
    std::uint64_t high =
        code_line.size() > whitespace_block ? ~whitespace_bits(code_line, whitespace_block) : 0;
    return split_word_bits(code_line, low, high);
}

}  // namespace

code_fields split_fields(std::string_view code_line) {
    if (code_line.size() < short_line_limit) return split_short_line(code_line);
    // The words of the line are where whitespace bits change, 64 bytes at a
    // time; the scan stops at the end of field 8.
    code_fields fields;
    std::size_t found = 0;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t base = 0; base < code_line.size(); base += whitespace_block) {
        std::uint64_t word_bits = ~whitespace_bits(code_line, base);
        std::uint64_t changes = word_bits ^ (word_bits << 1 | std::uint64_t{in_word});
        for (; changes != 0; changes &= changes - 1) {
            std::size_t at = base + static_cast<std::size_t>(std::countr_zero(changes));
            if (in_word) {
                fields[found++] = std::string_view(code_line.data() + start, at - start);
                if (found == fields.size()) return fields;
            }
            start = at;
            in_word = !in_word;
        }
    }
    if (in_word) fields[found] = code_line.substr(start);
    return fields;
}

code_fields split_code_line(std::string_view code_line) {
    // The pair is looked for first: most lines lack it, and then the comma
    // does not matter. Both searches cover the whole line, NUL bytes
    // included.
    std::size_t quote = code_line.find("\"(");
    if (quote == std::string_view::npos || code_line.find(',') == std::string_view::npos)
        return split_fields(code_line);
    // Both bytes at the cut are word bytes: the head's words end there and
    // the rest's begin there, as on either side of the inserted space.
    code_fields fields = split_fields(code_line.substr(0, quote + 1));
    auto taken = static_cast<std::size_t>(
        std::find_if(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); }) -
        fields.begin());
    code_fields rest = split_fields(code_line.substr(quote + 1));
    std::copy_n(rest.begin(), fields.size() - taken, fields.begin() + taken);
    return fields;
}

namespace {

// Copies `size` bytes in two moves of `width` bytes that overlap in the
// middle: no byte outside the piece is read or written.
template <std::size_t width>
[[gnu::always_inline]] inline void copy_ends(char* out, const char* from, std::size_t size) {
    char head[width];
    char tail[width];
    std::memcpy(head, from, width);
    std::memcpy(tail, from + size - width, width);
    std::memcpy(out, head, width);
    std::memcpy(out + size - width, tail, width);
}

// Fields are mostly a few bytes long: a call to memcpy for each would cost
// more than the copy.
[[gnu::always_inline]] inline char* copy_piece(char* out, std::string_view piece) {
    const char* from = piece.data();
    const std::size_t size = piece.size();
    if (size > 16) {
        std::memcpy(out, from, size);
    } else if (size >= 8) {
        copy_ends<8>(out, from, size);
    } else if (size >= 4) {
        copy_ends<4>(out, from, size);
    } else if (size > 0) {
        out[0] = from[0];
        out[size / 2] = from[size / 2];
        out[size - 1] = from[size - 1];
    }
    return out + size;
}

// Copies a piece 16 bytes at a time, up to 15 bytes past its end read and
// written: for pieces followed by short_line_slack readable bytes, into
// a buffer with as many to spare.
[[gnu::always_inline]] inline char* copy_with_slack(char* out, std::string_view piece) {
    // cppcheck-suppress knownConditionTrueFalse ; the point of an assertion
    static_assert(short_line_slack >= 16);
    for (std::size_t k = 0; k < piece.size(); k += 16) std::memcpy(out + k, piece.data() + k, 16);
    return out + piece.size();
}

// One piece of an option record: field `field` (1 to 8), or where that is
// 0 the record's own characters `text`.
struct record_piece {
    std::size_t field;
    std::string_view text;
};

constexpr record_piece field(std::size_t number) { return {number, {}}; }
constexpr record_piece literal(std::string_view text) { return {0, text}; }

// The option record, piece by piece: the one place its layout is written.
// Fields 6, 7 and 8 come twice, and 3, 4 and 6 run together.
// clang-format off
constexpr record_piece option_record_layout[] = {
    field(1), literal(" "), field(2), literal(" "), field(3), field(4), field(6), literal(" "),
    field(7), literal(" "), field(8), literal(" "), field(5), literal(" "), field(6), literal(": "),
    field(7), literal(" x "), field(8), literal(" "), literal(record_closing)};
// clang-format on

constexpr auto layout_indices = std::make_index_sequence<std::size(option_record_layout)>{};

// The size of piece k of a record of these fields.
template <std::size_t k>
[[gnu::always_inline]] inline std::size_t piece_size(const code_fields& fields) {
    constexpr record_piece piece = option_record_layout[k];
    if constexpr (piece.field == 0) {
        return piece.text.size();
    } else {
        return fields[piece.field - 1].size();
    }
}

template <std::size_t... k>
std::size_t option_record_size(const code_fields& fields, std::index_sequence<k...> /*pieces*/) {
    return (piece_size<k>(fields) + ...);
}

// Lays piece k out at `out`; returns its end. The record's own characters
// are constants: their copies fold to stores.
template <bool with_slack, std::size_t k>
[[gnu::always_inline]] inline char* lay_out_piece(const code_fields& fields, char* out) {
    constexpr record_piece piece = option_record_layout[k];
    if constexpr (piece.field == 0) {
        return copy_piece(out, piece.text);
    } else if constexpr (with_slack) {
        return copy_with_slack(out, fields[piece.field - 1]);
    } else {
        return copy_piece(out, fields[piece.field - 1]);
    }
}

// Lays the record out at `out`, which has room for all of it (and the
// slack, where the fields are copied with it); returns its end.
template <bool with_slack, std::size_t... k>
[[gnu::always_inline]] inline char* lay_out_option_record(const code_fields& fields, char* out,
                                                          std::index_sequence<k...> /*pieces*/) {
    ((out = lay_out_piece<with_slack, k>(fields, out)), ...);
    return out;
}

// The same record as pieces, for a record that does not fit in a buffer.
void write_option_record_in_pieces(const code_fields& fields, output_stream& out) {
    for (const record_piece& piece : option_record_layout)
        write_raw(out, piece.field == 0 ? piece.text : fields[piece.field - 1]);
    write_raw(out, "\r\n");
}

// `with_slack`: the fields are views into a short line, with its slack.
template <bool with_slack>
void write_fields_record(const code_fields& fields, output_stream& out) {
    const std::size_t size = option_record_size(fields, layout_indices) + 2;  // and CR LF
    char* at = reserve_output(out, size + (with_slack ? short_line_slack : 0));
    if (at == nullptr) {
        write_option_record_in_pieces(fields, out);
        return;
    }
    at = lay_out_option_record<with_slack>(fields, at, layout_indices);
    at[0] = '\r';
    at[1] = '\n';
    commit_output(out, size);
}

// Whether text[0, end) ends in the record's closing.
bool ends_in_closing(std::string_view text, std::size_t end) {
    return end >= record_closing.size() &&
           std::memcmp(text.data() + end - record_closing.size(), record_closing.data(),
                       record_closing.size()) == 0;
}

}  // namespace

void write_option_record(std::string_view code_line, output_stream& out) {
    write_fields_record<false>(split_code_line(code_line), out);
}

void write_option_record(const short_line& line, output_stream& out) {
    // A quotation mark may begin the pair where normalisation cuts a word:
    // such a line is split the general way.
    write_fields_record<true>(has_any_bit(line.quotation_marks) ? split_code_line(line.text)
                              : line.text.size() < short_line_limit
                                  ? split_word_bits(line.text, line.word_bits[0], line.word_bits[1])
                                  : split_word_bits(line.text, line.word_bits),
                              out);
}

bool ends_as_option_record(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && is_whitespace_byte(line[end - 1])) --end;
    return ends_in_closing(line, end);
}

namespace {

// Reads up to the next line that is not empty and writes its option record
// and a line end to `out`, unless it is an option record and `force` is off.
next_line convert_code_line(line_reader& reader, output_stream& out, bool force) {
    // Most lines are short ones, found and split in one scan where the
    // processor makes that pay; the others are read the general way.
    for (;;) {
        short_line fast;
        if (reader.classify != nullptr && read_short_line(reader.in, reader.classify, fast)) {
            ++reader.line_number;
            if (fast.text.empty()) continue;
            if (!force && is_option_record(fast.text)) return next_line::record;
            write_option_record(fast, out);
            return next_line::code;
        }
        std::string_view line;
        if (!read_line(reader.in, line, reader.spill)) return next_line::none;
        ++reader.line_number;
        if (line.empty()) continue;
        if (!force && is_option_record(line)) return next_line::record;
        write_option_record(line, out);
        return next_line::code;
    }
}

}  // namespace

next_line convert_next_lines(line_reader& reader, output_stream& out, bool force,
                             std::int64_t& codes, std::size_t full) {
    // The one loop over the lines: the line's steps are laid into it, and
    // the reader's and the stream's state stay at hand from line to line.
    std::int64_t converted = 0;
    next_line next = next_line::none;
    do {
        next = convert_code_line(reader, out, force);
        converted += next == next_line::code;
    } while (next == next_line::code && out.used < full);
    codes += converted;
    return next;
}
