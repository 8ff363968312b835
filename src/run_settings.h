// run_settings: what a run is asked to do, as the command line gives it;
// the run, and the checks made of its files before it, follow it.
#pragma once

#include <string>
#include <vector>

// Where the records of the code files go.
enum class records_destination {
    each_file,        // each code file rewritten with its own records
    one_file,         // one output file for all of them, in order (-o OUT)
    standard_output,  // written as they are made (-o -)
    nowhere,          // the null device: made and dropped, a check that each file converts
};

// What a run is asked to do. Left empty, it holds the dialogue.
struct run_settings {
    std::vector<std::string> file_names;  // none: ask for one name
    records_destination destination = records_destination::each_file;
    std::string output;         // OUT's name, where the records go to one file or nowhere
    std::string backup_suffix;  // the old content of a replaced file is kept; none if empty
    bool force = false;         // convert files that hold option records already
};

// Whether the records go to a name the user gave (-o OUT, the null device too).
inline bool names_output(const run_settings& settings) {
    return settings.destination == records_destination::one_file ||
           settings.destination == records_destination::nowhere;
}
