// Where a page's download is saved and under which name.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvana::shell {

// The page's suggested name reduced to a plain file name: only its last path component,
// no control characters, never "", "." or ".." (then "download").
std::string safe_download_name(std::string_view suggested);

// `name` when it is not taken, otherwise the first of "stem (1).ext", "stem (2).ext", …
// that is free. The extension is the text after the last dot; a name whose only dot
// starts it (".env") has none.
std::string free_download_name(std::string_view name,
                               const std::function<bool(const std::string&)>& taken);

// The folder downloads go to: the system's Downloads folder when it names one, else
// "~/Downloads" when that exists, else the current folder.
std::filesystem::path download_folder(const char* system_download_dir, const char* home);

}  // namespace korvana::shell
