// SPDX-License-Identifier: GPL-2.0-or-later
// Taking things out of the window: the map as shown, as a PNG or SVG picture
// drawn by the map's own painter with the legend and a caption under it, and
// the file list as CSV. Each is written beside its place and renamed there
// in one step, so a failed export leaves nothing behind.
#pragma once

#include <ostream>
#include <string>

class Fragmap;
class FilelistView;

enum class PictureFormat { Png, Svg };

// SVG for a name ending in ".svg" (any case), PNG for everything else.
PictureFormat picture_format_for(const std::string& path);

// What the exported picture says under its legend.
struct MapCaption {
    std::string directory;               // the scanned directory
    unsigned long long cluster_blocks = 0; // blocks per box
    long long block_size = 0;            // bytes per block
    std::string date;                    // when the picture was taken
};
std::string caption_text(const MapCaption& caption);
// The caption of `map` as it is now, dated now.
MapCaption caption_of(Fragmap& map, const std::string& directory);

// Writes the map's drawing area as it is on screen, with the legend and
// `caption` in a strip under it, to `path`. False, with `error` saying why,
// when it cannot be written: a link at `path` is not written through, and
// what was at `path` stays as it was.
bool export_map(Fragmap& map, const MapCaption& caption, const std::string& path, PictureFormat format,
                std::string& error);

// The list's rows in their shown order: a header, then one line per row
// with the size in bytes, the severity as exactly as it is held and the
// flags, as RFC 4180 quotes. The words are the same in every language.
void write_list_csv(FilelistView& list, std::ostream& out);
bool export_list(FilelistView& list, const std::string& path, std::string& error);

// One CSV field, quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string& text);

// Where the save chooser of an export opens: the folder of the last export
// while it is one, else the user's pictures folder for a picture and the
// documents folder for a table (each the other's second choice), else the
// home folder; never the scanned tree just because it was scanned.
std::string export_start_folder(const std::string& last_export_folder, const std::string& proposed_name);

// What the status bar says after an export of the map (or else the list)
// to `path`: where it was written, or, with an `error`, why it was not.
std::string export_outcome(bool map, const std::string& path, const std::string& error);
