/*
 * Builds the menu as plain data and rewrites its strings into the notations a platform layer
 * needs. The whole layout sits in one nested initializer, with small helpers filling in the
 * entries. The label and accelerator converters are pure functions that each take a single field
 * and share no state, so they can be called in any order.
 */
#include "menu_model.hpp"

namespace korvana::shell {
namespace {

MenuItem item(std::string label, Command command, Accelerator accel = {}) {
    return MenuItem{false, std::move(label), command, accel};
}
MenuItem separator() {
    return MenuItem{true, {}, {}, {}};
}

// The values are positional: key, primary, shift, alt, control. Reordering the struct's fields
// would silently change this and the literals below, where {'h', true, false, true, false} means
// primary+alt+h.
Accelerator primary(char key) {
    return {key, true, false, false, false};
}

}  // namespace

std::vector<Submenu> standard_menu(std::string_view app_name) {
    const std::string name(app_name);
    return {
        {name,
         {item("About " + name, Command::About), separator(), item("Services", Command::Services),
          separator(), item("Hide " + name, Command::Hide, primary('h')),
          item("Hide Others", Command::HideOthers, {'h', true, false, true, false}), separator(),
          item("Quit " + name, Command::Quit, primary('q'))}},
        {"File", {item("C&lose Window", Command::CloseWindow, primary('w'))}},
        {"Edit",
         {item("Undo", Command::Undo, primary('z')),
          item("Redo", Command::Redo, {'z', true, true, false, false}), separator(),
          item("Cu&t", Command::Cut, primary('x')), item("&Copy", Command::Copy, primary('c')),
          item("&Paste", Command::Paste, primary('v')),
          item("Select &All", Command::SelectAll, primary('a'))}},
        {"View",
         {item("Toggle Full Screen", Command::ToggleFullScreen, {'f', true, false, false, true})}},
        {"Window",
         {item("&Minimize", Command::Minimize, primary('m')), item("Zoom", Command::Zoom),
          separator(), item("C&lose Window", Command::CloseWindow, primary('w'))}},
        {"Help", {}},
    };
}

std::string label_without_mnemonic(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '&') {
            out.push_back(label[i]);
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            // Both characters of "&&" are consumed here; without the extra step the second "&"
            // would be read as the start of another marker.
            out.push_back('&');
            ++i;
        }
    }
    return out;
}

std::string label_with_underscore_mnemonic(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // GTK would take a lone "_" as a mnemonic, so "a_b &Go" becomes "a__b _Go".
        if (label[i] == '_') {
            out += "__";
        } else if (label[i] != '&') {
            out.push_back(label[i]);
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            out.push_back('&');
            ++i;
        } else {
            out.push_back('_');
        }
    }
    return out;
}

std::string gtk_accelerator(const Accelerator& accel) {
    // Without a key the modifiers are ignored, so a string of modifiers alone never comes out.
    // With 'f', primary and control set, the result is "<Super><Primary>f".
    if (accel.key == 0) return {};
    std::string out;
    // Where "primary" is already Control, the Mac's separate Control key has no twin:
    // Super is the one modifier left unused by the other items.
    if (accel.control) out += "<Super>";
    if (accel.primary) out += "<Primary>";
    if (accel.shift) out += "<Shift>";
    if (accel.alt) out += "<Alt>";
    out.push_back(accel.key);
    return out;
}

}  // namespace korvana::shell
