// The application context: identity, the one window, the asset store and the page
// scripts. Built once on its own thread at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_store.hpp"

namespace korvana::shell {

struct WindowOptions {
    std::string label = "main";
    std::string title;
    std::string start_url;
    int width = 1280, height = 900;  // inner size, logical pixels
    int min_width = 720, min_height = 560;
    bool resizable = true;
    bool developer_extras = false;  // the web inspector
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowOptions window;
    AssetStore assets;
    std::span<const std::uint8_t> window_icon_rgba;  // 32 x 32 straight RGBA, 4096 bytes
    std::vector<std::string_view> page_scripts;      // run at document start in every frame
    std::optional<std::string> content_security_policy;
};

// The start page for a site base URL ("http://host:port" with or without a trailing
// "/"): the base followed by "/login.html". Throws std::invalid_argument unless the base
// is an http or https URL with a host and no query or fragment.
std::string start_url_for_site(std::string_view site_base);

// Builds the context. `site_override` replaces the site base URL fixed at build time
// (only the tests use it); a malformed override makes the build fail.
AppContext build_app_context(const char* site_override);

// The 32 x 32 window icon generated at build time.
std::span<const std::uint8_t> builtin_window_icon() noexcept;

}  // namespace korvana::shell
