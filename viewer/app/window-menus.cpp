// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's menus: one table of items, from which come the actions,
// the menu bar and the keys.
#include "graph-window.h"
#include "i18n.h"

#include <gtkmm.h>

#include <string>
#include <vector>

namespace {

using Handler = void (GraphWindow::*)();

// One item of a menu, or with a null label the line between two sections.
// An item without a handler is one with a state ("Regular files only",
// "Directory tree"), made in add_actions.
struct MenuEntry {
    const char* label;
    const char* action; // in the window's "win" group
    const char* accelerator;
    Handler handler;
};

constexpr MenuEntry kSeparator = {nullptr, nullptr, nullptr, nullptr};

struct Menu {
    const char* label;
    std::vector<MenuEntry> entries;
};

// The menus in the order they are shown; labels are translated when built.
// The underlined letter of each label opens its menu with Alt, or chooses
// the item in an open menu; no two in one menu share a letter.
const std::vector<Menu>& menus()
{
    static const std::vector<Menu> all = {
        // TRANSLATORS: in every menu label the letter after "_" is its
        // access key; choose letters that differ within each menu.
        {N_("_Shardlens"),
         {
             {N_("_Open directory..."), "open", "<Control>o", &GraphWindow::on_action_main_open},
             {N_("Open _mountpoint..."), "open-mountpoint", "<Control>m", &GraphWindow::on_action_main_open_mountpoint},
             {N_("Open as _administrator..."), "open-as-administrator", nullptr,
              &GraphWindow::on_action_main_open_as_administrator},
             {N_("Open sa_ved scan..."), "open-saved-scan", nullptr, &GraphWindow::on_action_main_open_saved_scan},
             // Escape stops a scan as the menu item does.
             {N_("_Stop scan"), "stop-scan", "Escape", &GraphWindow::on_action_main_stop_scan},
             kSeparator,
             {N_("_Export map..."), "export-map", "<Control>e", &GraphWindow::on_action_export_map},
             {N_("Export _list..."), "export-list", "<Control><Shift>e", &GraphWindow::on_action_export_list},
             kSeparator,
             {N_("_Quit"), "quit", "<Control>q", &GraphWindow::on_action_main_quit},
         }},
        {N_("_View"),
         {
             {N_("_Most fragmented files"), "most-fragmented", nullptr, &GraphWindow::on_action_view_most_fragmented},
             {N_("Files with highest _severity"), "most-severe", nullptr, &GraphWindow::on_action_view_most_severe},
             {N_("_Regular files only"), "regular-only", nullptr, nullptr},
             {N_("_Directory tree"), "directory-tree", nullptr, nullptr},
             {N_("Fi_nd file..."), "find", "<Control>f", &GraphWindow::on_action_find},
             kSeparator,
             {N_("Res_tore regular view"), "restore", nullptr, &GraphWindow::on_action_view_restore},
             kSeparator,
             {N_("Zoom _in"), "zoom-in", "<Control>plus", &GraphWindow::on_action_view_zoom_in},
             {N_("Zoom _out"), "zoom-out", "<Control>minus", &GraphWindow::on_action_view_zoom_out},
             {N_("Zoom to _fit"), "zoom-fit", "<Control>0", &GraphWindow::on_action_view_zoom_fit},
             kSeparator,
             {N_("Scan s_ummary..."), "summary", nullptr, &GraphWindow::on_action_view_summary},
         }},
        {N_("_Help"),
         {
             // F1 opens the help, as in other programs.
             {N_("_Manual"), "manual", "F1", &GraphWindow::on_action_help_manual},
             {N_("_About"), "about", nullptr, &GraphWindow::on_action_about},
         }},
    };
    return all;
}

// Keys that do what an item does besides the one its menu shows: Control
// with "=" (plus without Shift) and the keypad's keys zoom, as in other
// programs.
struct SecondKey {
    const char* action;
    const char* accelerator;
};
constexpr SecondKey kSecondKeys[] = {
    {"zoom-in", "<Control>equal"},
    {"zoom-in", "<Control>KP_Add"},
    {"zoom-out", "<Control>KP_Subtract"},
    {"zoom-fit", "<Control>KP_0"},
};

} // namespace

void GraphWindow::add_actions()
{
    for (const Menu& menu : menus())
        for (const MenuEntry& entry : menu.entries)
            if (entry.handler)
                add_action(entry.action, sigc::mem_fun(*this, entry.handler));
    stop_scan_action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(lookup_action("stop-scan"));
    stop_scan_action->set_enabled(false);
    // Without a handler of its own, activating it flips the state through
    // a change request, which is where the views are listed again.
    regular_only = Gio::SimpleAction::create_bool("regular-only", false);
    regular_only->signal_change_state().connect(sigc::mem_fun(*this, &GraphWindow::on_regular_only_changed));
    add_action(regular_only);
    directory_tree_shown = Gio::SimpleAction::create_bool("directory-tree", false);
    directory_tree_shown->signal_change_state().connect(
        sigc::mem_fun(*this, &GraphWindow::on_directory_tree_changed));
    add_action(directory_tree_shown);

    menubar.bind_model(menu_model(), true);
    add_accelerators();
}

void GraphWindow::on_regular_only_changed(const Glib::VariantBase& state)
{
    regular_only->set_state(state);
    // A view on screen is listed again under the new rule.
    show_view(shown_view);
}

Glib::RefPtr<Gio::Menu> GraphWindow::menu_model() const
{
    auto bar = Gio::Menu::create();
    for (const Menu& menu : menus()) {
        auto submenu = Gio::Menu::create();
        auto section = Gio::Menu::create();
        for (const MenuEntry& entry : menu.entries) {
            if (entry.label == nullptr) {
                submenu->append_section(section);
                section = Gio::Menu::create();
                continue;
            }
            auto item = Gio::MenuItem::create(_(entry.label), std::string("win.") + entry.action);
            // Only shown beside the label: the keys are the window's own
            // (add_accelerators), so they work with or without an application.
            if (entry.accelerator)
                item->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(entry.accelerator));
            section->append_item(item);
        }
        submenu->append_section(section);
        bar->append_submenu(_(menu.label), submenu);
    }
    return bar;
}

void GraphWindow::add_accelerators()
{
    accelerators = Gtk::AccelGroup::create();
    add_accel_group(accelerators);
    for (const Menu& menu : menus())
        for (const MenuEntry& entry : menu.entries)
            if (entry.accelerator)
                bind_key(entry.action, entry.accelerator);
    for (const SecondKey& key : kSecondKeys)
        bind_key(key.action, key.accelerator);
}

namespace {

struct KeyBinding {
    Gio::ActionGroup* actions;
    const char* action;
};

gboolean activate_bound_action(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data)
{
    const auto* binding = static_cast<const KeyBinding*>(data);
    // A disabled action (Stop scan with no scan) leaves the key to others.
    if (!binding->actions->get_action_enabled(binding->action))
        return FALSE;
    binding->actions->activate_action(binding->action);
    return TRUE;
}

void forget_binding(gpointer data, GClosure*)
{
    delete static_cast<KeyBinding*>(data);
}

} // namespace

void GraphWindow::bind_key(const char* action, const char* accelerator)
{
    guint key = 0;
    Gdk::ModifierType modifiers;
    Gtk::AccelGroup::parse(accelerator, key, modifiers);
    GClosure* closure =
        g_cclosure_new(G_CALLBACK(activate_bound_action), new KeyBinding{this, action}, forget_binding);
    gtk_accel_group_connect(accelerators->gobj(), key, GdkModifierType(modifiers), GtkAccelFlags(0), closure);
}
