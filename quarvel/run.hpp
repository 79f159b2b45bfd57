#pragma once
// The run of the tool: command line, output folder, log half, cluster half and report writers.

#include <span>
#include <string>

namespace vantusql_transition_tool {

class Cluster;

// Runs the tool with the program arguments and returns the process's exit status.
int main(std::span<const std::string> args);

// The same, reaching clusters through `cluster`.
int main(std::span<const std::string> args, Cluster& cluster);

}  // namespace vantusql_transition_tool
