// SPDX-License-Identifier: GPL-2.0-or-later
// The map widget: the device drawn as a grid of clusters, scrolled by rows,
// zoomed with Control and the wheel or the keyboard, with a tooltip per box;
// it announces a pressed cluster and is told which files to highlight.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <string>
#include <vector>

class Clusters;
class SpaceLayer;

class Fragmap : public Gtk::Box {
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
    // The file system's own map beneath the files; null draws file extents only.
    void attach_space_layer(const SpaceLayer* layer);
    void set_mode(mode m);

    // A cluster was pressed (pointer or Enter): its index and the indices of
    // the files with data in it. Emitted with no engine lock held: a
    // listener reads the records through the store's own hold.
    using ClusterPressedSignal = sigc::signal<void, unsigned long long, const std::vector<uint32_t>&>;
    ClusterPressedSignal& signal_cluster_pressed() { return cluster_pressed; }

    void recalculate_sizes(int width, int height);
    void recalculate_sizes();
    void update_statusbar();

    // The files to draw in full colour over the dimmed map.
    void file_begin();
    void file_add(int file_index);
    void show_files(const std::vector<int>& file_indices);
    // Scrolls the least needed to bring device block `block` into view.
    void scroll_to_block(unsigned long long block);

    // Zoom like the wheel, or to the smallest cluster size at which the
    // whole device fits the visible map without a scroll bar.
    void zoom_in();
    void zoom_out();
    void zoom_to_fit();
    // Fits now and at every new size (the window's first sizes may still
    // change) until the user zooms.
    void fit_when_allocated();
    // The map as shown, onto any Cairo target of the drawing area's size.
    void paint(const Cairo::RefPtr<Cairo::Context>& context);

    // Highlights the cluster and lists its files; false when it already was
    // the highlighted one. With `list_again` (a press, Enter) its files are
    // listed afresh all the same: records may have come in since, while a
    // scan runs; a drag over the same box does not list it again.
    bool highlight_cluster_at(double x, double y, bool list_again = false);
    bool highlight_cluster(unsigned long long index, bool list_again = false);

    void on_size_allocate(Gdk::Rectangle& allocation) override;
    bool on_button_press_event(GdkEventButton* event) override;
    bool on_motion_notify_event(GdkEventMotion* event) override;

    void on_scrollbar_value_changed();
    bool on_drawarea_scroll_event(GdkEventScroll* event);
    bool on_drawarea_draw(const Cairo::RefPtr<Cairo::Context>& context);
    bool on_drawarea_key_press(GdkEventKey* event);
    bool on_drawarea_query_tooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip);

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
    // What the status line adds when the scan's records were read from the
    // file system's metadata (`read_as`, empty when read file by file).
    static std::string reading_note(const std::string& read_as);
    // Rows whose boxes are drawn whole in `height` pixels (at least one).
    static int full_rows_for_height(int height);
    static unsigned long long fit_cluster_size(unsigned long long device_blocks, int width, int height);
    // Cluster under pixel (x, y), or false for a position off the device.
    static bool cluster_on_device(double x, double y, int first_row, int columns,
                                  unsigned long long cluster_count, unsigned long long& cluster);
    static std::string tooltip_text(unsigned long long cluster, unsigned long long cluster_size,
                                    unsigned long long device_blocks, long long block_size, size_t file_count);
    // The keyboard cursor's cluster after a key; `key` is a GDK key value.
    static unsigned long long cursor_after_key(unsigned long long cursor, unsigned int key, int columns, int rows,
                                               unsigned long long cluster_count);
    std::string tooltip_at(double x, double y);

    Clusters* clusters;           // not owned: the main window's engine
    Gtk::Statusbar* statusbar;    // not owned; null means no status output
    const SpaceLayer* space_layer; // not owned; null means file extents only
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
    unsigned long long cursor_block; // first block of the keyboard cursor's cluster
    bool cursor_shown;               // the keyboard has moved the cursor
    bool keep_fitted;                // refit at every new size until a zoom

private:
    struct Geometry {
        unsigned long long cluster_count, cluster_size;
        long long block_size;
        std::string read_as; // how the last scan read the records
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
    void paint_cursor(const Cairo::RefPtr<Cairo::Context>& context, int first_row, unsigned long long cursor);
    // Takes clusters_mutex: never called with it held.
    unsigned long long cursor_cluster();
    void scroll_to_cluster(unsigned long long cluster);
    void fit();

    ClusterPressedSignal cluster_pressed;

    // Per visible cell, which of the colour passes paints it; kept
    // between frames so that a redraw allocates nothing.
    std::vector<unsigned char> cell_pass;
};
