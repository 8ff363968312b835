// held_resources: what an owned_handle and held_interruptions do, through
// the table of system calls (platform.h), so that a test's table sees an
// open file's close and the interruptions held as it sees every other call.
#include "platform.h"

owned_handle& owned_handle::operator=(owned_handle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        handle_ = other.release();
    }
    return *this;
}

owned_handle::~owned_handle() { static_cast<void>(close()); }

error_number owned_handle::close() {
    if (handle_ == no_handle) return 0;
    return os().close_file(release());
}

held_interruptions::held_interruptions() { os().hold_interruptions(saved_); }

held_interruptions::~held_interruptions() { os().let_interruptions_through(saved_); }
