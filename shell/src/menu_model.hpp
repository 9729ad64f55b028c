// The standard application menu as data: submenus, items, separators and key
// equivalents. Platform layers turn it into their own menu bar and actions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvana::shell {

// What an item does; the platform layer maps each to its standard action.
enum class Command {
    About,
    Services,
    Hide,
    HideOthers,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
};

// A key equivalent: "primary" is Command on macOS and Control elsewhere; "control" is
// the physical Control key on macOS.
struct Accelerator {
    char key = 0;  // lower-case letter; 0 = none
    bool primary = false, shift = false, alt = false, control = false;
};

struct MenuItem {
    bool separator = false;
    std::string label;  // with "&" before the mnemonic letter, "&&" for a literal "&"
    Command command{};
    Accelerator accel{};
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// The six submenus of the standard menu for an application called `app_name`.
std::vector<Submenu> standard_menu(std::string_view app_name);

// The label without mnemonic markers ("C&lose Window" -> "Close Window", "&&" -> "&").
std::string label_without_mnemonic(std::string_view label);

// The label with GTK's mnemonic marker "_" in place of "&" (literal "_" doubled).
std::string label_with_underscore_mnemonic(std::string_view label);

// The accelerator in GTK's notation ("<Primary><Shift>z"); empty when there is none.
std::string gtk_accelerator(const Accelerator& accel);

}  // namespace korvana::shell
