/*
 * Gives each test process one fresh temporary directory, entered as the working directory and
 * removed with everything in it at exit. The Sandbox is a function-local static created on first
 * call; the namespace-scope `entered` forces that call during static initialisation. write_text
 * and read_text are file helpers relative to it.
 */
#include "quarvel/tests/sandbox.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quarvel_test {
namespace fs = std::filesystem;

namespace {

struct Sandbox {
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "quarvel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        // canonical resolves symbolic links in the temporary path, so root equals the path the
        // process sees as its working directory.
        root = fs::canonical(pattern);
        fs::current_path(root);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(root, ec);
    }
    fs::path root;
};

Sandbox& instance() {
    static Sandbox box;
    return box;
}

// Enter the sandbox before any test runs, so the allowed root is the sandbox.
const bool entered = (instance(), true);

}  // namespace

const fs::path& sandbox() {
    return instance().root;
}

void write_text(const fs::path& path, std::string_view content) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A missing or unreadable file yields an empty string, since both iterators then compare equal at
// once.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quarvel_test
