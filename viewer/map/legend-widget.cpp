// SPDX-License-Identifier: GPL-2.0-or-later
#include "map/legend-widget.h"

#include "i18n.h"
#include "map/map-look.h"

#include <algorithm>

namespace {

// Draws the colour key of the map: one box and label for each kind of cluster, wrapped into as
// many rows as the width demands. LegendLayout creates the translated labels once, arrange()
// places the boxes for a given width, and label_area() and paint() work from that last placement.
// MapLegend is the widget around it, answering GTK's size requests through arrange() and calling
// it again before drawing. Labels, boxes and colours are matched by index alone, so a change in
// the set of kinds needs a new layout.
constexpr int kMargin = 4;       // around the strip and between box and label
constexpr int kEntryGap = 14;    // between one label and the next box
constexpr int kRowGap = 2;       // between wrapped rows
// Light text on the map's own background.
constexpr double kTextColor[3] = {0.93, 0.93, 0.93};

int label_width(const Glib::RefPtr<Pango::Layout>& label)
{
    int w = 0, h = 0;
    label->get_pixel_size(w, h);
    return w;
}

} // namespace

LegendLayout::LegendLayout(const Glib::RefPtr<Pango::Context>& pango, bool space_kinds)
    : space_kinds_(space_kinds), row_height_(mapcolor::kBoxSize)
{
    // One height serves every row, the tallest of the box and all labels, so the offsets that
    // centre a box in its row are never negative.
    for (const MapLegend::Entry& entry : MapLegend::entries(space_kinds)) {
        labels_.push_back(Pango::Layout::create(pango));
        labels_.back()->set_text(_(entry.label));
        int w = 0, h = 0;
        labels_.back()->get_pixel_size(w, h);
        row_height_ = std::max(row_height_, h);
    }
    arrange(natural_width());
}

int LegendLayout::entry_width(size_t i) const
{
    return mapcolor::kBoxSize + kMargin + label_width(labels_[i]);
}

// The narrowest width at which no entry crosses the right margin, with every entry on a row of its
// own.
int LegendLayout::minimum_width() const
{
    int widest = 0;
    for (size_t i = 0; i < labels_.size(); ++i)
        widest = std::max(widest, entry_width(i));
    return 2 * kMargin + 1 + widest;
}

int LegendLayout::natural_width() const
{
    // The extra 1 matches the left edge in arrange(). The last entry then ends exactly on the
    // right margin, which is not past it, so at this width everything stays in one row.
    int width = 2 * kMargin + 1;
    for (size_t i = 0; i < labels_.size(); ++i)
        width += entry_width(i) + (i ? kEntryGap : 0);
    return width;
}

// With entries 60, 50 and 40 wide and a width of 150, the right limit is 146. The first starts at
// 5, the second at 79 and ends at 129; the third would run from 143 to 183, so it moves to the
// next row at 5.
int LegendLayout::arrange(int width)
{
    swatches_.clear();
    const int left = kMargin + 1;
    int x = left, row = 0;
    for (size_t i = 0; i < labels_.size(); ++i) {
        // A new row when this entry would cross the right margin, unless it
        // is the row's first: then it is as narrow as it can be.
        if (x > left && x + entry_width(i) > width - kMargin) {
            x = left;
            ++row;
        }
        const int top = kMargin + row * (row_height_ + kRowGap);
        swatches_.emplace_back(x, top + (row_height_ - mapcolor::kBoxSize) / 2, mapcolor::kBoxSize,
                               mapcolor::kBoxSize);
        x += entry_width(i) + kEntryGap;
    }
    // Here row is the index of the last row, so there are row + 1 rows with row gaps between them.
    height_ = 2 * kMargin + (row + 1) * row_height_ + row * kRowGap;
    return height_;
}

Gdk::Rectangle LegendLayout::swatch(size_t i) const
{
    return i < swatches_.size() ? swatches_[i] : Gdk::Rectangle(0, 0, 0, 0);
}

Gdk::Rectangle LegendLayout::label_area(size_t i) const
{
    if (i >= swatches_.size())
        return Gdk::Rectangle(0, 0, 0, 0);
    int w = 0, h = 0;
    labels_[i]->get_pixel_size(w, h);
    const Gdk::Rectangle& box = swatches_[i];
    // Takes back the centring offset that arrange() added to the box. Both must use the same
    // expression, rounding included, or labels drift from their boxes.
    const int row_top = box.get_y() - (row_height_ - mapcolor::kBoxSize) / 2;
    return Gdk::Rectangle(box.get_x() + mapcolor::kBoxSize + kMargin, row_top + (row_height_ - h) / 2, w, h);
}

