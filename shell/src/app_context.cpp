/*
 * Turns compiled-in values and an optional site override into the AppContext that the window layer
 * reads. build_app_context picks the site, lets start_url_for_site check it and append the login
 * page, then checks the icon. Both checks report failure by throwing, so a caller gets a complete
 * context or none. The page scripts are views of string literals and stay valid for the whole run.
 */
#include "app_context.hpp"

#include <algorithm>
#include <stdexcept>

#ifndef KORVANA_SITE_URL
#define KORVANA_SITE_URL "http://127.0.0.1:8080"
#endif

namespace korvana::shell {
namespace {

// Defines the bridge object before the page's own scripts run. Its only use is its
// presence; a call through it is refused here, in the page, without reaching the
// program.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__DESKTOP_SHELL__')) return;
  function invoke(command) {
    return Promise.reject(new Error('shell command not allowed: ' + String(command)));
  }
  Object.defineProperty(window, '__DESKTOP_SHELL__', {
    value: { invoke: invoke },
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
)JS";

// Adds the logging section to the bridge object; no logging back end exists, so its
// calls are refused like every other command.
constexpr std::string_view kLoggingScript = R"JS((function () {
  'use strict';
  var shell = window.__DESKTOP_SHELL__;
  if (!shell || shell.log) return;
  function level(name) {
    return function (message) { return shell.invoke('log|' + name + '|' + String(message)); };
  }
  shell.log = Object.freeze({
    trace: level('trace'), debug: level('debug'), info: level('info'),
    warn: level('warn'), error: level('error')
  });
  Object.freeze(shell);
})();
)JS";

}  // namespace

std::string start_url_for_site(std::string_view base) {
    const auto scheme_end = base.find("://");
    const std::string_view scheme = base.substr(0, scheme_end);
    if (scheme_end == std::string_view::npos || (scheme != "http" && scheme != "https"))
        throw std::invalid_argument("site URL must start with http:// or https://");
    if (base.find_first_of("?# \t\r\n") != std::string_view::npos)
        throw std::invalid_argument("site URL must not carry a query, fragment or spaces");
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string_view rest = base.substr(std::min(base.size(), scheme_end + 3));
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.front() == ':' ||
        authority.find('@') != std::string_view::npos)
        throw std::invalid_argument("site URL has no host");
    return std::string(base) + "/login.html";
}

AppContext build_app_context(const char* site_override) {
    // A null and an empty override both select the built-in site.
    const std::string_view site =
        site_override != nullptr && *site_override != '\0' ? site_override : KORVANA_SITE_URL;
    // kBridgeScript must come first: kLoggingScript returns at once when the bridge object is
    // missing, and freezes the object after adding its section.
    AppContext ctx{
        .product_name = "Korvana",
        .version = "0.1.0",
        .identifier = "com.korvana.desktop",
        .window = {},
        .assets = AssetStore(builtin_asset_table()),
        .window_icon_rgba = builtin_window_icon(),
        .page_scripts = {kBridgeScript, kLoggingScript},
        .content_security_policy = std::nullopt,
    };
    ctx.window.title = ctx.product_name;
    ctx.window.start_url = start_url_for_site(site);
    // set_default_icon reads 32 rows of 128 bytes from this span without looking at its length, so
    // any other size must stop here.
    if (ctx.window_icon_rgba.size() != 32 * 32 * 4)
        throw std::runtime_error("window icon is not 32 x 32 RGBA");
    return ctx;
}

}  // namespace korvana::shell
