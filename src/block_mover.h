// block_mover: a thread that moves one block of a file at a time (writes
// the last full one) while the stream that owns it fills another. On two
// cores, converting and writing then overlap.
//
// The two threads take turns on the block: while the mover is `busy` the
// block and everything its work touches are the mover's alone; the owner
// touches them only after wait_for_mover.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct block_mover {
    std::mutex guard;
    std::condition_variable changed;
    bool busy = false;
    bool stopping = false;
    std::function<void()> move_block;
    std::thread thread;  // last: started once the rest stands

    block_mover() = default;
    block_mover(const block_mover&) = delete;
    block_mover& operator=(const block_mover&) = delete;
    // Lets the work in hand finish, then ends the thread.
    ~block_mover();
};

// Starts the thread, which then runs `move_block` each time it is set
// going. It takes interruptions as the main thread does; the owner stops
// it before any step that holds them back. False when no thread could be
// started; the owner then moves its blocks itself.
[[nodiscard]] bool start_mover(block_mover& mover, std::function<void()> move_block);

// Waits until the mover has finished the work in hand.
void wait_for_mover(block_mover& mover);

// Gives the mover its next piece of work; it must not be busy.
void set_mover_going(block_mover& mover);
