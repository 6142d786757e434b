// SPDX-License-Identifier: GPL-2.0-or-later
#include "map/fragmap-widget.h"

#include "view/clusters.h"
#include "i18n.h"
#include "map/map-look.h"
#include "map/space-layer.h"
#include "util.h"

#include <algorithm>
#include <cmath>

namespace {

using mapcolor::kBack;
using mapcolor::kFree;
using mapcolor::kFrag;
using mapcolor::kNFrag;
using mapcolor::kFreeSelected;
using mapcolor::kMetadata;
using mapcolor::kUnlisted;

using mapcolor::kPitch;
using mapcolor::kBoxSize;

// Screens of cluster records kept in the cache on either side of the view:
// enough for scrolling back and forth without refills, little enough that
// the cache follows the screen rather than all the device ever shown.
constexpr unsigned long long kKeptScreens = 2;

// Wheel up divides the cluster size by the zoom factor, wheel down multiplies
// it; 23/20 stands for the double nearest 1.15, which lies just below it, so
// the integer forms give exactly the truncated floating-point results.
constexpr unsigned long long kZoomNum = 23;
constexpr unsigned long long kZoomDen = 20;

enum Pass : unsigned char { kPassFree, kPassFrag, kPassNFrag, kPassMetadata, kPassUnlisted };

void cairo_set_source_rgbv(const Cairo::RefPtr<Cairo::Context>& context, const double* rgb)
{
    context->set_source_rgb(rgb[0], rgb[1], rgb[2]);
}

const double* shade(const double* color, bool dimmed)
{
    return dimmed ? color + 3 : color;
}

// File data keeps its colours; the rest is what the space map says of it.
Pass pass_of(const Clusters::cluster_info& info, const SpaceLayer* layer, const Clusters& engine,
             unsigned long long cluster)
{
    if (!info.free)
        return info.fragmented ? kPassFrag : kPassNFrag;
    if (!layer)
        return kPassFree;
    const unsigned long long size = engine.cluster_size;
    switch (layer->classify(cluster * size, size, (unsigned long long)engine.block_size)) {
    case SpaceLayer::kMetadata: return kPassMetadata;
    case SpaceLayer::kUsed: return kPassUnlisted;
    case SpaceLayer::kFree: break;
    }
    return kPassFree;
}

const double* const kPassColor[] = {kFree, kFrag, kNFrag, kMetadata, kUnlisted};

void add_box(const Cairo::RefPtr<Cairo::Context>& context, long long column, long long row)
{
    context->rectangle(double(kPitch * column), double(kPitch * row), kBoxSize, kBoxSize);
}

} // namespace

Fragmap::Fragmap()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      clusters(nullptr),
      statusbar(nullptr),
      space_layer(nullptr),
      statusbar_context(0),
      display_mode(MODE_NORMAL),
      highlighted_cluster(0),
      top_block(0),
      grid_columns(1),
      grid_rows(1),
      total_rows(1),
      cursor_block(0),
      cursor_shown(false),
      keep_fitted(false)
{
    drawarea.set_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::SCROLL_MASK |
                        Gdk::KEY_PRESS_MASK);
    drawarea.set_can_focus(true);
    drawarea.set_has_tooltip(true);
    drawarea.signal_key_press_event().connect(sigc::mem_fun(*this, &Fragmap::on_drawarea_key_press));
    drawarea.signal_query_tooltip().connect(sigc::mem_fun(*this, &Fragmap::on_drawarea_query_tooltip));
    scrollbar.set_orientation(Gtk::ORIENTATION_VERTICAL);
    pack_start(drawarea, true, true, 0);
    pack_start(scrollbar, false, true, 0);
    drawarea.signal_draw().connect(sigc::mem_fun(*this, &Fragmap::on_drawarea_draw));
    drawarea.signal_scroll_event().connect(sigc::mem_fun(*this, &Fragmap::on_drawarea_scroll_event));
    scrollbar.signal_value_changed().connect(sigc::mem_fun(*this, &Fragmap::on_scrollbar_value_changed));
    show_all_children();
    set_size_request(400, 50);
}

