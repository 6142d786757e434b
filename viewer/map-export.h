// Taking things out of the window: the map as shown, as a PNG or SVG picture
// drawn by the map's own painter, and the file list as CSV.
#pragma once

#include <ostream>
#include <string>

class Fragmap;
class FilelistView;

enum class PictureFormat { Png, Svg };

// SVG for a name ending in ".svg" (any case), PNG for everything else.
PictureFormat picture_format_for(const std::string& path);

// Writes the map's drawing area as it is on screen to `path`; false, with
// one line on standard error, when the file cannot be written.
bool export_map(Fragmap& map, const std::string& path, PictureFormat format);

// The list's rows in their shown order: a header, then one line per row with
// the size in bytes and the severity with one decimal, as RFC 4180 quotes.
void write_list_csv(FilelistView& list, std::ostream& out);
bool export_list(FilelistView& list, const std::string& path);

// One CSV field, quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string& text);
