// Build tool: decodes the application icon into raw RGBA rows for a generated C++ source.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_icon ICON.png OUTPUT.cpp\n";
        return 2;
    }
    GError* error = nullptr;
    // On failure this returns null and sets error, which must be freed.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
    if (pixbuf == nullptr) {
        std::cerr << "embed_icon: " << error->message << "\n";
        g_error_free(error);
        return 1;
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    // The array length written below, 256 * 256 * 4 = 262144, holds only for this exact shape.
    if (width != 256 || height != 256 || !gdk_pixbuf_get_has_alpha(pixbuf) ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
        std::cerr << "embed_icon: the icon must be a 256x256 8-bit RGBA image\n";
        return 1;
    }
    // Rows may be padded past width * 4 bytes, so each row starts at y * stride and only its first
    // width * 4 bytes are copied.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);

    std::ostringstream out;
    out << "// Generated at build time from icons/icon.png by embed_icon; not edited by hand.\n"
        << "#include \"ui/shell/embedded.h\"\n\nnamespace zelmor::ui {\n\nnamespace {\n\n"
        << "// " << width << "x" << height << ", rows top to bottom, red green blue alpha.\n"
        << "constexpr unsigned char rgba[" << width * height * 4 << "] = {";
    std::size_t n = 0;
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width * 4; ++x, ++n) {
            if (n % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(row[x]) << ',';
        }
    }
    out << "\n};\n\n}  // namespace\n\n"
        << "std::span<const unsigned char> embedded_icon_rgba() { return rgba; }\n\n}  // namespace zelmor::ui\n";
    // pixels belongs to the pixbuf, so it is released only after the last read.
    g_object_unref(pixbuf);

    // Unlike embed_assets, the output is always rewritten, even when unchanged.
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::cerr << "embed_icon: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
