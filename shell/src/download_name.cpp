/*
 * Decides the folder and file name for a download: a suggested name is first made plain, then
 * numbered until the caller's test reports it free.
 */
#include "download_name.hpp"

#include <system_error>

namespace korvana::shell {

std::string safe_download_name(std::string_view suggested) {
    const auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative. Filtering
    // precedes the test below because dropping a control character can leave "..".
    for (char c : suggested) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name.push_back(c);
    }
    if (name.empty() || name == "." || name == "..") return "download";
    return name;
}

std::string free_download_name(std::string_view name,
                               const std::function<bool(const std::string&)>& taken) {
    std::string candidate(name);
    if (!taken(candidate)) return candidate;
    auto dot = name.rfind('.');
    // Without an extension the split point is the end: ".env" becomes ".env (1)", while "a.tar.gz"
    // becomes "a.tar (1).gz".
    if (dot == 0 || dot == std::string_view::npos) dot = name.size();
    const std::string_view stem = name.substr(0, dot);
    const std::string_view ext = name.substr(dot);
    for (unsigned long n = 1;; ++n) {
        candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
        if (!taken(candidate)) return candidate;
    }
}

std::filesystem::path download_folder(const char* system_download_dir, const char* home) {
    if (system_download_dir != nullptr && *system_download_dir != '\0') return system_download_dir;
    std::error_code ec;
    if (home != nullptr && *home != '\0') {
        std::filesystem::path fallback = std::filesystem::path(home) / "Downloads";
        // With ec, a failed query counts as "no such folder" instead of throwing.
        if (std::filesystem::is_directory(fallback, ec)) return fallback;
    }
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace korvana::shell