Fragmap::~Fragmap() = default;

void Fragmap::attach_clusters(Clusters& c)
{
    clusters = &c;
}

void Fragmap::attach_statusbar(Gtk::Statusbar* bar, unsigned int context_id)
{
    statusbar = bar;
    statusbar_context = context_id;
}

void Fragmap::attach_space_layer(const SpaceLayer* layer)
{
    space_layer = layer;
    drawarea.queue_draw();
}

void Fragmap::set_mode(mode m)
{
    display_mode = m;
    drawarea.queue_draw();
}

// ---- geometry -------------------------------------------------------------

int Fragmap::columns_for_width(int width)
{
    return std::max((width - 1) / kPitch, 1);
}

int Fragmap::rows_for_height(int height)
{
    return (height - 1) / kPitch + 1;
}

int Fragmap::rows_for_clusters(unsigned long long cluster_count, int columns)
{
    return int((cluster_count - 1) / (unsigned long long)columns + 1);
}

int Fragmap::first_row_at(unsigned long long top_block, unsigned long long cluster_size, int columns)
{
    return int((top_block / cluster_size) / (unsigned long long)columns);
}

int Fragmap::scrollbar_width()
{
    // A scrollbar that has never been shown has no real allocation yet; its
    // natural width is what the next allocation will give it.
    int width = scrollbar.get_allocated_width();
    if (width <= 1) {
        int minimum = 0;
        scrollbar.get_preferred_width(minimum, width);
    }
    return width;
}

Fragmap::Geometry Fragmap::geometry()
{
    if (!clusters)
        return {1, 1, 0, std::string()};
    // A scan thread sets these as it starts and ends.
    const Clusters::Geometry grid = clusters->geometry();
    return {grid.cluster_count, grid.cluster_size, grid.block_size, clusters->scan_read_as()};
}

void Fragmap::recalculate_sizes(int width, int height)
{
    const Geometry now = geometry();
    const unsigned long long cluster_count = now.cluster_count;
    const unsigned long long cluster_size = now.cluster_size;

    grid_columns = columns_for_width(width);
    grid_rows = rows_for_height(height);
    total_rows = rows_for_clusters(cluster_count, grid_columns);
    if (grid_rows < total_rows) {
        scrollbar.show();
        grid_columns = columns_for_width(width - scrollbar_width());
        total_rows = rows_for_clusters(cluster_count, grid_columns);
    } else {
        scrollbar.hide();
    }

    // Each of these may clamp the value; the value-changed handler then
    // re-anchors top_block at once.
    scrollbar.set_range(0, total_rows);
    scrollbar.set_increments(1, grid_rows);
    scrollbar.set_value(first_row_at(top_block, cluster_size, grid_columns));
    scrollbar.get_adjustment()->set_page_size(grid_rows);
}

void Fragmap::recalculate_sizes()
{
    recalculate_sizes(get_allocated_width(), get_allocated_height());
}

void Fragmap::on_size_allocate(Gdk::Rectangle& allocation)
{
    Gtk::Box::on_size_allocate(allocation);
    const bool had_scrollbar = scrollbar.get_visible();
    recalculate_sizes(allocation.get_width(), allocation.get_height());
    if (keep_fitted)
        fit();
    // A scroll bar shown or hidden here would otherwise keep its old share
    // of the width until some later allocation.
    if (scrollbar.get_visible() != had_scrollbar)
        Gtk::Box::on_size_allocate(allocation);
}

// ---- scrolling and zoom ---------------------------------------------------

void Fragmap::on_scrollbar_value_changed()
{
    const unsigned long long cluster_size = geometry().cluster_size;
    const unsigned long long row = (unsigned long long)std::llround(scrollbar.get_value());
    top_block = row * (unsigned long long)grid_columns * cluster_size;
    drawarea.queue_draw();
}

