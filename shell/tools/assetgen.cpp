// korvana-assetgen: compiles the web folder into the shell. Writes one blob (every
// file's Brotli stream, then the window icon) and a C++ source that embeds the blob and
// holds the entry table, the perfect-hash tables and the scripts' SHA-256 digests.
//
//   korvana-assetgen --web DIR --icon FILE --out-cpp FILE --out-blob FILE [--quality N]
//                    [--file /KEY=PATH]...
//
// --file stores PATH under KEY in place of the web folder's file of that name (the build
// puts the configured /config.js there).

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "perfect_hash.hpp"

namespace fs = std::filesystem;
using korvana::shell::build_perfect_hash;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& data, int quality) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               data.data(), &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// "'sha256-<base64 digest>'", the form a Content-Security-Policy takes.
std::string script_digest(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A C++ string literal for any bytes.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The blob's path inside the assembler's .incbin directive.
std::string asm_string(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += "\\\\\\";
        out += c;
    }
    return out;
}

struct Options {
    fs::path web, icon, out_cpp, out_blob;
    int quality = BROTLI_MAX_QUALITY;
    std::map<std::string, fs::path> replaced;  // key -> file stored under it instead
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--web")
            o.web = value;
        else if (flag == "--icon")
            o.icon = value;
        else if (flag == "--out-cpp")
            o.out_cpp = value;
        else if (flag == "--out-blob")
            o.out_blob = value;
        else if (flag == "--quality")
            o.quality = std::stoi(value);
        else if (flag == "--file") {
            const std::string entry = value;
            const auto eq = entry.find('=');
            if (eq == std::string::npos || eq == 0 || entry.front() != '/' || eq + 1 == entry.size())
                throw std::runtime_error("--file expects /KEY=PATH, got " + entry);
            o.replaced[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        else
            throw std::runtime_error("unknown option " + flag);
    }
    if (o.web.empty() || o.icon.empty() || o.out_cpp.empty() || o.out_blob.empty())
        throw std::runtime_error(
            "usage: korvana-assetgen --web DIR --icon FILE --out-cpp FILE --out-blob FILE "
            "[--quality N] [--file /KEY=PATH]...");
    return o;
}

void generate(const Options& o) {
    std::map<std::string, fs::path> files;  // key -> file, in key order
    for (const auto& e : fs::recursive_directory_iterator(o.web)) {
        if (!e.is_regular_file()) continue;
        files.emplace("/" + fs::relative(e.path(), o.web).generic_string(), e.path());
    }
    for (const auto& [key, path] : o.replaced) files[key] = path;
    if (files.empty()) throw std::runtime_error("no files under " + o.web.string());

    std::vector<std::string> keys;
    std::vector<std::uint8_t> blob;
    std::ostringstream entries;
    for (const auto& [key, path] : files) {
        const auto data = read_file(path);
        const auto stored = brotli(data, o.quality);
        const std::string digest = path.extension() == ".js" ? script_digest(data) : "";
        if (blob.size() + stored.size() > 0xFFFFFFFFu || data.size() > 0xFFFFFFFFu)
            throw std::runtime_error("web folder too large");
        entries << "    {" << literal(key) << ", " << blob.size() << "u, " << stored.size() << "u, "
                << data.size() << "u, " << literal(digest) << "},\n";
        blob.insert(blob.end(), stored.begin(), stored.end());
        keys.push_back(key);
    }
    const std::size_t icon_offset = blob.size();
    const auto icon = read_file(o.icon);
    if (icon.size() != 32 * 32 * 4)
        throw std::runtime_error(o.icon.string() + " is not 32x32 RGBA");
    blob.insert(blob.end(), icon.begin(), icon.end());

    const auto tables = build_perfect_hash(keys);
    auto list = [](const std::vector<std::uint32_t>& v) {
        std::ostringstream s;
        for (std::size_t i = 0; i < v.size(); ++i)
            s << v[i] << "u," << ((i + 1) % 12 == 0 ? "\n    " : " ");
        return s.str();
    };

    {
        std::ofstream out(o.out_blob, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(blob.data()),
                  static_cast<std::streamsize>(blob.size()));
        if (!out) throw std::runtime_error("cannot write " + o.out_blob.string());
    }
    std::ofstream cpp(o.out_cpp, std::ios::trunc);
    cpp << "// Generated by korvana-assetgen from " << o.web.generic_string() << ". Do not edit.\n"
        << "#include <cstdint>\n\n#include \"app_context.hpp\"\n#include \"asset_store.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".globl korvana_asset_blob\\n\"\n"
        << "        \".hidden korvana_asset_blob\\n\"\n"
        << "        \"korvana_asset_blob:\\n\"\n"
        << "        \".incbin \\\"" << asm_string(fs::absolute(o.out_blob).string())
        << "\\\"\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const std::uint8_t korvana_asset_blob[];\n\n"
        << "namespace korvana::shell {\nnamespace {\n\n"
        << "constexpr AssetEntry kEntries[] = {\n"
        << entries.str() << "};\n\n"
        << "constexpr std::uint32_t kSeeds[] = {\n    " << list(tables.seeds) << "\n};\n\n"
        << "constexpr std::uint32_t kSlots[] = {\n    " << list(tables.slots) << "\n};\n\n"
        << "const AssetTable kTable{korvana_asset_blob, kEntries, kSeeds, kSlots};\n\n"
        << "}  // namespace\n\n"
        << "const AssetTable& builtin_asset_table() noexcept { return kTable; }\n\n"
        << "std::span<const std::uint8_t> builtin_window_icon() noexcept {\n"
        << "  return {korvana_asset_blob + " << icon_offset << "u, " << icon.size() << "u};\n}\n\n"
        << "}  // namespace korvana::shell\n";
    if (!cpp) throw std::runtime_error("cannot write " + o.out_cpp.string());
    std::cout << "korvana-assetgen: " << keys.size() << " files, " << blob.size()
              << " bytes stored\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        generate(parse(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "korvana-assetgen: " << e.what() << "\n";
        return 1;
    }
}
