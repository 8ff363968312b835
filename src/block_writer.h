// block_writer: bytes written to a handle. The loop that writes every byte
// of a piece, and where an output stream's full blocks go and what has gone
// there: the handle, the count of bytes written and the first failure. A
// file's blocks are written by a thread of the writer's own while the
// stream fills the next one; on two cores, converting and writing then
// overlap. The console's are written at once.
//
// The two threads take turns: while the writer is `busy`, the block on its
// way and the writer's handle, count and error are its thread's alone; the
// stream touches them only after wait_for_block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform.h"

// Writes every byte, however many calls that takes, or fails; `done`, when
// given, counts the bytes that were written, a failure's too.
[[nodiscard]] error_number write_all(native_handle handle, const char* data, std::size_t size,
                                     std::uint64_t* done = nullptr);

struct block_writer {
    native_handle handle = no_handle;  // not owned; none drops every block
    // A file's bytes go to the disk as they are written, a few MiB at a
    // time, rather than all at the final sync.
    bool write_back_early = false;
    error_number error = 0;  // the first write that failed; none is tried after it
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;

    const char* block = nullptr;  // on its way, while busy
    std::size_t block_size = 0;
    std::mutex guard;
    std::condition_variable changed;
    bool busy = false;
    bool stopping = false;
    std::thread thread;  // without one, each block is written in the caller's thread

    block_writer() = default;
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    // Lets the block on its way be written, then ends the thread.
    ~block_writer();
};

// Starts the writer's thread, which takes interruptions as the main thread
// does: the owner stops it before any step that holds them back. False
// when no thread could be started; blocks are then written as they come.
[[nodiscard]] bool start_block_thread(block_writer& writer);
// Lets the block on its way be written, then ends the thread.
void stop_block_thread(block_writer& writer);
// Whether blocks are written by the writer's own thread, and so stay the
// writer's until wait_for_block.
inline bool writes_behind(const block_writer& writer) { return writer.thread.joinable(); }

// Hands `size` bytes at `data` over to be written, after every block before
// them: to the thread, which must not be busy, or else written at once.
void submit_block(block_writer& writer, const char* data, std::size_t size);
// Waits until no block is on its way; the first write that failed, or 0.
[[nodiscard]] error_number wait_for_block(block_writer& writer);
// Writes `size` bytes at `data` in the calling thread, while no block is
// on its way, and starts their way to the disk.
void write_block(block_writer& writer, const char* data, std::size_t size);
