// SPDX-License-Identifier: GPL-2.0-or-later
// The map's keyboard, zoom-to-fit and tooltip: everything a user reaches
// without pressing a box.
#include "map/fragmap-widget.h"

#include "view/clusters.h"
#include "i18n.h"
#include "map/box-tooltip.h"
#include "map/map-look.h"
#include "map/space-layer.h"
#include "util.h"

#include <algorithm>

using mapcolor::kPitch;

namespace {

// The keypad sends key values of its own, so both forms are listed. The list has to agree with the
// switch in cursor_after_key(): a key missing here never gets there, and one missing there is
// consumed without moving the cursor.
constexpr unsigned int kNavigationKeys[] = {
    GDK_KEY_Left,    GDK_KEY_KP_Left,    GDK_KEY_Right,     GDK_KEY_KP_Right,     GDK_KEY_Up,
    GDK_KEY_KP_Up,   GDK_KEY_Down,       GDK_KEY_KP_Down,   GDK_KEY_Page_Up,      GDK_KEY_KP_Page_Up,
    GDK_KEY_Page_Down, GDK_KEY_KP_Page_Down, GDK_KEY_Home, GDK_KEY_KP_Home, GDK_KEY_End, GDK_KEY_KP_End,
};

bool is_navigation_key(unsigned int key)
{
    return std::find(std::begin(kNavigationKeys), std::end(kNavigationKeys), key) != std::end(kNavigationKeys);
}

} // namespace

// ---- fit --------------------------------------------------------------------

int Fragmap::full_rows_for_height(int height)
{
    // Row r takes pixels kPitch * r to kPitch * r + kBoxSize - 1.
    return std::max((height + kPitch - mapcolor::kBoxSize) / kPitch, 1);
}

// Blocks per cluster, rounded up so that the whole device fits in the full rows: 1000 blocks over
// 30 cells give 33 and a remainder, so 34. Adding the remainder test, rather than cells - 1 before
// dividing, cannot overflow. An empty device gives 1, which keeps later divisions by the cluster
// size valid.
unsigned long long Fragmap::fit_cluster_size(unsigned long long device_blocks, int width, int height)
{
    const unsigned long long cells =
        (unsigned long long)columns_for_width(width) * (unsigned long long)full_rows_for_height(height);
    return std::max(device_blocks / cells + (device_blocks % cells != 0), 1ULL);
}

void Fragmap::fit()
{
    if (!clusters)
        return;
    const int width = get_allocated_width();
    const int height = get_allocated_height();
    // A widget that has not been laid out yet reports a size of one pixel; fitting to that would
    // put the device into a handful of boxes.
    if (width <= 1 || height <= 1)
        return;
    {
        Clusters::ClustersLock hold(*clusters);
        // Fitted, the scroll bar goes away, so the whole width holds columns.
        clusters->set_desired_cluster_size(fit_cluster_size(clusters->device_blocks, width, height));
    }
    // The fitted map starts at the device's first block; an old scroll position would hide its
    // beginning.
    top_block = 0;
    recalculate_sizes();
    drawarea.queue_draw();
}

void Fragmap::zoom_to_fit()
{
    fit();
    update_statusbar();
}

void Fragmap::fit_when_allocated()
{
    // Set before the attempt, so the wish stays recorded even when fit() returns early for want of
    // a map or a size.
    keep_fitted = true;
    fit();
}

void Fragmap::zoom_in()
{
    if (clusters)
        zoom(GDK_SCROLL_UP);
}

void Fragmap::zoom_out()
{
    if (clusters)
        zoom(GDK_SCROLL_DOWN);
}

// ---- keyboard ---------------------------------------------------------------

