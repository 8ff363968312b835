// Plain models for the tests and the fuzzers: the reading rules and the
// record layout written the obvious way, one byte at a time, to hold the
// fast code to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_classes.h"

// The classes of a window's bytes, a byte at a time.
inline byte_classes classify_bytes_plainly(const char* from) {
    byte_classes c{};
    for (std::size_t k = 0; k < class_window; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        const std::size_t word = k / 64;
        if (is_whitespace_byte(from[k])) c.whitespace[word] |= bit;
        if (from[k] == '\n') c.line_feed[word] |= bit;
        if (from[k] == '\r') c.carriage_return[word] |= bit;
        if (from[k] == '"') c.quotation_mark[word] |= bit;
    }
    return c;
}

// Every way this build and processor can classify, the plain one first.
inline std::vector<byte_classifier> available_byte_classifiers() {
    std::vector<byte_classifier> found{classify_bytes_plainly};
#ifdef CODE2OPTION_SSE2
    found.push_back(classify_bytes_sse2);
#endif
#ifdef CODE2OPTION_AVX512
    if (processor_has_avx512()) found.push_back(classify_bytes_avx512);
#endif
    return found;
}

// The bytes the readers see: CR dropped, the input ends at 0x1A.
inline std::string model_filtered(const std::string& bytes) {
    std::string kept;
    for (char c : bytes) {
        if (c == '\x1a') break;
        if (c != '\r') kept.push_back(c);
    }
    return kept;
}

// The lines of a file as an editor counts them once CRs are dropped and
// the input ends at 0x1A: an empty rest after the last LF is none.
inline std::vector<std::string> model_lines(const std::string& bytes) {
    std::vector<std::string> lines{""};
    for (char c : model_filtered(bytes)) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

inline std::vector<std::string> model_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (!is_whitespace_byte(c)) {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The code line with a space after the first quotation mark that stands
// before a left parenthesis, where the line holds a comma.
inline std::string model_normalized(std::string line) {
    if (line.find(',') != std::string::npos) {
        std::size_t pair = line.find("\"(");
        if (pair != std::string::npos)
            return line.substr(0, pair + 1) + " " + line.substr(pair + 1);
    }
    return line;
}

// The option record of one code line, by the table of its 22 pieces.
inline std::string model_record(const std::string& line) {
    std::vector<std::string> words = model_words(model_normalized(line));
    words.resize(std::max<std::size_t>(words.size(), 8));
    const std::array<std::string, 8> f{words[0], words[1], words[2], words[3],
                                       words[4], words[5], words[6], words[7]};
    return f[0] + " " + f[1] + " " + f[2] + f[3] + f[5] + " " + f[6] + " " + f[7] + " " + f[4] +
           " " + f[5] + ":" + " " + f[6] + " x " + f[7] + " " + "</option>";
}

// Whether a line is an option record already: "</option>" at its end once
// trailing whitespace is dropped.
inline bool model_is_record(std::string line) {
    while (!line.empty() && is_whitespace_byte(line.back())) line.pop_back();
    const std::string closing = "</option>";
    return line.size() >= closing.size() &&
           line.compare(line.size() - closing.size(), closing.size(), closing) == 0;
}

// A file's conversion: the records of its lines that are not empty, each
// ended by CR LF, up to the first line that is a record already unless
// `force`; that line's number from 1, empty lines counted, or 0. A file
// that begins with a UTF-16 byte order mark gives none.
struct model_conversion {
    std::string records;
    std::int64_t codes = 0;
    std::int64_t record_line = 0;
    bool utf16 = false;  // a UTF-16 byte order mark first: nothing converted
};

inline model_conversion model_convert(const std::string& bytes, bool force) {
    model_conversion converted;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        converted.utf16 = true;
        return converted;
    }
    std::int64_t number = 0;
    for (const std::string& line : model_lines(bytes)) {
        ++number;
        if (line.empty()) continue;
        if (!force && model_is_record(line)) {
            converted.record_line = number;
            break;
        }
        converted.records += model_record(line) + "\r\n";
        ++converted.codes;
    }
    return converted;
}
