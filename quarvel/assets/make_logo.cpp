// Draws the report's logo, a green badge and the word QUARVEL, and writes it as a PNG file.
// Built and run at build time, so the repository holds no binary image.

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The badge spans x 20..237 and the last letter ends at x 1018, so everything drawn fits this
// size.
constexpr int WIDTH = 1102;
constexpr int HEIGHT = 278;

// Four 8-bit channels in the order PNG_COLOR_TYPE_RGBA expects, so a canvas row can be passed to
// png_write_row as it is.
struct Rgba {
    std::uint8_t r, g, b, a;
};

constexpr Rgba GREEN{0x13, 0xaa, 0x52, 0xff};
constexpr Rgba WHITE{0xff, 0xff, 0xff, 0xff};
constexpr Rgba INK{0x42, 0x49, 0x4f, 0xff};

// A 5 x 7 block font for the letters of the word mark.
using Glyph = std::array<const char*, 7>;
// Each string is one of seven rows, top to bottom, and '#' marks a filled cell.
constexpr Glyph Q{".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"};
constexpr Glyph U{"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."};
constexpr Glyph A{".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"};
constexpr Glyph R{"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"};
constexpr Glyph V{"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."};
constexpr Glyph E{"#####", "#....", "#....", "####.", "#....", "#....", "#####"};
constexpr Glyph L{"#....", "#....", "#....", "#....", "#....", "#....", "#####"};

class Canvas {
  public:
    Canvas() : pixels_(static_cast<std::size_t>(WIDTH) * HEIGHT, Rgba{0, 0, 0, 0}) {}

    void set(int x, int y, Rgba c) {
        // Points outside the image are dropped, so shapes may reach past the edges.
        if (x >= 0 && x < WIDTH && y >= 0 && y < HEIGHT)
            pixels_[y * WIDTH + x] = c;
    }

    void fill_rect(int x0, int y0, int w, int h, Rgba c) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x)
                set(x, y, c);
        }
    }

    // A square with rounded corners of radius r.
    void fill_rounded(int x0, int y0, int size, int r, Rgba c) {
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // dx and dy measure the distance from the nearest corner circle's centre and are
                // zero along straight edges; with size 218 and r 44, pixel (0, 44) has dx 44 and
                // dy 0 and is set, while (0, 0) is not.
                int dx = x < r ? r - x : (x >= size - r ? x - (size - r - 1) : 0);
                int dy = y < r ? r - y : (y >= size - r ? y - (size - r - 1) : 0);
                if (dx * dx + dy * dy <= r * r)
                    set(x0 + x, y0 + y, c);
            }
        }
    }

    void ring(int cx, int cy, int outer, int inner, Rgba c) {
        for (int y = cy - outer; y <= cy + outer; ++y) {
            for (int x = cx - outer; x <= cx + outer; ++x) {
                // Squared distances avoid square roots; a pixel is set when its distance lies
                // between inner and outer, both inclusive.
                int d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d <= outer * outer && d >= inner * inner)
                    set(x, y, c);
            }
        }
    }

    void glyph(const Glyph& g, int x0, int y0, int cell, Rgba c) {
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (g[row][col] == '#')
                    fill_rect(x0 + col * cell, y0 + row * cell, cell, cell, c);
            }
        }
    }

    const Rgba* row(int y) const { return &pixels_[static_cast<std::size_t>(y) * WIDTH]; }

  private:
    std::vector<Rgba> pixels_;
};

Canvas draw() {
    Canvas canvas;
    // The badge: a rounded green square holding a ring with a tail.
    canvas.fill_rounded(20, 30, 218, 44, GREEN);
    // The 218-pixel square starts at (20, 30), so (129, 139) is its centre.
    canvas.ring(129, 139, 70, 46, WHITE);
    // 44 overlapping 16-pixel squares, each one pixel further down and right, form the diagonal
    // tail running out of the ring.
    for (int i = 0; i < 44; ++i)
        canvas.fill_rect(160 + i, 170 + i, 16, 16, WHITE);
    // The word mark.
    constexpr int CELL = 18;
    const Glyph* word[] = {&Q, &U, &A, &R, &V, &E, &L};
    int x = 280;
    for (const Glyph* g : word) {
        // Letters are 7 × 18 = 126 pixels high, so (278 - 126) / 2 = 76 centres them; the
        // 108-pixel advance leaves one empty cell between letters.
        canvas.glyph(*g, x, (HEIGHT - 7 * CELL) / 2, CELL, INK);
        x += 6 * CELL;
    }
    return canvas;
}

bool write_png(const Canvas& canvas, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr;
    // libpng reports errors by jumping back here with a nonzero value, which takes the else branch
    // and marks the write failed.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, WIDTH, HEIGHT, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 9);
        png_write_info(png, info);
        for (int y = 0; y < HEIGHT; ++y) {
            png_write_row(png, reinterpret_cast<png_const_bytep>(canvas.row(y)));
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    // Runs on every path once the file is open; a failing fclose also makes the result false.
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        // Status 2 for wrong usage, 1 when the image cannot be written.
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    if (!write_png(draw(), argv[1])) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
