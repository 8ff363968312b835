// text_io: the byte rules, built on the platform layer's raw reads and
// writes and on nothing else of the platform.
#include "text_io.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "byte_classes.h"

namespace {

// Large blocks for the code file: fewer calls, and a whole line mostly lies
// in one block. The console moves a few lines at a time.
constexpr std::size_t file_block_size = std::size_t{256} * 1024;
// A file's output in larger blocks still: each one handed to the writing
// thread costs a wake-up or two, and 1 MiB still stays in a core's cache.
constexpr std::size_t file_output_block_size = std::size_t{1024} * 1024;
constexpr std::size_t console_block_size = std::size_t{4} * 1024;
// Bytes that go nowhere: a block that stays in the cache.
constexpr std::size_t discarding_block_size = std::size_t{64} * 1024;
constexpr std::size_t min_spill_capacity = 4096;

// A block just read ends before its first 0x1A byte, and so does the input.
std::size_t cut_at_end_mark(const char* data, std::size_t size, bool& hit_end_mark) {
    const void* mark = std::memchr(data, end_of_input_mark, size);
    if (mark == nullptr) return size;
    hit_end_mark = true;
    return static_cast<std::size_t>(static_cast<const char*>(mark) - data);
}

// Reads up to `room` bytes into `into` and gives how many it keeps: those
// before a 0x1A. None once the input has ended: at the platform's end, a
// read error (kept, and counted as the end) or a 0x1A.
std::size_t read_more(input_stream& in, char* into, std::size_t room) {
    if (in.ended) return 0;
    std::size_t got = 0;
    const error_number error = os().read_block(in.handle, into, room, got);
    if (error != 0 || got == 0) {
        in.ended = true;
        if (in.error == 0) in.error = error;
        return 0;
    }
    return cut_at_end_mark(into, got, in.ended);
}

// Refills an empty buffer; false at the end of input. Carriage returns are
// still in the buffer: the readers drop them.
bool fill_input(input_stream& in) {
    in.begin = in.end = 0;
    while (!in.ended) {
        in.end = read_more(in, in.buffer.data(), in.buffer.size());
        if (in.end > 0) return true;
    }
    return false;
}

bool has_input(input_stream& in) { return in.begin < in.end || fill_input(in); }

// Consumes the rest of the current line and its line feed, refilling the
// buffer as needed, and hands each piece of it to `take`. True when a line
// feed ended the line, false when the end of the input did.
template <typename piece_taker>
bool consume_line(input_stream& in, piece_taker take) {
    const void* lf = nullptr;
    do {
        const char* start = in.buffer.data() + in.begin;
        std::size_t size = in.end - in.begin;
        lf = std::memchr(start, '\n', size);
        if (lf != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
        take(start, size);
        in.begin += size + (lf != nullptr);
    } while (lf == nullptr && has_input(in));
    return lf != nullptr;
}

// Takes the writer's error, once no block is on its way; false once the
// stream has failed.
bool wait_for_writer(output_stream& out) {
    const error_number error = wait_for_block(out.writer);
    if (out.error == 0) out.error = error;
    return out.error == 0;
}

// Passes the buffered bytes on once the block before them is written. A
// writer's thread keeps the block while it writes it: the stream fills its
// spare one meanwhile.
bool pass_on(output_stream& out) {
    if (!wait_for_writer(out)) return false;
    submit_block(out.writer, out.buffer.data(), std::exchange(out.used, 0));
    if (!writes_behind(out.writer)) return wait_for_writer(out);  // written already
    std::swap(out.buffer, out.spare);
    out.buffer.resize(out.spare.size());
    return true;
}

// Writes bytes too many for the buffer, after all the bytes before them,
// in the stream's own thread.
void write_past_buffer(output_stream& out, const char* data, std::size_t size) {
    if (!flush_output(out)) return;
    write_block(out.writer, data, size);
    wait_for_writer(out);  // takes the write's error
}

// Room for `size` more bytes in a collecting stream's buffer.
void grow_buffer(output_stream& out, std::size_t size) {
    out.buffer.resize(std::max(out.used + size, 2 * out.buffer.size()));
}

void put_bytes(output_stream& out, const char* data, std::size_t size) {
    // An empty piece may have no address at all.
    if (out.error != 0 || size == 0) return;
    if (size > out.buffer.size() - out.used) {
        if (out.collects) {
            grow_buffer(out, size);
        } else if (size >= out.buffer.size()) {
            write_past_buffer(out, data, size);
            return;
        } else if (!pass_on(out)) {
            return;
        }
    }
    std::memcpy(out.buffer.data() + out.used, data, size);
    out.used += size;
}

void append_to_spill(line_spill& spill, const char* piece, std::size_t size) {
    if (size > spill.capacity - spill.size) {
        if (size > std::numeric_limits<std::size_t>::max() / 2 - spill.size) throw std::bad_alloc();
        std::size_t capacity =
            std::max({spill.size + size, 2 * spill.capacity, min_spill_capacity});
        void* grown = std::realloc(spill.bytes.get(), capacity);
        if (grown == nullptr) throw std::bad_alloc();
        static_cast<void>(spill.bytes.release());  // realloc has taken it over
        spill.bytes.reset(static_cast<char*>(grown));
        spill.capacity = capacity;
    }
    std::memcpy(spill.bytes.get() + spill.size, piece, size);
    spill.size += size;
}

}  // namespace

output_stream::~output_stream() { flush_output(*this); }

void open_standard_output(output_stream& out) {
    out.writer.handle = os().standard_output_handle();
    out.buffer.resize(console_block_size);
}

void open_standard_error(output_stream& out) {
    out.writer.handle = os().standard_error_handle();
    out.buffer.resize(console_block_size);
}

void open_standard_input(input_stream& in) {
    in.handle = os().standard_input_handle();
    in.buffer.resize(console_block_size);
}

void open_text_input(input_stream& in, std::string_view text) {
    in.handle = no_handle;
    in.error = 0;
    in.buffer.assign(text);
    in.begin = 0;
    bool hit_end_mark = false;
    in.end = cut_at_end_mark(in.buffer.data(), in.buffer.size(), hit_end_mark);
    in.ended = true;  // nothing is read after it
}

void open_code_file_for_reading(input_stream& in, const std::string& name) {
    close_code_file(in);
    in.error = os().open_regular_file(name, in.file);
    in.handle = in.file.get();
    if (in.file.is_open()) in.buffer.resize(file_block_size);
}

bool is_open(const input_stream& in) { return in.handle != no_handle; }

void close_code_file(input_stream& in) {
    static_cast<void>(in.file.close());  // read only: nothing is lost
    in.handle = no_handle;
    in.ended = false;
    in.begin = in.end = 0;
}

void line_spill::free_bytes::operator()(char* bytes) const { std::free(bytes); }

bool input_begins_with(input_stream& in, std::string_view bytes) {
    if (!has_input(in)) return bytes.empty();
    // A read may give fewer bytes than asked for, and a buffer may be
    // smaller than the start looked for: the rest of the start is read
    // behind what the buffer holds.
    if (in.begin > 0) {
        std::memmove(in.buffer.data(), in.buffer.data() + in.begin, in.end - in.begin);
        in.end -= in.begin;
        in.begin = 0;
    }
    if (in.buffer.size() < bytes.size()) in.buffer.resize(bytes.size());
    while (in.end - in.begin < bytes.size() && !in.ended && in.end < in.buffer.size())
        in.end += read_more(in, in.buffer.data() + in.end, in.buffer.size() - in.end);
    const std::string_view start(in.buffer.data() + in.begin, in.end - in.begin);
    return start.starts_with(bytes);
}

bool is_buffer_full(const input_stream& in) {
    return in.begin == 0 && in.end == in.buffer.size() && !in.ended;
}

namespace {

// Puts the last `size` bytes taken from the stream back in front of what it
// still holds: where they were, or, where it was emptied and refilled since,
// at its start.
void put_back(input_stream& in, const char* bytes, std::size_t size) {
    if (size == 0) return;
    if (in.begin < size) {  // emptied: they were the last read
        if (in.buffer.size() < size) in.buffer.resize(size);
        in.begin = in.end = size;
    }
    in.begin -= size;
    std::memmove(in.buffer.data() + in.begin, bytes, size);
}

}  // namespace

lines_taken take_whole_lines(input_stream& from, input_stream& block) {
    char* const bytes = block.buffer.data();
    const std::size_t capacity = block.buffer.size();
    std::size_t size = std::min(from.end - from.begin, capacity);
    if (size > 0) std::memcpy(bytes, from.buffer.data() + from.begin, size);
    from.begin += size;
    if (from.begin == from.end) {
        from.begin = from.end = 0;
        while (size < capacity && !from.ended)
            size += read_more(from, bytes + size, capacity - size);
    }
    block.handle = no_handle;
    block.begin = 0;
    block.ended = true;
    block.error = 0;
    if (from.ended && from.begin == from.end) {
        // Nothing follows: a last line without its end is the block's.
        block.end = size;
        block.error = std::exchange(from.error, 0);
        return size > 0 || block.error != 0 ? lines_taken::block : lines_taken::none;
    }
    // npos + 1 is 0: no line feed, no whole line.
    const std::size_t whole = std::string_view(bytes, size).rfind('\n') + 1;
    put_back(from, bytes + whole, size - whole);
    block.end = whole;
    return whole > 0 ? lines_taken::block : lines_taken::long_line;
}

bool read_line(input_stream& in, std::string_view& line, line_spill& spill) {
    line = {};
    if (!has_input(in)) return false;
    // Most lines end in LF or CR LF and hold no other CR: they stay where
    // they lie in the buffer.
    const char* start = in.buffer.data() + in.begin;
    const char* end = in.buffer.data() + in.end;
    const void* found = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
    if (found != nullptr) {
        const char* lf = static_cast<const char*>(found);
        const char* stop = lf > start && lf[-1] == '\r' ? lf - 1 : lf;
        if (std::memchr(start, '\r', static_cast<std::size_t>(stop - start)) == nullptr) {
            line = {start, static_cast<std::size_t>(stop - start)};
            in.begin += static_cast<std::size_t>(lf + 1 - start);
            return true;
        }
    }
    // A CR inside the line, or a line that runs past the buffer: gather it
    // in `spill`, refilling the buffer as needed, and drop its CRs.
    spill.size = 0;
    bool ended_by_line_feed = consume_line(
        in, [&spill](const char* piece, std::size_t size) { append_to_spill(spill, piece, size); });
    char* first = spill.bytes.get();
    spill.size = static_cast<std::size_t>(std::remove(first, first + spill.size, '\r') - first);
    line = {first, spill.size};
    // A rest of only CRs after the last line feed is no line, and neither
    // is one that a failed read cut short: the file does not hold it.
    if (!ended_by_line_feed && in.error != 0) line = {};
    return ended_by_line_feed || (spill.size > 0 && in.error == 0);
}

namespace {

// The bits below `size` of a mask of `n` words.
template <std::size_t n>
void keep_bits_below(std::uint64_t (&bits)[n], std::size_t size) {
    for (std::size_t w = 0; w < n; ++w) {
        const std::size_t low = 64 * w;
        if (size <= low)
            bits[w] = 0;
        else if (size - low < 64)
            bits[w] &= (std::uint64_t{1} << (size - low)) - 1;
    }
}

// The first set bit of a window's two words; class_window when none.
std::size_t find_first_bit(const std::uint64_t bits[2]) {
    if (bits[0] != 0) return static_cast<std::size_t>(std::countr_zero(bits[0]));
    return bits[1] != 0 ? 64 + static_cast<std::size_t>(std::countr_zero(bits[1])) : class_window;
}

}  // namespace

bool read_short_line(input_stream& in, byte_classifier classify, short_line& line) {
    const std::size_t available = in.end - in.begin;
    if (available < class_window + short_line_slack) return false;
    const char* start = in.buffer.data() + in.begin;
    // Most lines end in the first window; a longer one takes a second.
    byte_classes windows[2] = {classify(start), {}};
    std::size_t lf = find_first_bit(windows[0].line_feed);
    if (lf == class_window) {
        if (available < 2 * class_window + short_line_slack) return false;
        windows[1] = classify(start + class_window);
        lf = class_window + find_first_bit(windows[1].line_feed);
        if (lf == 2 * class_window) return false;
    }
    std::size_t size = lf > 0 && start[lf - 1] == '\r' ? lf - 1 : lf;
    std::uint64_t stray_cr[short_line_words];
    for (std::size_t w = 0; w < short_line_words; ++w) {
        const byte_classes& window = windows[w / 2];
        stray_cr[w] = window.carriage_return[w % 2];
        line.word_bits[w] = ~window.whitespace[w % 2];
        line.quotation_marks[w] = window.quotation_mark[w % 2];
    }
    keep_bits_below(stray_cr, size);
    if (has_any_bit(stray_cr)) return false;
    line.text = {start, size};
    keep_bits_below(line.word_bits, size);
    keep_bits_below(line.quotation_marks, size);
    in.begin += lf + 1;
    return true;
}

bool read_field(input_stream& in, std::string& word) {
    while (has_input(in) && is_whitespace_byte(in.buffer[in.begin])) ++in.begin;
    if (!has_input(in)) return false;
    word.clear();
    // A carriage return is dropped, not taken as whitespace, inside a word.
    while (has_input(in)) {
        char c = in.buffer[in.begin];
        if (c != '\r') {
            if (is_whitespace_byte(c)) break;
            word.push_back(c);
        }
        ++in.begin;
    }
    return true;
}

bool read_quoted_field(input_stream& in, std::string& word) {
    while (has_input(in) && is_whitespace_byte(in.buffer[in.begin])) ++in.begin;
    if (!has_input(in) || in.buffer[in.begin] != '"') return read_field(in, word);
    std::string line;
    consume_line(in, [&line](const char* piece, std::size_t size) { line.append(piece, size); });
    std::erase(line, '\r');
    std::size_t closing = line.find('"', 1);
    if (closing != std::string::npos) {
        word = line.substr(1, closing - 1);
    } else {
        word.assign(line.begin(), std::find_if(line.begin(), line.end(), is_whitespace_byte));
    }
    return true;
}

void open_output_on(output_stream& out, native_handle handle) {
    stop_output(out);
    out.error = out.writer.error = 0;
    out.writer.handle = handle;
    out.writer.write_back_early = true;
    out.writer.written = out.writer.written_back = 0;
    out.buffer.resize(file_output_block_size);
    static_cast<void>(
        start_block_thread(out.writer));  // without one, blocks are written as they come
}

void stop_output(output_stream& out) {
    wait_for_writer(out);
    stop_block_thread(out.writer);
    out.used = 0;
    out.writer.handle = no_handle;
}

bool truncate_output(output_stream& out, std::uint64_t mark) {
    wait_for_writer(out);
    out.used = 0;
    block_writer& writer = out.writer;
    if (out.error != 0 || writer.handle == no_handle) return false;
    writer.error = os().truncate_file(writer.handle, mark);
    writer.written = mark;
    writer.written_back = std::min(writer.written_back, mark);
    return wait_for_writer(out);  // takes the truncation's error
}

void write_text(output_stream& out, std::string_view text) {
    while (!text.empty()) {
        const void* lf = std::memchr(text.data(), '\n', text.size());
        if (lf == nullptr) {
            put_bytes(out, text.data(), text.size());
            return;
        }
        auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
        put_bytes(out, text.data(), length);
        put_bytes(out, "\r\n", 2);
        text.remove_prefix(length + 1);
    }
}

void write_raw(output_stream& out, std::string_view bytes) {
    put_bytes(out, bytes.data(), bytes.size());
}

char* reserve_output(output_stream& out, std::size_t size) {
    if (out.error != 0) return nullptr;
    if (size > out.buffer.size() - out.used) {
        if (out.collects)
            grow_buffer(out, size);
        else if (size > out.buffer.size() || !pass_on(out))
            return nullptr;
    }
    return out.buffer.data() + out.used;
}

void write_shown_text(output_stream& out, std::string_view text) {
    if constexpr (native_path_style == path_style::windows) {
        std::string ansi;
        if (!is_console(out.writer.handle) && ansi_from_utf8(text, ansi)) {
            write_text(out, ansi);
            return;
        }
    }
    write_text(out, text);
}

void write_number(output_stream& out, std::int64_t value) {
    char digits[24];  // 19 digits and a sign at most
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    put_bytes(out, digits, static_cast<std::size_t>(result.ptr - digits));
}

void open_discarding_output(output_stream& out) {
    stop_output(out);
    out.error = out.writer.error = 0;
    out.buffer.resize(discarding_block_size);
}

void open_collecting_output(output_stream& out, std::size_t size) {
    stop_output(out);
    out.error = out.writer.error = 0;
    out.collects = true;
    out.buffer.resize(size);
}

void hand_over_output(output_stream& from, output_stream& to) {
    if (from.used > 0) write_past_buffer(to, from.buffer.data(), from.used);
    from.used = 0;
}

void end_line(output_stream& out) {
    write_text(out, "\n");
    flush_output(out);
}

bool flush_output(output_stream& out) {
    if (out.used > 0 && !pass_on(out)) return false;
    return wait_for_writer(out);
}

error_number close_standard_stream(output_stream& out) {
    const error_number error = flush_output(out) ? 0 : out.error;
    const native_handle handle = std::exchange(out.writer.handle, no_handle);
    if (error != 0 || handle == no_handle) return error;
    return os().close_standard_handle(handle);
}

// ---- Names piped to Windows --------------------------------------------------

namespace {

// The line that read_field's next word lies on, followed a character at a
// time as it comes (a byte, or a UTF-16 code unit of a text in that
// encoding), for a reader that must stop where that line ends: the first
// line that holds more than whitespace, up to its line feed, or to the end
// of the input.
struct field_line_scan {
    bool holds_field = false;
};
enum class field_line_step {
    take,          // the character belongs to the text read so far
    take_and_end,  // it does, and ends the field's line
    end_before,    // the input ends before it
};

field_line_step scan_field_line(field_line_scan& scan, char32_t unit) {
    if (unit == static_cast<unsigned char>(end_of_input_mark)) return field_line_step::end_before;
    if (unit == '\n' && scan.holds_field) return field_line_step::take_and_end;
    scan.holds_field = scan.holds_field || !is_whitespace_unit(unit);
    return field_line_step::take;
}

// The name's lines, units of `width` bytes (2 for UTF-16 LE) taken first
// from `given`, bytes already read, then through `read`, up to the end of
// the line that read_field's word lies on, or to where text_io ends any
// input. Read a unit at a time: what follows stays unread.
std::string read_name_lines(const name_byte_reader& read, std::size_t width,
                            std::string_view given) {
    std::string raw;
    field_line_scan scan;
    char bytes[2] = {};
    for (;;) {
        if (!given.empty()) {
            std::copy_n(given.data(), width, bytes);
            given.remove_prefix(width);
        } else if (!read(bytes, width)) {
            break;
        }
        char32_t unit = static_cast<unsigned char>(bytes[0]);
        if (width == 2) unit |= char32_t{static_cast<unsigned char>(bytes[1])} << 8;
        const field_line_step step = scan_field_line(scan, unit);
        if (step == field_line_step::end_before) break;
        raw.append(bytes, width);
        if (step == field_line_step::take_and_end) break;
    }
    return raw;
}

// Reads `count` more bytes onto `raw`, one at a time (a pipe hands over
// what it has); false at the end of the input.
bool read_bytes(const name_byte_reader& read, std::size_t count, std::string& raw) {
    for (; count > 0; --count) {
        char byte = 0;
        if (!read(&byte, 1)) return false;
        raw += byte;
    }
    return true;
}

bool is_plain_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_utf8(std::string& text, char32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the UTF-8 sequence `lead` begins, and the range its second
// byte must lie in (which bars overlong forms, surrogates and code points
// past U+10FFFF); 0 for a byte that begins none.
struct utf8_lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

utf8_lead classify_lead(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const utf8_lead lead = classify_lead(static_cast<unsigned char>(bytes[at]));
        if (lead.length == 0 || bytes.size() - at < lead.length) return false;
        if (lead.length > 1) {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            if (second < lead.low || second > lead.high) return false;
            for (std::size_t k = 2; k < lead.length; ++k)
                if (!is_continuation(static_cast<unsigned char>(bytes[at + k]))) return false;
        }
        at += lead.length;
    }
    return true;
}

std::string utf8_from_utf16le(std::string_view bytes) {
    std::string text;
    const auto unit_at = [bytes](std::size_t at) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                     static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    constexpr char32_t replacement = 0xFFFD;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        const char32_t unit = unit_at(at);
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(text, unit);
            continue;
        }
        const bool has_low = unit <= 0xDBFF && at + 3 < bytes.size() && unit_at(at + 2) >= 0xDC00 &&
                             unit_at(at + 2) <= 0xDFFF;
        if (!has_low) {
            append_utf8(text, replacement);
            continue;
        }
        append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(at + 2) - 0xDC00));
        at += 2;
    }
    return text;
}

std::string read_piped_name(const name_byte_reader& read, const ansi_decoder& from_ansi) {
    std::string start;
    const bool has_start = read_bytes(read, 2, start);
    // UTF-16 LE without a mark (cmd /u pipes so): an ASCII character, then
    // a NUL, which no name in a byte encoding holds.
    const bool is_unmarked_utf16 = has_start && start[0] != '\0' &&
                                   static_cast<unsigned char>(start[0]) < 0x80 && start[1] == '\0';
    if (is_unmarked_utf16 || (has_start && start == "\xFF\xFE"))
        return utf8_from_utf16le(read_name_lines(read, 2, is_unmarked_utf16 ? start : ""));
    if (start == "\xEF\xBB" && read_bytes(read, 1, start) && start == "\xEF\xBB\xBF")
        return read_name_lines(read, 1, {});  // UTF-8, as its mark says
    std::string raw = read_name_lines(read, 1, start);
    return is_valid_utf8(raw) && !is_plain_ascii(raw) ? raw : from_ansi(raw);
}
