#include <cstdio>

int main() {
    std::fputs("quarvel 1.1.3\n", stdout);
    return 0;
}
