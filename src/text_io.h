// text_io: the byte rules of every text that crosses the tool's boundary,
// on the console and in the code file.
//
// Input: carriage returns are dropped and a 0x1A byte ends the input.
// Output: every line feed leaves as CR LF. The same bytes on every platform,
// whatever block sizes the platform reads in. Streams sit on a handle of the
// platform layer; what the handle leads to is decided elsewhere. A name
// piped to Windows is read by the same line rules, in whatever encoding it
// comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block_writer.h"
#include "byte_buffer.h"
#include "byte_classes.h"
#include "platform.h"

// The byte that ends any input, as it ends a text file on DOS: nothing
// after it is read.
constexpr char end_of_input_mark = 0x1A;

// A character of a text in any encoding, a byte or a UTF-16 code unit, in
// the whitespace set that separates fields.
constexpr bool is_whitespace_unit(char32_t unit) {
    return unit < 0x80 && is_whitespace_byte(static_cast<char>(unit));
}

// A sink of bytes under the line-end rule. Writes are buffered; the first
// write that fails sets `error`, and everything after it is dropped.
struct output_stream {
    byte_buffer buffer;
    std::size_t used = 0;
    // The block a file's writer thread is writing while `buffer` fills.
    byte_buffer spare;
    // The writer's first failure, taken when it is waited for (flush_output
    // waits): nothing more is buffered or handed over after it.
    error_number error = 0;
    // The buffer grows to hold whatever is written until hand_over_output.
    bool collects = false;
    // The handle and the count of bytes written, which are the writer's
    // thread's while a block is on its way.
    block_writer writer;  // last: its thread ends before the blocks go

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

// A source of bytes under the input text rules.
struct input_stream {
    owned_handle file;  // the code file; standard input is not owned
    native_handle handle = no_handle;
    // Why the open failed, or the first read that failed: what was read
    // may be incomplete.
    error_number error = 0;
    // No more bytes will come: the platform's end, a read error or a 0x1A.
    bool ended = false;
    byte_buffer buffer;  // bytes read, cut at a 0x1A; the readers drop CRs
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Standard input, output and error as raw byte streams; never closed here.
void open_standard_output(output_stream& out);
void open_standard_error(output_stream& out);
void open_standard_input(input_stream& in);

// Opens an existing regular file for reading. A directory, a device or a
// missing file leaves the stream closed, with the reason in `error`.
void open_code_file_for_reading(input_stream& in, const std::string& name);
bool is_open(const input_stream& in);
// An input stream over `text`, bytes already read from elsewhere, under the
// same rules: it ends where `text` does, or at a 0x1A.
void open_text_input(input_stream& in, std::string_view text);
void close_code_file(input_stream& in);

// Whether the stream, just opened, begins with `bytes` as they are, before
// the input rules drop or cut anything; consumes nothing, and reads only
// as far as it must to tell.
bool input_begins_with(input_stream& in, std::string_view bytes);

// Whether the stream's buffer, filled by the first read, is full: the input
// may go on past it.
bool is_buffer_full(const input_stream& in);

// What take_whole_lines found.
enum class lines_taken {
    block,      // whole lines, or the input's last bytes
    long_line,  // none: the next line is longer than the block, and still in the stream
    none,       // the input has ended, and none of it is left
};

// Takes the stream's next whole lines out of it, as many as fit in
// `block`'s buffer (whose size is the block's), and opens `block` over them
// as over a text that ends there: first what the stream holds, then what
// it reads. The bytes after the last line feed stay in the stream, unless
// the input ends with them: then they are the block's last line, and a
// read error that ended the input goes with the block (`block.error`, no
// longer the stream's), whose reader then drops that line as cut short.
lines_taken take_whole_lines(input_stream& from, input_stream& block);

// Reads the next line (up to a line feed, which is consumed, or the end),
// its CRs dropped: `line` views the read buffer, valid until the next read;
// a line that spans refills of the buffer, or holds a CR, is gathered in
// `spill`. False, and `line` empty, when there is no more line: an empty
// rest after the last line feed is none.
bool read_line(input_stream& in, std::string_view& line, line_spill& spill);

// The usual code line, found and classified in one scan: under 256 bytes,
// ended by LF or CR LF, no other CR. Bits as in byte_classes, bit k of word
// k / 64 for byte k, only for the line's own bytes. The buffer holds at
// least short_line_slack bytes past the line's end, so that a copy of it
// may move whole vectors.
constexpr std::size_t short_line_slack = 16;
constexpr std::size_t short_line_words = 4;
struct short_line {
    std::string_view text;
    std::uint64_t word_bits[short_line_words];        // not whitespace
    std::uint64_t quotation_marks[short_line_words];  // '"'
};

// Reads the next line as read_line would, where it is a short line lying
// whole in the buffer with room to scan past it, its bytes classified by
// `classify`. False where it is not; nothing is read then, and read_line
// takes the line.
bool read_short_line(input_stream& in, byte_classifier classify, short_line& line);

// Reads the next whitespace-separated word; false, and the target as it
// was, when the input holds no more.
bool read_field(input_stream& in, std::string& word);
// The same, but a word that begins with a double quote runs to the next
// double quote on its line, spaces included, and the quotes are left out;
// with no closing quote on the line the word is read as read_field reads
// it. The rest of that line is consumed.
bool read_quoted_field(input_stream& in, std::string& word);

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
// The same for text the tool composes from UTF-8, names and the system's
// words in it, as the stream's reader shows it: a Windows console shows
// UTF-8 as its characters; to a pipe or a file the whole text goes in the
// ANSI code page where that holds all of it, else in UTF-8, never the two
// in one line. Elsewhere the bytes are the text. One call a line.
void write_shown_text(output_stream& out, std::string_view text);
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
// A stream whose bytes go nowhere: what a conversion writes into it is
// dropped, and only its count of codes is of use.
void open_discarding_output(output_stream& out);
// The bytes the stream's handle has taken so far.
inline std::uint64_t bytes_written(const output_stream& out) { return out.writer.written; }
// Flushes a standard stream and, where that succeeds, closes its handle,
// so that a failure the close reports (a full disk behind a redirection)
// is seen; the first failure, or 0. Nothing reaches the handle after it.
error_number close_standard_stream(output_stream& out);
// A stream that holds what is written to it, its buffer (`size` bytes to
// begin with) growing as it must, until hand_over_output passes it on: the
// records of a block, made while the blocks before it are still on their way.
void open_collecting_output(output_stream& out, std::size_t size);
// Writes what `from` holds to `to`'s handle after everything written to
// `to` before, in the calling thread and without a copy, and empties `from`.
void hand_over_output(output_stream& from, output_stream& to);
// Writes a line feed and flushes.
void end_line(output_stream& out);
// Hands the buffered bytes over and waits until they are written; false
// once the stream has failed.
bool flush_output(output_stream& out);

// ---- Names piped to Windows --------------------------------------------------

// Reads exactly `size` bytes of the input into `bytes` in one read; false
// at its end, or where fewer came.
using name_byte_reader = std::function<bool(char* bytes, std::size_t size)>;
// Bytes in the system's ANSI code page, as UTF-8.
using ansi_decoder = std::function<std::string(std::string_view bytes)>;

// The name's line piped into the prompt, read through `read` as UTF-8:
// after a UTF-16 LE byte order mark as UTF-16 LE (the line rules apply to
// its code units), as UTF-16 LE too where the first character is ASCII
// followed by a NUL, which no byte encoding of a name holds (cmd /u pipes
// so), after a UTF-8 byte order mark as UTF-8; without a mark, as UTF-8
// where the bytes are valid UTF-8 and not plain ASCII, else through
// `from_ansi`. It reads up to the end of the first line that holds more
// than whitespace, a unit at a time, so that what follows the name stays
// unread for a caller that writes more later.
std::string read_piped_name(const name_byte_reader& read, const ansi_decoder& from_ansi);

// Whether `bytes` are UTF-8 as the standard has it: no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);
// UTF-16 LE code units, two bytes each (a last odd byte left out), as
// UTF-8; a surrogate without its pair becomes U+FFFD, as Windows has it.
std::string utf8_from_utf16le(std::string_view bytes);
