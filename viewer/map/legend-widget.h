// SPDX-License-Identifier: GPL-2.0-or-later
// The legend under the map: one box per colour the map paints for what lies
// on the device, in the very colours the map uses, each with what it means.
// The pressed box and the keyboard cursor are states of the view, not data,
// and stay out of it.
#pragma once

#include <gtkmm.h>

#include <vector>

// The legend's entries laid out in rows no wider than a given width, for the
// widget and for an exported picture alike.
class LegendLayout {
public:
    // With `space_kinds`, the kinds that only the file system's own map
    // of its space shows (metadata, space in use that was not scanned).
    LegendLayout(const Glib::RefPtr<Pango::Context>& pango, bool space_kinds);

    // The narrowest width that shows every entry whole, one per row, and
    // the width of all entries in one row.
    int minimum_width() const;
    int natural_width() const;
    // Places the entries in rows of at most `width` pixels (one per row at
    // the least); the height they take.
    int arrange(int width);
    int height() const { return height_; }
    // On the map's background, from (0, 0), as last arranged.
    void paint(const Cairo::RefPtr<Cairo::Context>& context) const;
    // Text in the legend's colour with its top left at (x, y).
    static void paint_text(const Cairo::RefPtr<Cairo::Context>& context, const Glib::RefPtr<Pango::Layout>& text,
                           int x, int y);
    // Where entry `i`'s box lies, as last arranged.
    Gdk::Rectangle swatch(size_t i) const;
    // Where entry `i`'s text lies, as last arranged.
    Gdk::Rectangle label_area(size_t i) const;

private:
    int entry_width(size_t i) const;

    bool space_kinds_;
    std::vector<Glib::RefPtr<Pango::Layout>> labels_;
    int row_height_;
    std::vector<Gdk::Rectangle> swatches_;
    int height_ = 0;
};

class MapLegend : public Gtk::DrawingArea {
public:
    struct Entry {
        const double* rgb; // a regular triple of the map's colours
        const char* label; // untranslated; shown through gettext
    };

    MapLegend();
    ~MapLegend() override;

    // Every entry, or without the kinds only a map of the file system's
    // own space shows; those come last.
    static const std::vector<Entry>& entries(bool space_kinds = true);
    // Whether the map draws the file system's own map beneath the files,
    // and so whether their kinds are shown.
    void show_space_kinds(bool shown);
    bool space_kinds_shown() const { return space_kinds; }
    // A small square of map boxes in the legend's colours, for a logo.
    static Glib::RefPtr<Gdk::Pixbuf> picture(int size);
    // Where entry `i`'s box lies in the widget, as drawn by the last frame.
    Gdk::Rectangle swatch(size_t i) const { return layout.swatch(i); }
    Gdk::Rectangle label_area(size_t i) const { return layout.label_area(i); }

protected:
    // As tall as its rows need at the width it is given: it wraps instead
    // of cutting entries off in a narrow window.
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& context) override;

private:
    void describe();

    bool space_kinds = true;
    // Arranging only moves entries about; the sizes asked for depend on it.
    mutable LegendLayout layout;
};