unsigned long long Fragmap::cursor_after_key(unsigned long long cursor, unsigned int key, int columns, int rows,
                                             unsigned long long cluster_count)
{
    // Needs at least one cluster and one column: a count of 0 would wrap round here, and the
    // column count is a divisor below.
    const unsigned long long last = cluster_count - 1;
    const unsigned long long row = (unsigned long long)columns;
    const unsigned long long page = row * (unsigned long long)std::max(rows, 1);
    cursor = std::min(cursor, last);
    switch (key) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return cursor > 0 ? cursor - 1 : 0;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return std::min(cursor + 1, last);
    case GDK_KEY_Up:
    // In the top row the cursor stays where it is instead of jumping to cluster 0, so its column
    // is kept.
    case GDK_KEY_KP_Up: return cursor >= row ? cursor - row : cursor;
    case GDK_KEY_Down:
    // Comparing the distance left, not cursor + row, avoids overflow. With 10 columns and last
    // cluster 47, 37 moves to 47 but 38 stays.
    case GDK_KEY_KP_Down: return last - cursor >= row ? cursor + row : cursor;
    case GDK_KEY_Page_Up:
    // Less than a page from the top, it goes to the same column of the first row: with 10 columns,
    // 25 becomes 5.
    case GDK_KEY_KP_Page_Up: return cursor >= page ? cursor - page : cursor % row;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: {
        if (last - cursor >= page)
            return cursor + page;
        // The same column of the last row, or the last cluster.
        const unsigned long long same_column = last - last % row + cursor % row;
        // With 10 columns, 3 rows and last cluster 47, Page Down from 25 gives 40 + 5 = 45; from
        // 28 it would give 48, which is past the end, so 47.
        return same_column <= last ? same_column : last;
    }
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return 0;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return last;
    default: return cursor;
    }
}

// Separates the keys that move the cursor from those the map leaves to other handlers.
unsigned long long Fragmap::cursor_cluster()
{
    // The cursor is kept as a block, so it stays at its place on the device when the zoom changes:
    // block 1000 is cluster 100 at 10 blocks each and cluster 25 at 40. The limit covers a cursor
    // beyond the end of a smaller map. The caller must have checked that there is a map.
    const Clusters::Geometry grid = clusters->geometry();
    return std::min<unsigned long long>(cursor_block / grid.cluster_size, grid.cluster_count - 1);
}

void Fragmap::scroll_to_cluster(unsigned long long cluster)
{
    // The scroll bar counts in rows and moves only as far as needed. With 5 full rows from row 2
    // on, rows 2 to 6 are in view: row 1 becomes the first row, row 9 the last one by scrolling to
    // 5, and row 4 moves nothing.
    const long long row = (long long)(cluster / (unsigned long long)grid_columns);
    const long long first = first_row_at(top_block, geometry().cluster_size, grid_columns);
    const long long whole = full_rows_for_height(drawarea.get_allocated_height());
    if (row < first)
        scrollbar.set_value(double(row));
    else if (row >= first + whole)
        scrollbar.set_value(double(row - whole + 1));
}

void Fragmap::scroll_to_block(unsigned long long block)
{
    scroll_to_cluster(block / std::max(geometry().cluster_size, 1ULL));
    // The redraw is asked for here because the scroll bar stays put when the block is already in
    // view.
    drawarea.queue_draw();
}

bool Fragmap::on_drawarea_key_press(GdkEventKey* event)
{
    if (!clusters)
        return false;
    const unsigned int key = event->keyval;
    // Control combinations are settled here: those not listed return false, so Control with an
    // arrow key is left to other handlers and does not move the cursor.
    if (event->state & GDK_CONTROL_MASK) {
        if (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add)
            zoom_in();
        else if (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)
            zoom_out();
        else if (key == GDK_KEY_0 || key == GDK_KEY_KP_0)
            zoom_to_fit();
        else
            return false;
        return true;
    }
    if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter) {
        if (highlight_cluster(cursor_cluster(), true))
            queue_draw();
        // Enter counts as handled even when the highlight call asks for no redraw.
        return true;
    }
    if (!is_navigation_key(key))
        return false;
    const Clusters::Geometry grid = clusters->geometry();
    const unsigned long long after = cursor_after_key(cursor_cluster(), key, grid_columns,
                                                      full_rows_for_height(drawarea.get_allocated_height()),
                                                      grid.cluster_count);
    // Stored as the first block of the new cluster, from which cursor_cluster() finds the same
    // cluster again.
    cursor_block = after * grid.cluster_size;
    cursor_shown = true;
    scroll_to_cluster(after);
    drawarea.queue_draw();
    return true;
}

// ---- tooltip ----------------------------------------------------------------

