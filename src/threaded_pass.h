// threaded_pass: a large code file's lines converted on two threads. Blocks
// of whole lines are taken from the file in turn; each thread converts the
// blocks it took, and writes their records once the blocks before them are
// written, so that the records go out in the file's order. A line longer
// than a block is read whole and converted in its turn, as on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record_conversion.h"
#include "text_io.h"

// The bytes of a block of lines: enough that a block's turn costs little
// beside its conversion, few enough that the run's memory stays flat at a
// few MiB (each thread holds a block and its records).
inline constexpr std::size_t line_block_size = std::size_t{256} * 1024;

// Converts the lines `reader` reads into `out` as convert_next_lines would
// with no bound, and gives what it would: in blocks of `block_size` bytes on
// two threads, or on this one alone where no second can start. `codes`
// grows by the records written; reader.line_number and reader.in.error end
// as that call would leave them. What a thread throws stops the pass, and
// is thrown here once both threads have stopped: no thread of the pass
// outlives it.
[[nodiscard]] next_line convert_in_blocks(line_reader& reader, output_stream& out, bool force,
                                          std::int64_t& codes,
                                          std::size_t block_size = line_block_size);
