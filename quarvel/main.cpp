#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quarvel/run.hpp"

int main(int argc, char** argv) {
    const int status = vantusql_transition_tool::main(std::vector<std::string>(argv, argv + argc));
    // Everything is written and flushed: the process ends without destructors and leaves its
    // memory to the system at once, where freeing what the run kept would take a while.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
