/*
 * Paints a strip of colour samples with their meanings, and a small picture in the same colours.
 * One fixed table of entries feeds everything: the constructor turns each entry into a text
 * layout, and drawing pairs layout i with entry i again, so both must keep the same order. Every
 * frame first works out where the boxes go from the widget's height and the text widths, then
 * paints from those positions. The same positions answer questions about where a box lies, so they
 * are known only after a frame has been drawn.
 */
#include "legend-widget.h"

#include "i18n.h"
#include "map-look.h"

#include <algorithm>

namespace {

constexpr int kMargin = 4;       // around the strip and between box and label
constexpr int kEntryGap = 14;    // between one label and the next box
// Light text on the map's own background.
constexpr double kTextColor[3] = {0.93, 0.93, 0.93};

} // namespace

MapLegend::MapLegend() : swatch_y(0)
{
    // Layouts are made once, in table order, so the translation in force at construction is the
    // one shown.
    for (const Entry& entry : entries())
        labels.push_back(create_pango_layout(_(entry.label)));
    int height = 0;
    for (const auto& label : labels) {
        int w = 0, h = 0;
        label->get_pixel_size(w, h);
        height = std::max(height, h);
    }
    // Only the height is requested, for the taller of text and box plus a margin above and below;
    // -1 leaves the width open, so the strip does not force the window wider.
    set_size_request(-1, std::max(height, mapcolor::kBoxSize) + 2 * kMargin);
    // Not a second "drawing area" for assistive tools: it is a picture with a
    // name that says what it shows.
    get_accessible()->set_role(Atk::ROLE_IMAGE);
    // The description joins the translated labels as "Free; Unfragmented data; ..." because the
    // painted text is not readable by assistive tools.
    Glib::ustring description;
    for (const Entry& entry : entries())
        description += Glib::ustring(description.empty() ? "" : "; ") + _(entry.label);
    get_accessible()->set_name(_("Map legend"));
    get_accessible()->set_description(description);
}

MapLegend::~MapLegend() = default;

const std::vector<MapLegend::Entry>& MapLegend::entries()
{
    // N_ only marks a label for translation; the lookup happens where the label is used, since
    // this table is built just once.
    static const std::vector<Entry> kEntries = {
        {mapcolor::kFree, N_("Free"), false},
        {mapcolor::kNFrag, N_("Unfragmented data"), false},
        {mapcolor::kFrag, N_("Fragmented data"), false},
        {mapcolor::kFreeSelected, N_("Pressed free cluster"), false},
        {mapcolor::kCursor, N_("Keyboard cursor"), true},
        {mapcolor::kMetadata, N_("Metadata"), false},
        {mapcolor::kUnlisted, N_("Used, not scanned"), false},
    };
    return kEntries;
}

Glib::RefPtr<Gdk::Pixbuf> MapLegend::picture(int size)
{
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, size, size);
    auto context = Cairo::Context::create(surface);
    context->set_source_rgb(mapcolor::kBack[0], mapcolor::kBack[1], mapcolor::kBack[2]);
    context->paint();
    // Rounded down, so a remainder at the right and bottom keeps the background colour.
    const int boxes = size / mapcolor::kPitch;
    for (int row = 0; row < boxes; ++row)
        for (int column = 0; column < boxes; ++column) {
            // A diagonal band of data, fragmented at its ends, on free space.
            const int band = column - row;
            // Row 0, column 2 has band 2 and is free; row 2, column 3 has band 1 and sum 5, so it
            // is fragmented; row 1, column 1 has band 0 and sum 2, so it is unfragmented.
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

Gdk::Rectangle MapLegend::swatch(size_t i) const
{
    // Before the first frame there are no positions, so every index gives an empty rectangle, as
    // does an index past the last entry.
    if (i >= swatch_x.size())
        return Gdk::Rectangle(0, 0, 0, 0);
    return Gdk::Rectangle(swatch_x[i], swatch_y, mapcolor::kBoxSize, mapcolor::kBoxSize);
}

void MapLegend::lay_out()
{
    swatch_x.clear();
    swatch_y = (get_allocated_height() - mapcolor::kBoxSize) / 2;
    int x = kMargin + 1;
    for (const auto& label : labels) {
        swatch_x.push_back(x);
        int w = 0, h = 0;
        label->get_pixel_size(w, h);
        // A label 30 pixels wide puts the next box kBoxSize + 4 + 30 + 14 pixels further right.
        x += mapcolor::kBoxSize + kMargin + w + kEntryGap;
    }
}

bool MapLegend::on_draw(const Cairo::RefPtr<Cairo::Context>& context)
{
    // Must come first: it gives swatch_x one position per label, which the loop below indexes
    // without a check.
    lay_out();
    const double* back = mapcolor::kBack;
    context->set_source_rgb(back[0], back[1], back[2]);
    context->paint();
    const int height = get_allocated_height();
    for (size_t i = 0; i < labels.size(); ++i) {
        const Entry& entry = entries()[i];
        context->set_source_rgb(entry.rgb[0], entry.rgb[1], entry.rgb[2]);
        if (entry.outline) {
            context->set_line_width(1);
            // The half pixel puts a line of width 1 on whole pixels: for a box at 5 the left edge
            // runs at 4.5 and fills pixel 4 alone, instead of blurring over two.
            context->rectangle(swatch_x[i] - 0.5, swatch_y - 0.5, mapcolor::kPitch, mapcolor::kPitch);
            context->stroke();
        } else {
            context->rectangle(swatch_x[i], swatch_y, mapcolor::kBoxSize, mapcolor::kBoxSize);
            context->fill();
        }
        int w = 0, h = 0;
        labels[i]->get_pixel_size(w, h);
        context->set_source_rgb(kTextColor[0], kTextColor[1], kTextColor[2]);
        // Each label is centred by its own height, so labels of different heights share a middle
        // line with the boxes.
        context->move_to(swatch_x[i] + mapcolor::kBoxSize + kMargin, (height - h) / 2);
        labels[i]->show_in_cairo_context(context);
    }
    return true;
}
