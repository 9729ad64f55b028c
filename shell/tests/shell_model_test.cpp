/*
 * Checks what the shell decides before a window is opened: where a download goes and under what
 * name, what the menus hold, and which page and settings the program starts with. Several tests
 * run a table of inputs against expected results and print the failing input. They share no state,
 * and the folder test works in a temporary directory that it creates and removes itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app_context.hpp"
#include "download_name.hpp"
#include "menu_model.hpp"

namespace korvana::shell {
namespace {

TEST(DownloadName, TakenNamesGetANumberBeforeTheExtension) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        const char* expected;
    };
    // The number goes before the last dot, so archive.tar.gz becomes archive.tar (1).gz, while the
    // leading dot of .env does not start an extension. Counting begins at 1 and takes the first
    // gap: with x.pdf and x (2).pdf taken, the result is x (1).pdf. The number is always put on
    // the original name, never stacked as x (1) (1).pdf.
    const Case cases[] = {
        {"x.pdf", {}, "x.pdf"},
        {"x.pdf", {"x.pdf"}, "x (1).pdf"},
        {"x.pdf", {"x.pdf", "x (1).pdf"}, "x (2).pdf"},
        {"x.pdf", {"x.pdf", "x (2).pdf"}, "x (1).pdf"},
        {"Csapat_ajanlat.pdf", {"Csapat_ajanlat.pdf"}, "Csapat_ajanlat (1).pdf"},
        {"notes", {"notes", "notes (1)"}, "notes (2)"},
        {".env", {".env"}, ".env (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
    };
    for (const Case& c : cases) {
        // The caller supplies the test for a taken name, so a set can play the folder and no files
        // are needed.
        EXPECT_EQ(
            free_download_name(c.name, [&](const std::string& n) { return c.taken.contains(n); }),
            c.expected)
            << c.name;
    }
}

TEST(DownloadName, SuggestedNamesCannotLeaveTheFolder) {
    struct Case {
        const char* suggested;
        const char* expected;
    };
    // Only the part after the last slash or backslash survives, and control characters are dropped
    // from it. If that leaves nothing, "." or "..", the name becomes download. Letters outside
    // ASCII are kept.
    const Case cases[] = {
        {"x.pdf", "x.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"dir\\evil.exe", "evil.exe"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"a/", "download"},
        {"tab\there\n.pdf", "tabhere.pdf"},
        {"Árajánlat — Korvana.pdf", "Árajánlat — Korvana.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(DownloadName, FolderIsTheSystemsThenHomeDownloadsThenTheCurrentFolder) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that overlap from sharing a folder; remove_all then clears
    // anything left by an earlier process with the same id.
    const fs::path home = fs::temp_directory_path() / ("korvana-dl-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    EXPECT_EQ(download_folder("/srv/dl", home.c_str()), fs::path("/srv/dl"));
    // This must run before Downloads is created: the home folder exists but has no such subfolder
    // yet, so the current folder is the answer.
    EXPECT_EQ(download_folder(nullptr, home.c_str()), fs::current_path());
    fs::create_directories(home / "Downloads");
    EXPECT_EQ(download_folder(nullptr, home.c_str()), home / "Downloads");
    // An empty system folder counts as unset, just like null, and a null home is skipped.
    EXPECT_EQ(download_folder("", nullptr), fs::current_path());
    fs::remove_all(home);
}

TEST(Menu, StandardMenuHasSixSubmenusWithTheirItemsInOrder) {
    const auto menus = standard_menu("Korvana");
    // Each submenu is flattened to one line, with --- for a separator, so a single comparison
    // covers titles, items, separators and order. Help has no items and leaves just its title and
    // colon.
    std::vector<std::string> layout;
    for (const auto& m : menus) {
        std::string line = m.title + ":";
        for (const auto& item : m.items)
            line += item.separator ? " ---" : " " + label_without_mnemonic(item.label);
        layout.push_back(line);
    }
    const std::vector<std::string> expected{
        "Korvana: About Korvana --- Services --- Hide Korvana Hide Others --- Quit Korvana",
        "File: Close Window",
        "Edit: Undo Redo --- Cut Copy Paste Select All",
        "View: Toggle Full Screen",
        "Window: Minimize Zoom --- Close Window",
        "Help:",
    };
    EXPECT_EQ(layout, expected);
}

TEST(Menu, AcceleratorsInGtkNotation) {
    // The submenu title is part of the key because Close Window appears under both File and Window
    // and would otherwise overwrite itself.
    std::map<std::string, std::string> accels;
    for (const auto& m : standard_menu("Korvana"))
        for (const auto& item : m.items)
            if (!item.separator)
                accels[m.title + "/" + label_without_mnemonic(item.label)] =
                    gtk_accelerator(item.accel);
    // An empty string means the item has no shortcut. The text is compared exactly, so the order
    // of modifiers counts too, as in <Super> before <Primary>.
    const std::map<std::string, std::string> expected{
        {"Korvana/About Korvana", ""},
        {"Korvana/Services", ""},
        {"Korvana/Hide Korvana", "<Primary>h"},
        {"Korvana/Hide Others", "<Primary><Alt>h"},
        {"Korvana/Quit Korvana", "<Primary>q"},
        {"File/Close Window", "<Primary>w"},
        {"Edit/Undo", "<Primary>z"},
        {"Edit/Redo", "<Primary><Shift>z"},
        {"Edit/Cut", "<Primary>x"},
        {"Edit/Copy", "<Primary>c"},
        {"Edit/Paste", "<Primary>v"},
        {"Edit/Select All", "<Primary>a"},
        {"View/Toggle Full Screen", "<Super><Primary>f"},
        {"Window/Minimize", "<Primary>m"},
        {"Window/Zoom", ""},
        {"Window/Close Window", "<Primary>w"},
    };
    EXPECT_EQ(accels, expected);
}

TEST(Menu, MnemonicMarkersAreShownThePlatformsWay) {
    struct Case {
        const char* stored;
        const char* plain;
        const char* gtk;
    };
    // A single & marks the letter after it and && is a literal ampersand. GTK marks with an
    // underscore, so a literal underscore has to be doubled: snake_case becomes snake__case. A
    // marker at the very end vanishes from the plain label but stays as an underscore in the GTK
    // one.
    const Case cases[] = {
        {"C&lose Window", "Close Window", "C_lose Window"},
        {"Select &All", "Select All", "Select _All"},
        {"Fish && Chips", "Fish & Chips", "Fish & Chips"},
        {"snake_case", "snake_case", "snake__case"},
        {"trailing&", "trailing", "trailing_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(label_without_mnemonic(c.stored), c.plain) << c.stored;
        EXPECT_EQ(label_with_underscore_mnemonic(c.stored), c.gtk) << c.stored;
    }
}

TEST(AppContext, StartUrlIsTheSitesLoginPage) {
    // The page is joined with exactly one slash whether or not the site ends in one, and a path
    // such as /sub/ is kept.
    EXPECT_EQ(start_url_for_site("http://127.0.0.1:8080"), "http://127.0.0.1:8080/login.html");
    EXPECT_EQ(start_url_for_site("https://korvana.example/"), "https://korvana.example/login.html");
    EXPECT_EQ(start_url_for_site("http://host:1/sub/"), "http://host:1/sub/login.html");
    // Refused are a missing scheme, one other than http or https, an empty host even with a port
    // or path, and user info. A query or fragment is refused as well, since login.html appended
    // after it would not be part of the path.
    for (const char* bad :
         {"", "127.0.0.1:8080", "ftp://host", "javascript:alert(1)", "http://", "http:///x",
          "http://:80", "http://h/?q", "http://h/#f", "http://u@h"}) {
        EXPECT_THROW(start_url_for_site(bad), std::invalid_argument) << bad;
    }
}

TEST(AppContext, BuiltOnceWithTheFixedIdentityAndWindow) {
    const AppContext ctx = build_app_context(nullptr);
    EXPECT_EQ(ctx.product_name, "Korvana");
    EXPECT_EQ(ctx.version, "0.1.0");
    EXPECT_EQ(ctx.identifier, "com.korvana.desktop");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Korvana");
    // With no site given a default one is used; only the end of its URL is checked, so the default
    // site can change without breaking this test.
    EXPECT_TRUE(ctx.window.start_url.ends_with("/login.html"));
    EXPECT_EQ(std::make_pair(ctx.window.width, ctx.window.height), std::make_pair(1280, 900));
    EXPECT_EQ(std::make_pair(ctx.window.min_width, ctx.window.min_height),
              std::make_pair(720, 560));
    EXPECT_FALSE(ctx.window.developer_extras);
    // 32 x 32 pixels of 4 bytes each make 4096, the size the asset generator insists on.
    EXPECT_EQ(ctx.window_icon_rgba.size(), 4096u);
    EXPECT_FALSE(ctx.content_security_policy.has_value());
    // Stops the test here on a wrong count, because the next check indexes the list.
    ASSERT_EQ(ctx.page_scripts.size(), 2u);
    EXPECT_NE(ctx.page_scripts[0].find("__DESKTOP_SHELL__"), std::string_view::npos);
    EXPECT_EQ(build_app_context("http://127.0.0.1:9/").window.start_url,
              "http://127.0.0.1:9/login.html");
    // A site that cannot be used makes the whole build throw; there is no fallback to the default.
    EXPECT_THROW(build_app_context("file:///etc"), std::invalid_argument);
}

}  // namespace
}  // namespace korvana::shell
