// record_conversion: one code line becomes one option record.
//
// The line is normalised (a line holding a comma gets a space after the first
// quotation mark that stands right before a left parenthesis), split into its
// first eight whitespace-separated fields, and laid out in the fixed order of
// the option record, closed by "</option>".
#pragma once

#include <array>
#include <string>
#include <string_view>

// Fields 1 to 8; views into the normalised code line.
using code_fields = std::array<std::string_view, 8>;

// The code line as normalisation leaves it: a line that holds a comma gets
// a space right after the first quotation mark that stands before a left
// parenthesis. Most lines stay as they are and are returned as they are;
// a changed line is built in `changed`.
std::string_view normalize_code_line(std::string_view code_line, std::string& changed);
code_fields split_fields(std::string_view code_line);
// Replaces `record` by the option record of the fields. The record holds
// no line feed: no field holds whitespace.
void format_option_record(const code_fields& fields, std::string& record);

// Buffers that one record needs, reused from record to record so that a
// long run allocates nothing per line.
struct record_buffers {
    std::string spill;      // a line longer than the read buffer
    std::string code_line;  // a line that normalisation changes
    std::string record;
};

// One code line to its option record, in `buffers.record`: normalised,
// split and laid out.
void make_option_record(std::string_view code_line, record_buffers& buffers);
