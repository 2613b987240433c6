// Build tool: writes the character classes of common/base/unicode as range tables taken from ICU,
// so that the programs classify characters exactly as ICU does without loading it.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool alphanumeric(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// The maximal runs of code points that have the class, as {first, last} rows.
void write_table(std::ostream& out, const char* name, const char* comment, bool (*has)(UChar32)) {
    out << "// " << comment << "\ninline constexpr CodeRange " << name << "[] = {";
    std::size_t rows = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (!has(c)) continue;
        const UChar32 first = c;
        while (c < 0x10FFFF && has(c + 1)) ++c;
        if (rows++ % 4 == 0) out << "\n   ";
        char row[40];
        std::snprintf(row, sizeof row, " {0x%04X, 0x%04X},", static_cast<unsigned>(first), static_cast<unsigned>(c));
        out << row;
    }
    out << "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: unicode_tables OUTPUT.h\n";
        return 2;
    }
    UVersionInfo version;
    u_getUnicodeVersion(version);
    char version_text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, version_text);

    std::ostringstream out;
    out << "// Generated at build time from ICU " << U_ICU_VERSION << " (Unicode " << version_text
        << ") by unicode_tables; not edited by hand.\n"
        << "#pragma once\n\nnamespace zelmor::unicode::tables {\n\n"
        << "struct CodeRange {\n    char32_t first;\n    char32_t last;\n};\n\n";
    write_table(out, "kAlphanumeric", "The Alphabetic property or a general category Nd, Nl or No.", alphanumeric);
    write_table(out, "kWhiteSpace", "The White_Space property.", white_space);
    out << "}  // namespace zelmor::unicode::tables\n";

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::cerr << "unicode_tables: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
