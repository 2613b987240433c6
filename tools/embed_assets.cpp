// Build tool: compresses every page file with Brotli into a generated C++ table with the scripts' hashes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// key is the path under the page folder with forward slashes and a leading "/", plain the file's
// bytes, stored their Brotli form.
struct PageFile {
    std::string key;
    std::string plain;
    std::string stored;
};

// Throws on open failure, so main reports it and exits with 1.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& plain) {
    // Sized to Brotli's upper bound plus slack; size goes in as the capacity and comes back as the
    // real length, which the resize below keeps.
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// SHA-256 of the plain bytes, base64-encoded and wrapped as 'sha256-…', the form a
// Content-Security-Policy hash source takes.
std::string script_hash(const std::string& plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr);
    // base64 needs 4 * ceil(length / 3) characters: a 32-byte digest gives 44, plus one for the
    // terminating NUL that EVP_EncodeBlock writes and the resize drops.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return "'sha256-" + encoded + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Scripts in the order the page shell loads them, then any others by key.
std::vector<const PageFile*> scripts_in_load_order(const std::vector<PageFile>& files) {
    // Pointers into files, valid only while that vector is unchanged.
    std::vector<const PageFile*> scripts;
    for (const auto& f : files)
        if (f.key.ends_with(".js")) scripts.push_back(&f);
    std::vector<std::string> loaded;
    for (const auto& f : files) {
        // Only the script tags of /index.html decide the load order.
        if (f.key != "/index.html") continue;
        static const std::regex src(R"(<script[^>]*\ssrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
        for (auto it = std::sregex_iterator(f.plain.begin(), f.plain.end(), src); it != std::sregex_iterator(); ++it) {
            std::string name = (*it)[1];
            // "./app.js" and "app.js" both become "/app.js" so they compare equal to keys.
            if (name.starts_with("./")) name.erase(0, 2);
            if (!name.starts_with("/")) name = "/" + name;
            loaded.push_back(name);
        }
    }
    // A script not loaded ranks loaded.size(), after every loaded one; for a name listed twice,
    // find gives its first position.
    auto rank = [&](const PageFile* f) {
        auto at = std::find(loaded.begin(), loaded.end(), f->key);
        return at == loaded.end() ? loaded.size() : static_cast<std::size_t>(at - loaded.begin());
    };
    std::stable_sort(scripts.begin(), scripts.end(), [&](const PageFile* a, const PageFile* b) {
        auto ra = rank(a), rb = rank(b);
        // Ties, i.e. scripts the shell does not load, fall back to key order.
        return ra != rb ? ra < rb : a->key < b->key;
    });
    return scripts;
}

void write_table(const std::vector<PageFile>& files, const fs::path& output) {
    std::ostringstream out;
    out << "// Generated at build time from the page folder by embed_assets; not edited by hand.\n"
        << "#include \"ui/shell/embedded.h\"\n\n#include <array>\n\nnamespace zelmor::ui {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Array stored_i belongs to files[i]; the files table below refers to it by the same
        // index.
        out << "// " << files[i].key << ": " << files[i].plain.size() << " bytes plain\n";
        out << "constexpr unsigned char stored_" << i << "[] = {";
        for (std::size_t b = 0; b < files[i].stored.size(); ++b) {
            // Twenty-four byte values per output line.
            if (b % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(files[i].stored[b])) << ',';
        }
        out << "\n};\n\n";
    }
    out << "const std::array<EmbeddedFile, " << files.size() << "> files = {{\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        out << "    {" << cpp_string(files[i].key) << ", {stored_" << i << ", sizeof stored_" << i << "}},\n";
    out << "}};\n\n";
    auto scripts = scripts_in_load_order(files);
    out << "const std::array<std::string_view, " << scripts.size() << "> hashes = {{\n";
    for (const auto* s : scripts) out << "    " << cpp_string(script_hash(s->plain)) << ",  // " << s->key << "\n";
    out << "}};\n\n}  // namespace\n\n"
        << "std::span<const EmbeddedFile> embedded_files() { return files; }\n"
        << "std::span<const std::string_view> embedded_script_hashes() { return hashes; }\n\n"
        << "}  // namespace zelmor::ui\n";

    std::string text = out.str();
    // Leave an unchanged table untouched so that nothing recompiles.
    std::error_code ec;
    // If exists fails, ec is set and the result is false, so the table is written.
    if (fs::exists(output, ec) && read_all(output) == text) return;
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    // An open or write failure shows in the stream state.
    if (!file) throw std::runtime_error("cannot write " + output.string());
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks bad usage, 1 any thrown error.
    if (argc != 3) {
        std::cerr << "usage: embed_assets PAGE_FOLDER OUTPUT.cpp\n";
        return 2;
    }
    try {
        fs::path folder = argv[1];
        std::vector<PageFile> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            auto relative = fs::relative(entry.path(), folder).generic_string();
            // Skips hidden files and anything under a hidden folder, e.g. ".gitignore" or
            // "img/.cache/x".
            if (relative.starts_with('.') || relative.find("/.") != std::string::npos) continue;
            PageFile f;
            f.key = "/" + relative;
            f.plain = read_all(entry.path());
            f.stored = compress(f.plain);
            files.push_back(std::move(f));
        }
        // Directory order is unspecified; sorting makes the generated text identical between runs,
        // which the unchanged-table check in write_table relies on.
        std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
        write_table(files, argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
