// threaded_pass: the blocks of a pass taken in turn, converted beside each
// other, and their records written in the file's order.
#include "threaded_pass.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.h"

namespace {

// What the pass's threads share. `reading` guards the source and the
// numbering of its blocks; `guard` the turns and what the blocks gave. A
// thread takes `guard` inside `reading`, never the other way round.
struct pass_state {
    line_reader& source;
    output_stream& out;
    const bool force;
    const std::size_t block_size;
    // The threads take blocks in turn, thread k the blocks k, k + threads...:
    // which thread reads which part of the file does not hang on timing.
    std::size_t threads = 1;

    std::mutex reading{};
    std::condition_variable reading_turn{};
    std::uint64_t blocks_taken = 0;
    bool read_all = false;  // the input has ended, or the pass stopped

    std::mutex guard{};
    std::condition_variable turn_changed{};
    std::uint64_t turn = 0;  // the block whose records go out next
    // The pass ended at the block before `turn` (a record, a failed read) or
    // a thread threw: no later block's records go out.
    bool stopped = false;
    std::int64_t codes = 0;  // of the blocks gone out
    std::int64_t lines = 0;
    next_line end = next_line::none;
    error_number read_error = 0;
    std::exception_ptr failure{};
};

// Records of a block go out before it ends once they reach twice its size,
// which only a block of very short lines gives: the memory stays bounded.
std::size_t hand_over_size(std::size_t block_size) { return 2 * block_size; }

// A thread's block of lines and the records made of it.
struct block_work {
    std::size_t thread;  // from 0, the pass's own thread
    input_stream lines;
    line_reader reader;
    output_stream records;
    std::uint64_t number = 0;
    std::int64_t codes = 0;

    block_work(std::size_t thread, byte_classifier classify, std::size_t block_size)
        : thread(thread), reader{lines, classify, {}, 0} {
        lines.buffer.resize(block_size);
        // Room for the records of a usual block, whose lines are far from
        // a block long: the buffer seldom grows.
        open_collecting_output(records, hand_over_size(block_size) + block_size / 8);
    }
};

bool is_stopped(pass_state& s) {
    const std::lock_guard hold(s.guard);
    return s.stopped;
}

// Waits until block `number`'s records may go out, every block before it
// written; false where the pass stopped before it.
bool await_turn(pass_state& s, std::uint64_t number) {
    std::unique_lock hold(s.guard);
    s.turn_changed.wait(hold, [&s, number] { return s.stopped || s.turn == number; });
    return !s.stopped;
}

// Ends a block's turn, its records written: adds up what it converted and
// read, and stops the pass where it ended there, at a record or at a failed
// read. A record comes first: the line a failed read cut short lies after it.
void end_turn(pass_state& s, std::int64_t codes, std::int64_t lines, next_line next,
              error_number read_error) {
    {
        const std::lock_guard hold(s.guard);
        s.codes += codes;
        s.lines += lines;
        if (next == next_line::record) {
            s.end = next;
            s.stopped = true;
        } else if (read_error != 0) {
            s.read_error = read_error;
            s.stopped = true;
        }
        ++s.turn;
    }
    s.turn_changed.notify_all();
}

void stop_on_failure(pass_state& s, const std::exception_ptr& failure) {
    {
        const std::lock_guard hold(s.guard);
        if (!s.failure) s.failure = failure;
        s.stopped = true;
    }
    s.turn_changed.notify_all();
    {
        const std::lock_guard hold(s.reading);
        s.read_all = true;
    }
    s.reading_turn.notify_all();
}

// Converts the source's next line that is not empty, beginning with one
// longer than a block, straight into the output in block `number`'s turn,
// read the general way as on one thread: such a line is held once.
void convert_long_line(pass_state& s, std::uint64_t number) {
    if (!await_turn(s, number)) return;
    s.source.line_number = 0;
    std::int64_t codes = 0;
    const next_line next = convert_next_lines(s.source, s.out, s.force, codes, 0);
    end_turn(s, codes, s.source.line_number, next, std::exchange(s.source.in.error, 0));
}

// Takes the next block of whole lines into `work` in the thread's turn,
// numbered in the file's order; a line longer than a block is converted on
// the way, in that turn. False once nothing is left, or the pass stopped.
bool take_block(pass_state& s, block_work& work) {
    std::unique_lock hold(s.reading);
    for (;;) {
        s.reading_turn.wait(
            hold, [&s, &work] { return s.read_all || s.blocks_taken % s.threads == work.thread; });
        if (s.read_all || is_stopped(s)) break;
        const lines_taken taken = take_whole_lines(s.source.in, work.lines);
        if (taken == lines_taken::none) break;
        const std::uint64_t number = s.blocks_taken;
        // The line is the source's until it is read whole.
        if (taken == lines_taken::long_line) convert_long_line(s, number);
        ++s.blocks_taken;
        s.reading_turn.notify_all();
        if (taken == lines_taken::block) {
            work.number = number;
            return true;
        }
    }
    s.read_all = true;
    s.reading_turn.notify_all();
    return false;
}

// Converts the block's lines into its records, handed over in the block's
// turn where they outgrow their share, and waits for that turn. False where
// the pass stopped before the block: its records are dropped.
bool convert_block(pass_state& s, block_work& work, next_line& next) {
    work.reader.line_number = 0;
    work.codes = 0;
    while ((next = convert_next_lines(work.reader, work.records, s.force, work.codes,
                                      hand_over_size(s.block_size))) == next_line::code) {
        if (!await_turn(s, work.number)) return false;
        hand_over_output(work.records, s.out);
    }
    return await_turn(s, work.number);
}

void convert_blocks(pass_state& s, block_work& work) {
    while (take_block(s, work)) {
        next_line next = next_line::none;
        if (!convert_block(s, work, next)) return;
        hand_over_output(work.records, s.out);
        end_turn(s, work.codes, work.reader.line_number, next, work.lines.error);
    }
}

// Thread `thread`'s part of the pass: blocks taken, converted and written
// until none is left. What it throws stops the pass.
void take_part(pass_state& s, std::size_t thread) noexcept {
    try {
        block_work work(thread, s.source.classify, s.block_size);
        convert_blocks(s, work);
    } catch (...) {
        stop_on_failure(s, std::current_exception());
    }
}

}  // namespace

next_line convert_in_blocks(line_reader& reader, output_stream& out, bool force,
                            std::int64_t& codes, std::size_t block_size) {
    pass_state s{reader, out, force, block_size, 2};
    std::thread helper;
    try {
        helper = std::thread([&s] {
            // A signal sent to this thread ends the run as one sent to the
            // process does.
            os().accept_interruptions_on_this_thread();
            take_part(s, 1);
        });
    } catch (const std::system_error&) {
        s.threads = 1;  // no second thread: this one takes every block
    }
    take_part(s, 0);
    if (helper.joinable()) helper.join();
    if (s.failure) std::rethrow_exception(s.failure);
    codes += s.codes;
    reader.line_number = s.lines;
    reader.in.error = s.read_error;
    return s.end;
}
