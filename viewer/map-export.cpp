/*
 * Draws the map into a Cairo surface and turns the file list's rows into CSV text. The picture
 * format is a separate choice: picture_format_for() derives it from the path, and export_map()
 * obeys what it is given without looking at the name. For the list, export_list() owns the file
 * and its error check, while write_list_csv() fills any stream and quotes names and directories
 * through csv_field().
 */
#include "map-export.h"

#include "filelist-widget.h"
#include "fragmap-widget.h"

#include <cairomm/cairomm.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

bool ends_with_svg(const std::string& path)
{
    if (path.size() < 4)
        return false;
    // The lowered tail is a new string from GLib, so it is copied for the comparison and then
    // freed; "MAP.SVG" gives ".svg" and matches.
    gchar* tail = g_ascii_strdown(path.c_str() + path.size() - 4, -1);
    const bool svg = std::string(tail) == ".svg";
    g_free(tail);
    return svg;
}

} // namespace

PictureFormat picture_format_for(const std::string& path)
{
    return ends_with_svg(path) ? PictureFormat::Svg : PictureFormat::Png;
}

bool export_map(Fragmap& map, const std::string& path, PictureFormat format)
{
    // A surface needs at least one pixel each way, even when the drawing area has no size yet.
    const int width = std::max(map.drawarea.get_allocated_width(), 1);
    const int height = std::max(map.drawarea.get_allocated_height(), 1);
    try {
        if (format == PictureFormat::Svg) {
            auto surface = Cairo::SvgSurface::create(path, width, height);
            map.paint(Cairo::Context::create(surface));
            // Finishing here writes out the rest of the document inside the try block, where an
            // error can still become a false return.
            surface->finish();
        } else {
            auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
            map.paint(Cairo::Context::create(surface));
            surface->write_to_png(path);
        }
    } catch (const std::exception& error) {
        std::cerr << "shardlens: cannot write the map to " << path << ": " << error.what() << std::endl;
        return false;
    }
    return true;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    // Quotes within the text are doubled and the whole is wrapped, so a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void write_list_csv(FilelistView& list, std::ostream& out)
{
    // Machine-readable: column words and numbers stay the same in every locale.
    out << "fragments,severity,name,directory,type,size_bytes\r\n";
    const FilelistView::ModelColumns& c = list.columns;
    for (const Gtk::TreeRow& row : list.store->children()) {
        char severity[G_ASCII_DTOSTR_BUF_SIZE];
        // A locale with a decimal comma would split this field in two; the ASCII formatter keeps
        // the point, as in 12.5.
        g_ascii_formatd(severity, sizeof severity, "%.1f", double(row[c.severity]));
        const int fragments = row[c.fragments];
        const unsigned long long size = row[c.size];
        out << std::to_string(fragments) << ',' << severity << ',' << csv_field(Glib::ustring(row[c.name])) << ','
            << csv_field(Glib::ustring(row[c.dir])) << ',' << FilelistView::filetype_name(row[c.filetype]) << ','
            << std::to_string(size) << "\r\n";
    }
}

bool export_list(FilelistView& list, const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        write_list_csv(list, out);
    // Buffered bytes may fail only when they reach the disk, so they are flushed before the
    // stream's state is tested. The same test catches a file that did not open.
    out.flush();
    if (!out) {
        std::cerr << "shardlens: cannot write the list to " << path << std::endl;
        return false;
    }
    return true;
}