unsigned long long Fragmap::zoomed_cluster_size(unsigned long long size, GdkScrollDirection direction)
{
    if (direction == GDK_SCROLL_UP)
        return std::max(kZoomDen * size / kZoomNum, 1ULL);
    if (direction == GDK_SCROLL_DOWN) {
        const unsigned long long larger = (kZoomNum * size - 1) / kZoomDen;
        return larger == size ? size + 1 : larger;
    }
    return size;
}

void Fragmap::zoom(GdkScrollDirection direction)
{
    keep_fitted = false;
    {
        Clusters::ClustersLock hold(*clusters);
        const unsigned long long size = clusters->get_actual_cluster_size();
        clusters->set_desired_cluster_size(zoomed_cluster_size(size, direction));
    }
    update_statusbar();
    recalculate_sizes();
    drawarea.queue_draw();
}

void Fragmap::scroll_by_rows(GdkScrollDirection direction)
{
    Glib::RefPtr<Gtk::Adjustment> adjustment = scrollbar.get_adjustment();
    double value = adjustment->get_value();
    if (direction == GDK_SCROLL_UP)
        value -= adjustment->get_step_increment();
    else if (direction == GDK_SCROLL_DOWN)
        value += adjustment->get_step_increment();
    const double last = adjustment->get_upper() - adjustment->get_page_size();
    if (value > last)
        value = last;
    adjustment->set_value(value);
}

bool Fragmap::on_drawarea_scroll_event(GdkEventScroll* event)
{
    if (event->state & GDK_CONTROL_MASK) {
        if (clusters)
            zoom(event->direction);
    } else {
        scroll_by_rows(event->direction);
    }
    return true;
}

// ---- status bar -----------------------------------------------------------

std::string Fragmap::status_text(unsigned long long cluster, unsigned long long cluster_size,
                                 long long block_size)
{
    // The cluster numbers are plain digits whatever the locale; only the
    // byte size follows it.
    return Glib::ustring::compose(_("Cluster %1, %2 block(s) in cluster (%3)"), std::to_string(cluster),
                                  std::to_string(cluster_size),
                                  util::format_filesize(cluster_size * (unsigned long long)block_size));
}

std::string Fragmap::reading_note(const std::string& read_as)
{
    if (read_as.empty())
        return std::string();
    return Glib::ustring::compose(_("; records read %1"), read_as);
}

void Fragmap::update_statusbar()
{
    if (!statusbar || !clusters)
        return;
    const Geometry now = geometry();
    const std::string text =
        status_text(highlighted_cluster, now.cluster_size, (long long)now.block_size) + reading_note(now.read_as);
    statusbar->remove_all_messages(statusbar_context);
    statusbar->push(text, statusbar_context);
}

// ---- file selection and pointer highlight ---------------------------------

void Fragmap::file_begin()
{
    display_mode = MODE_HIGHLIGHT_FILES;
    selected_files.clear();
    drawarea.queue_draw();
}

void Fragmap::file_add(int file_index)
{
    selected_files.push_back(file_index);
}

void Fragmap::show_files(const std::vector<int>& file_indices)
{
    file_begin();
    for (int file_index : file_indices)
        file_add(file_index);
}

unsigned long long Fragmap::cluster_at(double x, double y, int first_row, int columns,
                                       unsigned long long cluster_count)
{
    const long long column = (long long)x / kPitch;
    const long long row = (long long)y / kPitch;
    // Negative positions wrap to huge unsigned values and so also land on
    // the last cluster, like every other position off the device.
    const unsigned long long index = (unsigned long long)(columns * (first_row + row) + column);
    return index < cluster_count ? index : cluster_count - 1;
}

bool Fragmap::highlight_cluster_at(double x, double y, bool list_again)
{
    if (!clusters)
        return false;
    const Clusters::Geometry grid = clusters->geometry();
    const int first_row = first_row_at(top_block, grid.cluster_size, grid_columns);
    const unsigned long long index = cluster_at(x, y, first_row, grid_columns, grid.cluster_count);
    return highlight_cluster(index, list_again);
}

