// command_line: what the arguments ask for (help, the version, named files
// or the dialogue), the usage text, and the exit status of a misuse.
#pragma once

#include <string>
#include <vector>

// Runs the tool as the arguments ask; returns the process's exit status.
[[nodiscard]] int run_command_line(const std::vector<std::string>& arguments);
