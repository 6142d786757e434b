// The legend under the map: one box per colour the map paints, in the very
// colours the map uses, each with what it means.
#pragma once

#include <gtkmm.h>

#include <vector>

class MapLegend : public Gtk::DrawingArea {
public:
    struct Entry {
        const double* rgb; // a regular triple of the map's colours
        const char* label; // untranslated; shown through gettext
        bool outline;      // drawn as the cursor's outline instead of a filled box
    };

    MapLegend();
    ~MapLegend() override;

    static const std::vector<Entry>& entries();
    // A small square of map boxes in the legend's colours, for a logo.
    static Glib::RefPtr<Gdk::Pixbuf> picture(int size);
    // Where entry `i`'s box lies in the widget, as drawn by the last frame.
    Gdk::Rectangle swatch(size_t i) const;

protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& context) override;

private:
    void lay_out();

    std::vector<Glib::RefPtr<Pango::Layout>> labels;
    std::vector<int> swatch_x; // left edge of each box
    int swatch_y;
};
