// SPDX-License-Identifier: GPL-2.0-or-later
// The one place where the map and the file list meet: the window (and a test
// that wants both) connects the list's selection to the map's highlight and
// the map's pressed cluster to the list's rows.
#pragma once

class Fragmap;
class FilelistView;

void link_map_and_list(Fragmap& map, FilelistView& list);
