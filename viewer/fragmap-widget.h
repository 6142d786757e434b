// The map widget: the device drawn as a grid of clusters, scrolled by rows,
// zoomed with Control and the wheel, linked to the file list and status bar.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <string>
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

    // The grid, scroll and zoom arithmetic, free of widget state so that it
    // can be checked without a window.
    static int columns_for_width(int width);
    static int rows_for_height(int height);
    static int rows_for_clusters(unsigned long long cluster_count, int columns);
    static int first_row_at(unsigned long long top_block, unsigned long long cluster_size, int columns);
    // Size after one Control+wheel step; other directions keep `size`.
    static unsigned long long zoomed_cluster_size(unsigned long long size, GdkScrollDirection direction);
    // Cluster under pixel (x, y); positions off the device name the last cluster.
    static unsigned long long cluster_at(double x, double y, int first_row, int columns,
                                         unsigned long long cluster_count);
    static std::string status_text(unsigned long long cluster, unsigned long long cluster_size,
                                   long long block_size);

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

private:
    struct Geometry {
        unsigned long long cluster_count, cluster_size;
        long long block_size;
    };
    // The engine's cluster grid, read under its lock.
    Geometry geometry();
    int scrollbar_width();
    void zoom(GdkScrollDirection direction);
    void scroll_by_rows(GdkScrollDirection direction);
    void fill_visible(int first_cluster, int count);
    void classify_visible(int first_cluster);
    void paint_passes(const Cairo::RefPtr<Cairo::Context>& context, bool dimmed);
    void paint_highlighted_cluster(const Cairo::RefPtr<Cairo::Context>& context, int first_row);
    void paint_selected_files(const Cairo::RefPtr<Cairo::Context>& context, int first_row);

    // Per visible cell, which of the three colour passes paints it; kept
    // between frames so that a redraw allocates nothing.
    std::vector<unsigned char> cell_pass;
};