bool Fragmap::cluster_on_device(double x, double y, int first_row, int columns,
                                unsigned long long cluster_count, unsigned long long& cluster)
{
    // Tested before the division, which rounds towards zero: a point just left of the map would
    // otherwise count as column 0.
    if (x < 0 || y < 0)
        return false;
    const long long column = (long long)x / kPitch;
    const long long row = (long long)y / kPitch;
    // The strip to the right of the last column belongs to no box; without this test it would run
    // on into the next row's clusters.
    if (column >= columns)
        return false;
    // With 10 columns and row 2 at the top, column 4 of the second visible row is cluster 10 * (2
    // + 1) + 4 = 34. The output is written even when the result is false, so callers must look at
    // the result first.
    cluster = (unsigned long long)((long long)columns * (first_row + row) + column);
    return cluster < cluster_count;
}

std::string Fragmap::tooltip_text(unsigned long long cluster, unsigned long long cluster_size,
                                  unsigned long long device_blocks, long long block_size, size_t file_count)
{
    const unsigned long long first_block = cluster * cluster_size;
    // The last cluster may be cut short by the end of the device: with 105 blocks and 10 per
    // cluster, cluster 10 covers blocks 100 to 104. The inner maximum keeps the range at one block
    // or more, so the end never falls before the start.
    const unsigned long long last_block =
        std::min(first_block + cluster_size, std::max(device_blocks, first_block + 1)) - 1;
    const unsigned long long bytes_per_block = (unsigned long long)std::max(block_size, 1LL);
    const unsigned long long first_byte = first_block * bytes_per_block;
    // Both ends are inclusive: blocks 100 to 104 of 4096 bytes are bytes 409600 to 430079, and the
    // size shown adds the one back to give 20480.
    const unsigned long long last_byte = (last_block + 1) * bytes_per_block - 1;
    Glib::ustring files =
        file_count == 0 ? Glib::ustring(_("No file has data in it"))
                        : Glib::ustring::compose(ngettext("%1 file has data in it", "%1 files have data in it",
                                                          (unsigned long)file_count),
                                                 std::to_string(file_count));
    return Glib::ustring::compose(_("Cluster %1"), std::to_string(cluster)) + "\n" +
           Glib::ustring::compose(_("Blocks %1 to %2"), std::to_string(first_block), std::to_string(last_block)) +
           "\n" +
           Glib::ustring::compose(_("Bytes %1 to %2 (%3)"), std::to_string(first_byte), std::to_string(last_byte),
                                  util::format_filesize(last_byte - first_byte + 1)) +
           "\n" + files;
}

std::string Fragmap::tooltip_at(double x, double y)
{
    if (!clusters)
        return "";
    const Clusters::Geometry grid = clusters->geometry();
    const unsigned long long cluster_size = grid.cluster_size;
    const int first_row = first_row_at(top_block, cluster_size, grid_columns);
    unsigned long long cluster = 0;
    if (!cluster_on_device(x, y, first_row, grid_columns, grid.cluster_count, cluster))
        return "";
    // Drawing has normally filled it already; then this costs a lookup.
    const std::vector<uint32_t> in_box = clusters->records_in_cluster(cluster);
    const size_t file_count = in_box.size();
    std::string text = tooltip_text(cluster, cluster_size, grid.device_blocks, grid.block_size, file_count);
    // The temporary lock lasts to the end of this statement, so the records stay put while their
    // lines are built, and it is released before the other lock is taken below.
    if (file_count > 0)
        text += "\n" + box_files_text(Clusters::FilesLock(*clusters), in_box);
    // Beneath no file data: what the file system itself keeps there.
    if (space_layer && file_count == 0) {
        Clusters::ClustersLock hold(*clusters); // a scan thread replaces the space map
        if (space_layer->active())
            text += "\n" + space_layer->describe(cluster * cluster_size, cluster_size,
                                                  (unsigned long long)grid.block_size);
    }
    return text;
}

bool Fragmap::on_drawarea_query_tooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip)
{
    // A tooltip asked for from the keyboard has no pointer position that could pick a box.
    if (keyboard)
        return false;
    const std::string text = tooltip_at(x, y);
    if (text.empty())
        return false;
    tooltip->set_text(text);
    // A new box is a new tooltip, even within the same pixel area.
    const int column = x / kPitch;
    // Dividing and multiplying back snaps the point to its box's corner. The coordinates are not
    // negative here, as tooltip_at() gives no text for those.
    const int row = y / kPitch;
    tooltip->set_tip_area(Gdk::Rectangle(column * kPitch, row * kPitch, kPitch, kPitch));
    return true;
}
