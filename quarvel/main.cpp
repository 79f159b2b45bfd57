#include <string>
#include <vector>

#include "quarvel/run.hpp"

int main(int argc, char** argv) {
    return vantusql_transition_tool::main(std::vector<std::string>(argv, argv + argc));
}
