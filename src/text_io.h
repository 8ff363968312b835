// text_io: the byte rules of every text that crosses the tool's boundary,
// on the console and in the code file.
//
// Input: carriage returns are dropped and a 0x1A byte ends the input.
// Output: every line feed leaves as CR LF. The same bytes on every platform,
// whatever block sizes the platform reads in. Streams sit on a handle of the
// platform layer; what the handle leads to is decided elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "whitespace.h"

struct block_writer;

// A sink of bytes under the line-end rule. Writes are buffered; the first
// write that fails sets `error`, and everything after it is dropped.
struct output_stream {
    native_handle handle = no_handle;  // not owned
    std::vector<char> buffer;
    std::size_t used = 0;
    error_number error = 0;
    // A file's bytes go to the disk as they are written, a few MiB at a
    // time, rather than all at the final sync.
    bool write_back_early = false;
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;
    // A file's full blocks are written by a thread of their own while the
    // next block fills; `error` and `written` catch up when it is waited
    // for (flush_output does). None for the console.
    struct end_writer {
        void operator()(block_writer* writer) const;
    };
    std::unique_ptr<block_writer, end_writer> writer;

    output_stream() = default;
    output_stream(const output_stream&) = delete;
    output_stream& operator=(const output_stream&) = delete;
    // Hands over what is still buffered: a console line is never lost.
    ~output_stream();
};

// A line longer than the read buffer, gathered across refills. It grows
// by realloc, which moves a large block by remapping its pages where the
// system can (glibc on Linux) instead of copying them: a huge line is then
// held once, and not twice while it grows.
struct line_spill {
    struct free_bytes {
        void operator()(char* bytes) const;
    };
    std::unique_ptr<char, free_bytes> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// The two states a reader tests: the end-of-file state (a read met the end
// of the input) and the failure state (a read delivered nothing, or the
// open failed). Both can be set at once.
enum class read_state { good, at_end, failed_at_end, failed };

// A source of bytes under the input text rules.
struct input_stream {
    owned_handle file;  // the code file; standard input is not owned
    native_handle handle = no_handle;
    read_state state = read_state::good;
    // No more bytes will come until a rewind: the platform's end, a read
    // error or a 0x1A byte.
    bool source_ended = false;
    // Why the open failed, or the first read that failed since the open:
    // what was read may be incomplete. A rewind keeps it.
    error_number error = 0;
    std::vector<char> buffer;  // bytes read, cut at a 0x1A; the readers drop CRs
    std::size_t begin = 0;
    std::size_t end = 0;
    output_stream* tied = nullptr;  // flushed before each read_field
};

bool is_at_end(const input_stream& in);   // the end-of-file state is set
bool has_failed(const input_stream& in);  // the failure state is set
bool had_read_error(const input_stream& in);

// Standard input, output and error as raw byte streams; never closed here.
void open_standard_output(output_stream& out);
void open_standard_error(output_stream& out);
void open_standard_input(input_stream& in, output_stream& tied_output);

// Opens an existing regular file for reading. A directory, a device or a
// missing file leaves the stream closed with its failure state set and the
// reason in `error`.
void open_code_file_for_reading(input_stream& in, const std::string& name);
bool is_open(const input_stream& in);
// An input stream over `text`, bytes already read from elsewhere, under the
// same rules: it ends where `text` does, or at a 0x1A. `tied` is kept.
void open_text_input(input_stream& in, std::string_view text);
void close_code_file(input_stream& in);

// Reads the next line (up to a line feed, which is consumed, or the end).
// Returns false when no line was delivered (failure state set).
bool read_text_line(input_stream& in, std::string& line);

// The same without a copy: `line` views the read buffer, valid until the
// next read; a line that spans refills of the buffer, or holds a CR, is
// gathered in `spill`. `line` is empty when no line was delivered.
bool read_text_line_view(input_stream& in, std::string_view& line, line_spill& spill);

// The usual code line, found and classified in one scan: under 256 bytes,
// ended by LF or CR LF, no other CR. Bits as in byte_classes, bit k of word
// k / 64 for byte k, only for the line's own bytes: a byte past the end is
// neither a word byte nor a pair. The buffer holds at least
// short_line_slack bytes past the line's end, so that a copy of it may
// move whole vectors.
constexpr std::size_t short_line_slack = 16;
constexpr std::size_t short_line_words = 4;
struct short_line {
    std::string_view text;
    std::uint64_t word_bits[short_line_words];
    std::uint64_t quote_before_paren[short_line_words];
};

// Whether a line's mask has any bit set.
constexpr bool has_any_bit(const std::uint64_t (&bits)[short_line_words]) {
    return std::accumulate(std::begin(bits), std::end(bits), std::uint64_t{0}, std::bit_or<>{}) !=
           0;
}

// Reads the next line as read_text_line_view would, where it is a short
// line lying whole in the buffer with room to scan past it. False where it
// is not (or the stream is not good); nothing is read then, and
// read_text_line_view takes the line.
bool read_short_line(input_stream& in, short_line& line);

// Reads past the next line as read_text_line would, without delivering it:
// `holds_text` tells whether it was non-empty. Faster where only that counts.
bool skip_text_line(input_stream& in, bool& holds_text);

// Reads the next whitespace-separated word; the target keeps its value when
// there is none.
bool read_field(input_stream& in, std::string& word);
// The same, but a word that begins with a double quote runs to the next
// double quote on its line, spaces included, and the quotes are left out;
// with no closing quote on the line the word is read as read_field reads
// it. The rest of that line is consumed.
bool read_quoted_field(input_stream& in, std::string& word);

// Back to the first byte, states cleared. False when the platform cannot
// reposition the file; the stream is then failed.
bool rewind_code_file(input_stream& in);

// An output stream over a file the caller keeps open, in large blocks,
// each on its way to the disk soon after it is written. The blocks are
// written behind the caller's back: the handle stays open until
// flush_output or stop_output has returned.
void open_output_on(output_stream& out, native_handle handle);
// Waits for every block on its way, drops what is still buffered, and
// leaves the stream closed: nothing more reaches its handle.
void stop_output(output_stream& out);
// Drops what was written past `mark` bytes and goes on writing from there.
bool truncate_output(output_stream& out, std::uint64_t mark);

void write_text(output_stream& out, std::string_view text);
void write_number(output_stream& out, std::int64_t value);
// Writes bytes as they are, without the line-end rule: a piece of a line
// that holds no line feed, or a line end already written as CR LF.
void write_raw(output_stream& out, std::string_view bytes);
// Room for `size` bytes at the end of the buffer, flushed first where it
// is short of room, for bytes laid out in place under the same terms as
// write_raw's; commit_output then counts them. nullptr when `size` exceeds
// the buffer or the stream has failed.
char* reserve_output(output_stream& out, std::size_t size);
inline void commit_output(output_stream& out, std::size_t size) { out.used += size; }
// Writes a line feed and flushes.
void end_line(output_stream& out);
// Hands the buffered bytes over and waits until they are written; false
// once the stream has failed.
bool flush_output(output_stream& out);
