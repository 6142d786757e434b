// SPDX-License-Identifier: GPL-2.0-or-later
// What the map tests share: engine records, colours as the screen stores
// them, and waiting for the toolkit to finish its work.
#pragma once

#include "view/clusters.h"

#include <gtkmm.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace maptest {

// The map's colours, regular then dimmed triple, as the user is meant to see
// them; kept here on their own so that a wrong constant in the widget shows.
struct Colors {
    static constexpr double back[6] = {0.25, 0.25, 0.25, 0.775, 0.775, 0.775};
    static constexpr double free_[6] = {1, 1, 1, 1, 1, 1};
    static constexpr double frag[6] = {0.8, 0, 0, 0.94, 0.7, 0.7};
    static constexpr double nfrag[6] = {0, 0, 0.8, 0.7, 0.7, 0.94};
    static constexpr double free_selected[6] = {1, 1, 0, 1, 1, 0.7};
    // Beneath the files, from the file system's own map.
    static constexpr double metadata[6] = {0.55, 0.25, 0.65, 0.865, 0.775, 0.895};
    static constexpr double unlisted[6] = {0.6, 0.45, 0.2, 0.88, 0.835, 0.76};
};

// 0xRRGGBB of an opaque colour after Cairo has put it into 8-bit channels.
inline uint32_t pixel_of(const double* rgb)
{
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, 1, 1);
    auto context = Cairo::Context::create(surface);
    context->set_source_rgb(rgb[0], rgb[1], rgb[2]);
    context->paint();
    surface->flush();
    return *reinterpret_cast<const uint32_t*>(surface->get_data()) & 0xffffff;
}

inline std::string hex(uint32_t rgb)
{
    char text[8];
    snprintf(text, sizeof text, "%06x", rgb);
    return text;
}

inline Clusters::f_info file_record(std::vector<Clusters::tuple> extents, bool fragmented,
                                    const std::string& name)
{
    Clusters::f_info record;
    record.extents = std::move(extents);
    record.name = name;
    record.severity = fragmented ? 3.0 : 1.0;
    record.fragmented = fragmented ? 1 : 0;
    record.is_dir = 0;
    record.size = 4096;
    return record;
}

// Runs the main loop until `done` holds or `limit_ms` (five seconds) pass;
// the result is `done()` at the end.
inline bool run_until(const std::function<bool()>& done, int limit_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets queued resizes, allocations and redraws run to the end.
inline void settle()
{
    for (int quiet = 0; quiet < 5;) {
        if (Gtk::Main::events_pending()) {
            Gtk::Main::iteration(false);
            quiet = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++quiet;
        }
    }
}

inline std::string statusbar_text(Gtk::Statusbar& bar)
{
    auto* area = dynamic_cast<Gtk::Container*>(bar.get_message_area());
    if (!area)
        return "";
    for (Gtk::Widget* child : area->get_children())
        if (auto* label = dynamic_cast<Gtk::Label*>(child))
            return label->get_text();
    return "";
}

// 0xRRGGBB of every pixel of `pixbuf`, row by row.
inline std::vector<uint32_t> pixbuf_pixels(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf)
{
    const int width = pixbuf->get_width();
    const int height = pixbuf->get_height();
    std::vector<uint32_t> pixels(size_t(width) * height);
    const guint8* data = pixbuf->get_pixels();
    for (int y = 0; y < height; ++y) {
        const guint8* p = data + y * pixbuf->get_rowstride();
        for (int x = 0; x < width; ++x, p += pixbuf->get_n_channels())
            pixels[size_t(y) * width + x] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return pixels;
}

// The text of the first label below `widget`, depth first.
inline std::string first_label_text(Gtk::Widget& widget)
{
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
        return label->get_text();
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children()) {
            const std::string text = first_label_text(*child);
            if (!text.empty())
                return text;
        }
    return "";
}

} // namespace maptest