void LegendLayout::paint(const Cairo::RefPtr<Cairo::Context>& context) const
{
    for (size_t i = 0; i < swatches_.size(); ++i) {
        // Looks up the set the labels were built from, so index i names the same kind in both.
        const double* rgb = MapLegend::entries(space_kinds_)[i].rgb;
        const Gdk::Rectangle& box = swatches_[i];
        context->set_source_rgb(rgb[0], rgb[1], rgb[2]);
        context->rectangle(box.get_x(), box.get_y(), box.get_width(), box.get_height());
        context->fill();
        const Gdk::Rectangle text = label_area(i);
        paint_text(context, labels_[i], text.get_x(), text.get_y());
    }
}

void LegendLayout::paint_text(const Cairo::RefPtr<Cairo::Context>& context, const Glib::RefPtr<Pango::Layout>& text,
                              int x, int y)
{
    // Set for each label, since paint() leaves the box's colour as the source.
    context->set_source_rgb(kTextColor[0], kTextColor[1], kTextColor[2]);
    context->move_to(x, y);
    text->show_in_cairo_context(context);
}

MapLegend::MapLegend() : layout(get_pango_context(), true)
{
    // Not a second "drawing area" for assistive tools: it is a picture with a
    // name that says what it shows.
    get_accessible()->set_role(Atk::ROLE_IMAGE);
    get_accessible()->set_name(_("Map legend"));
    describe();
}

MapLegend::~MapLegend() = default;

void MapLegend::describe()
{
    Glib::ustring description;
    for (const Entry& entry : entries(space_kinds))
        description += Glib::ustring(description.empty() ? "" : "; ") + _(entry.label);
    get_accessible()->set_description(description);
}

void MapLegend::show_space_kinds(bool shown)
{
    if (shown == space_kinds)
        return;
    // Set before describe(), which reads it to choose the entries it names.
    space_kinds = shown;
    layout = LegendLayout(get_pango_context(), shown);
    describe();
    // Fewer or more entries change the widths and height requested, so a redraw alone would not
    // do.
    queue_resize();
}

const std::vector<MapLegend::Entry>& MapLegend::entries(bool space_kinds)
{
    // Labels are only marked for translation here; the layout and describe() translate them on
    // use.
    static const std::vector<Entry> kAll = {
        {mapcolor::kFree, N_("Free")},
        {mapcolor::kNFrag, N_("Unfragmented data")},
        {mapcolor::kFrag, N_("Fragmented data")},
        {mapcolor::kMetadata, N_("Metadata")},
        {mapcolor::kUnlisted, N_("Used, not scanned")},
    };
    // Takes the first three entries, so the kinds of file data and free space must stay at the
    // front of kAll.
    static const std::vector<Entry> kFileKinds(kAll.begin(), kAll.begin() + 3);
    return space_kinds ? kAll : kFileKinds;
}

Glib::RefPtr<Gdk::Pixbuf> MapLegend::picture(int size)
{
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, size, size);
    auto context = Cairo::Context::create(surface);
    context->set_source_rgb(mapcolor::kBack[0], mapcolor::kBack[1], mapcolor::kBack[2]);
    context->paint();
    // Only whole cells are drawn; leftover pixels at the right and bottom keep the background, and
    // a size below one pitch gives background alone.
    const int boxes = size / mapcolor::kPitch;
    for (int row = 0; row < boxes; ++row)
        for (int column = 0; column < boxes; ++column) {
            // A diagonal band of data, fragmented at its ends, on free space.
            const int band = column - row;
            // Row 0, column 4 is off the band and free; row 2, column 3 is on it with sum 5, so
            // fragmented; row 1, column 1 has sum 2, so unfragmented.
            const double* rgb = band < -1 || band > 1 ? mapcolor::kFree
                                : (row + column) % 5 == 0 ? mapcolor::kFrag
                                                          : mapcolor::kNFrag;
            context->set_source_rgb(rgb[0], rgb[1], rgb[2]);
            context->rectangle(column * mapcolor::kPitch + 1, row * mapcolor::kPitch + 1, mapcolor::kBoxSize,
                               mapcolor::kBoxSize);
            context->fill();
        }
    return Gdk::Pixbuf::create(surface, 0, 0, size, size);
}

Gtk::SizeRequestMode MapLegend::get_request_mode_vfunc() const
{
    return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void MapLegend::get_preferred_width_vfunc(int& minimum, int& natural) const
{
    minimum = layout.minimum_width();
    natural = layout.natural_width();
}

void MapLegend::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const
{
    // The row count follows from the width, so there is no spare height to ask for and both values
    // agree.
    minimum = natural = layout.arrange(width);
}

void MapLegend::get_preferred_height_vfunc(int& minimum, int& natural) const
{
    // Without a width to go by, this assumes the narrowest one, where the rows are most numerous.
    get_preferred_height_for_width_vfunc(layout.minimum_width(), minimum, natural);
}

bool MapLegend::on_draw(const Cairo::RefPtr<Cairo::Context>& context)
{
    // The last size request may have arranged the boxes for another width than the one allocated,
    // so they are placed again before painting.
    layout.arrange(get_allocated_width());
    const double* back = mapcolor::kBack;
    context->set_source_rgb(back[0], back[1], back[2]);
    context->paint();
    layout.paint(context);
    return true;
}