bool Fragmap::highlight_cluster(unsigned long long index, bool list_again)
{
    if (!clusters)
        return false;
    const bool changed = !(display_mode == MODE_HIGHLIGHT_CLUSTER && highlighted_cluster == index);
    if (changed || list_again) {
        // The mode is set before the list hears of the press: its clearing
        // of a selection reaches back here through file_begin.
        display_mode = MODE_HIGHLIGHT_CLUSTER;
        highlighted_cluster = index;
        cluster_pressed.emit(index, clusters->records_in_cluster(index));
    }
    update_statusbar();
    return changed;
}

bool Fragmap::on_button_press_event(GdkEventButton* event)
{
    if (event->button != 1)
        return true;
    drawarea.grab_focus();
    if (highlight_cluster_at(event->x, event->y, true))
        queue_draw();
    cursor_block = highlighted_cluster * geometry().cluster_size;
    return true;
}

bool Fragmap::on_motion_notify_event(GdkEventMotion* event)
{
    if ((event->state & GDK_BUTTON1_MASK) && highlight_cluster_at(event->x, event->y))
        queue_draw();
    return true;
}

// ---- drawing --------------------------------------------------------------

void Fragmap::fill_visible(int first_cluster, int count)
{
    Clusters::ClustersLock hold(*clusters);
    clusters->__fill_clusters((unsigned long long)(long long)first_cluster,
                              (unsigned long long)(long long)count);
    // Kept at least one coarse cell wide on each side, so the next fill of
    // the same screen, rounded out to whole cells, finds them all filled.
    const unsigned long long cells = (unsigned long long)(long long)count;
    const unsigned long long cell_clusters = clusters->coarse_chunk / clusters->get_actual_cluster_size() + 1;
    const unsigned long long margin = std::max(kKeptScreens * cells, cell_clusters);
    const unsigned long long first = (unsigned long long)(long long)first_cluster;
    const unsigned long long kept_first = first > margin ? first - margin : 0;
    clusters->release_clusters_outside(kept_first, first - kept_first + cells + margin);
}

void Fragmap::classify_visible(int first_cluster)
{
    // The visible clusters are one run of consecutive keys, so one ordered
    // walk of the cache finds them all; a missing record is created with the
    // defaults, which read as free.
    const long long cells = (long long)grid_rows * grid_columns;
    const unsigned long long cluster_count = clusters->cluster_count;
    long long on_device = 0;
    if ((unsigned long long)first_cluster < cluster_count)
        on_device = (long long)std::min<unsigned long long>(cluster_count - first_cluster, cells);

    cell_pass.resize(on_device);
    std::map<int32_t, Clusters::cluster_info>& cache = clusters->cluster_cache;
    auto it = cache.lower_bound(first_cluster);
    for (long long cell = 0; cell < on_device; ++cell) {
        const int32_t key = int32_t(first_cluster + cell);
        if (it == cache.end() || it->first != key)
            it = cache.emplace_hint(it, key, Clusters::cluster_info());
        cell_pass[cell] = pass_of(it->second, space_layer, *clusters, (unsigned long long)key);
        ++it;
    }
}

void Fragmap::paint_passes(const Cairo::RefPtr<Cairo::Context>& context, bool dimmed)
{
    for (unsigned char pass = kPassFree; pass <= kPassUnlisted; ++pass) {
        cairo_set_source_rgbv(context, shade(kPassColor[pass], dimmed));
        size_t cell = 0;
        for (int row = 0; cell < cell_pass.size(); ++row)
            for (int column = 0; column < grid_columns && cell < cell_pass.size(); ++column, ++cell)
                if (cell_pass[cell] == pass)
                    add_box(context, column, row);
        context->fill();
    }
}

