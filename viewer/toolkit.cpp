// SPDX-License-Identifier: GPL-2.0-or-later
#include "toolkit.h"

#include <gtkmm.h>

bool start_toolkit(int& argc, char**& argv, ToolkitLocale locale)
{
    // GTK sets the locale from the environment during initialization, so this must precede
    // gtk_init_check.
    if (locale == ToolkitLocale::KeepC)
        gtk_disable_setlocale();
    if (!gtk_init_check(&argc, &argv))
        return false;
    // Initializing through the C call leaves gtkmm's type wrappers unregistered.
    Gtk::Main::init_gtkmm_internals();
    return true;
}
