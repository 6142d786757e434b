// SPDX-License-Identifier: GPL-2.0-or-later
// The window's texts come through the text domain: under a catalogue that
// brackets every text of the template ("[Quit]" for "Quit"), no text of the
// menus, the file list, the mount point dialog or the status bar is left as
// written. The window title names the program and the directory and stays.
#include "graph-window.h"
#include "export/map-export.h"
#include "dialogs/mountpoint-select-dialog.h"

#include "app_test_main.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Texts shown by a widget and everything below it: labels, menu items with
// their menus, and the column titles of lists. Hidden menu items (the
// toolkit's placeholder in each menu) and `skipped` (whose texts the toolkit
// translates itself) are left out.
void collect_texts(Gtk::Widget& widget, std::vector<std::string>& texts, const Gtk::Widget* skipped = nullptr)
{
    if (&widget == skipped)
        return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
        texts.push_back(label->get_text());
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
        if (!item->get_visible())
            return;
        texts.push_back(item->get_label());
        if (item->get_submenu())
            collect_texts(*item->get_submenu(), texts, skipped);
    }
    if (auto* list = dynamic_cast<Gtk::TreeView*>(&widget))
        for (Gtk::TreeViewColumn* column : list->get_columns())
            texts.push_back(column->get_title());
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
            collect_texts(*child, texts, skipped);
}

// What a list's cell shows for a row: its data function run on that row.
std::string cell_text(Gtk::TreeView& list, int column_index, const Gtk::TreeIter& row)
{
    Gtk::TreeViewColumn* column = list.get_column(column_index);
    column->cell_set_cell_data(list.get_model(), row, false, false);
    auto* renderer = dynamic_cast<Gtk::CellRendererText*>(column->get_first_cell());
    return renderer ? std::string(renderer->property_text().get_value()) : std::string();
}

bool bracketed(const std::string& text)
{
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

class Translation : public testing::Test {
protected:
    void SetUp() override
    {
        // gettext reads LANGUAGE only where the messages locale is not "C".
        ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
        setenv("LANGUAGE", "xx", 1);
        bindtextdomain(SHARDLENS_TEXT_DOMAIN, PSEUDO_LOCALE_DIR);
        bind_textdomain_codeset(SHARDLENS_TEXT_DOMAIN, "UTF-8");
        textdomain(SHARDLENS_TEXT_DOMAIN);
    }
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
};

TEST_F(Translation, EveryTextOfTheWindowComesFromTheCatalogue)
{
    std::vector<std::string> texts;
    {
        GraphWindow window;
        collect_texts(window, texts);
        EXPECT_EQ(window.get_title(), "shardlens - void");
        for (int filetype : {0, 1, 2}) {
            window.filelist.add_file_info(filetype, 1, 1.0, filetype, 4096, "/dir/file");
            texts.push_back(cell_text(window.filelist, 4, window.filelist.store->children()[filetype]));
        }
    }
    {
        MountpointSelectDialog dialog;
        texts.push_back(dialog.get_title());
        // Cancel and OK are the toolkit's buttons, in its own translation.
        collect_texts(*dialog.get_content_area(), texts, dialog.get_widget_for_response(Gtk::RESPONSE_OK)->get_parent());
    }
    texts.push_back(Fragmap::status_text(7, 3500, 4096));

    int shown = 0;
    for (const std::string& text : texts) {
        if (text.empty())
            continue;
        ++shown;
        EXPECT_TRUE(bracketed(text)) << "not translated: \"" << text << "\"";
    }
    // Menus, both lists' columns, the file types, titles and the status bar.
    EXPECT_GE(shown, 28);
}

// A CSV is for programs: under the catalogue its column and type words are
// the same as without one, while the list on screen is translated.
TEST_F(Translation, TheListExportIsNotTranslated)
{
    FilelistView list;
    for (int filetype : {0, 1, 2})
        list.add_file_info(filetype, 1, 1.5, filetype, 4096, "/dir/f" + std::to_string(filetype));
    std::ostringstream csv;
    write_list_csv(list, csv);
    EXPECT_EQ(csv.str(), "fragments,severity,name,directory,type,size_bytes,flags\r\n"
                         "1,1.5,f0,/dir,File,4096,\r\n"
                         "1,1.5,f1,/dir,Directory,4096,\r\n"
                         "1,1.5,f2,/dir,Metadata,4096,\r\n");
    EXPECT_EQ(cell_text(list, 4, list.store->children()[0]), "[File]");
}

TEST_F(Translation, NumbersInsideATranslatedTextStayAsTheyAre)
{
    EXPECT_EQ(Fragmap::status_text(7, 3500, 4096), "[Cluster 7, 3500 block(s) in cluster (13.7 MiB)]");
}

} // namespace