void Fragmap::paint_highlighted_cluster(const Cairo::RefPtr<Cairo::Context>& context, int first_row)
{
    const unsigned long long h = highlighted_cluster;
    const long long row = (long long)(h / (unsigned long long)grid_columns);
    const long long column = (long long)h - row * grid_columns;
    const Pass pass = pass_of(clusters->cluster_cache[int32_t(h)], space_layer, *clusters, h);
    const double* color = pass == kPassFree ? kFreeSelected : kPassColor[pass];
    cairo_set_source_rgbv(context, color);
    add_box(context, column, row - first_row);
    context->fill();
}

void Fragmap::paint_selected_files(const Cairo::RefPtr<Cairo::Context>& context, int first_row)
{
    const Clusters::FilesLock files(*clusters); // a scan may be appending
    const unsigned long long cs = clusters->get_actual_cluster_size();
    const unsigned long long columns = (unsigned long long)grid_columns;
    // Only clusters of the visible rows can add a box, so each extent is cut
    // to them before its clusters are walked: a huge file at a small cluster
    // size costs no more than a screenful.
    const unsigned long long first_visible = (unsigned long long)first_row * columns;
    const unsigned long long last_visible = first_visible + (unsigned long long)grid_rows * columns - 1;

    for (int file_index : selected_files) {
        // An index that no longer names a file (the list outlived a scan)
        // draws nothing rather than reading past the array.
        if (file_index < 0 || (size_t)file_index >= files.size())
            continue;
        const Clusters::f_info& file = files[file_index];
        cairo_set_source_rgbv(context, file.fragmented ? kFrag : kNFrag);
        for (const Clusters::tuple& extent : file.extents) {
            if (extent.length == 0 || !extent.placed())
                continue; // inline or not yet placed data has no place to mark
            const unsigned long long first = std::max(extent.start / cs, first_visible);
            const unsigned long long last = std::min((extent.start + extent.length - 1) / cs, last_visible);
            for (unsigned long long k = first; k <= last; ++k) {
                const unsigned long long row = k / columns;
                add_box(context, (long long)(k - row * columns), (long long)row - first_row);
            }
        }
        context->fill();
    }
}

bool Fragmap::on_drawarea_draw(const Cairo::RefPtr<Cairo::Context>& context)
{
    paint(context);
    return true;
}

void Fragmap::paint(const Cairo::RefPtr<Cairo::Context>& context)
{
    const bool dimmed = display_mode != MODE_NORMAL;
    cairo_set_source_rgbv(context, shade(kBack, dimmed));
    context->rectangle(0, 0, drawarea.get_allocated_width(), drawarea.get_allocated_height());
    context->fill();
    if (!clusters)
        return;

    const int first_row = first_row_at(top_block, geometry().cluster_size, grid_columns);
    const int first_cluster = first_row * grid_columns;
    fill_visible(first_cluster, grid_columns * grid_rows);
    const bool with_cursor = cursor_shown && drawarea.is_focus();
    const unsigned long long cursor = with_cursor ? cursor_cluster() : 0;

    Clusters::ClustersLock hold(*clusters);
    classify_visible(first_cluster);
    paint_passes(context, dimmed);
    // A zoom out can leave the highlight past the end of the device.
    if (highlighted_cluster >= clusters->cluster_count)
        highlighted_cluster = clusters->cluster_count - 1;
    if (display_mode == MODE_HIGHLIGHT_CLUSTER)
        paint_highlighted_cluster(context, first_row);
    else if (display_mode == MODE_HIGHLIGHT_FILES)
        paint_selected_files(context, first_row);
    if (with_cursor)
        paint_cursor(context, first_row, cursor);
}

void Fragmap::paint_cursor(const Cairo::RefPtr<Cairo::Context>& context, int first_row, unsigned long long cursor)
{
    const long long row = (long long)(cursor / (unsigned long long)grid_columns) - first_row;
    const long long column = (long long)(cursor % (unsigned long long)grid_columns);
    cairo_set_source_rgbv(context, mapcolor::kCursor);
    context->set_line_width(1);
    // On the gaps around the box, so the box keeps its colour.
    context->rectangle(kPitch * column - 0.5, kPitch * row - 0.5, kPitch, kPitch);
    context->stroke();
}
