// The map widget: the device drawn as a grid of clusters, scrolled by rows,
// zoomed with Control and the wheel, linked to the file list and status bar.
#pragma once

#include <gtkmm.h>

#include <vector>

class Clusters;
class FilelistView;

class Fragmap : public Gtk::HBox {
public:
    enum mode {
        MODE_NORMAL = 0,
        MODE_HIGHLIGHT_CLUSTER = 1,
        MODE_HIGHLIGHT_FILES = 2,
    };

    Fragmap();
    ~Fragmap() override;

    void attach_clusters(Clusters& c);
    void attach_statusbar(Gtk::Statusbar* bar, unsigned int context_id);
    void attach_filelist_widget(FilelistView& list);
    void set_mode(mode m);

    void recalculate_sizes(int width, int height);
    void recalculate_sizes();
    void update_statusbar();

    // The file list reports its selection through these two.
    void file_begin();
    void file_add(int file_index);

    bool highlight_cluster_at(double x, double y);

    void on_size_allocate(Gdk::Rectangle& allocation) override;
    bool on_button_press_event(GdkEventButton* event) override;
    bool on_motion_notify_event(GdkEventMotion* event) override;

    void on_scrollbar_value_changed();
    bool on_drawarea_scroll_event(GdkEventScroll* event);
    bool on_drawarea_draw(const Cairo::RefPtr<Cairo::Context>& context);

    Clusters* clusters;           // not owned: the main window's engine
    FilelistView* filelist;       // not owned
    Gtk::Statusbar* statusbar;    // not owned; null means no status output
    unsigned int statusbar_context;
    Gtk::DrawingArea drawarea;
    Gtk::Scrollbar scrollbar;
    mode display_mode;
    unsigned long long highlighted_cluster;
    unsigned long long top_block; // first block of the first visible cluster
    std::vector<int> selected_files;
    int grid_columns;
    int grid_rows;
    int total_rows;
};
