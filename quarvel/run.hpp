#pragma once
// The run of the tool: command line, output folder, log half, cluster half and report writers.

#include <span>
#include <string>

namespace vantusql_transition_tool {

// Runs the tool with the program arguments and returns the process's exit status.
int main(std::span<const std::string> args);

}  // namespace vantusql_transition_tool
