// In-process faults: the run's table of system calls (os()) replaced by one
// that wraps the platform's, so that a test fails the Nth call of an entry,
// signals the run there, holds it there until the test lets go (a pipe, no
// clock), or records every call. A whole run goes in a forked child, as the
// program's main runs it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "end_to_end_support.h"

// What a fault does at the call it is aimed at.
enum class fault_action {
    fail,    // the call is not made: it gives `value` (an error number, or
             // the answer of an entry that gives no error)
    signal,  // `value` is sent to the run just before the call is made
    hold,    // the run waits there until the test lets go
};

// The `nth` call of `entry` whose description (its names, and the paths of
// its handles with the sandbox's root as ~) holds `marker`, counted from the
// first call of any entry whose description holds `after` (from the start
// where it is empty); with `and_later`, that call and every later one.
struct fault {
    std::string entry;
    std::string marker;
    int nth = 1;
    fault_action action = fault_action::fail;
    long long value = 0;
    bool and_later = false;
    std::string after;
};

// What the child does before the run: signals ignored, another user...
using run_setup = std::function<void()>;

// A run in a forked child with `faults`, in the sandbox's work directory
// and TMPDIR, standard input empty, standard output and error in files
// beside the work directory; every call recorded in ../calls.
struct in_process_run {
    pid_t child = -1;
    int held = -1;        // the test's end of the pipe a held call writes to
    int gate = -1;        // the test's end of the pipe a held call waits on
    std::string held_at;  // the description of the last call held
};

in_process_run start_in_process(const sandbox& box, const std::vector<std::string>& arguments,
                                const std::vector<fault>& faults, const run_setup& setup = {});

// Waits until the run is held; false where it ended first.
bool wait_until_held(in_process_run& run);

// Lets the held run go on.
void let_go(const in_process_run& run);

// Lets go of every hold to come and waits for the run's end: its status
// (128+N where signal N ended it), standard output and error.
run_result finish(const sandbox& box, in_process_run& run);

// A run with `faults`, to its end.
run_result run_in_process(const sandbox& box, const std::vector<std::string>& arguments,
                          const std::vector<fault>& faults, const run_setup& setup = {});

// The calls a run made, one a line: "entry(description) = result".
std::string recorded_calls(const sandbox& box);
