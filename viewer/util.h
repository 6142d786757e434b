// SPDX-License-Identifier: GPL-2.0-or-later
// Byte counts as the short texts with binary units that the viewer shows,
// and file names as text the toolkit can show.
#pragma once

#include "view/clusters.h"

#include <glibmm/ustring.h>

#include <string>

namespace util {

// "1023 B", "1.5 kiB", ... in the process-wide locale in force at the call.
std::string format_filesize(unsigned long long bytes);

// A path's bytes as displayable UTF-8: a path need not be UTF-8, and bytes
// that cannot be decoded show as U+FFFD instead of upsetting the toolkit.
Glib::ustring display_name(const std::string& path);

// The file list's short flags for what a record's data is, in this order:
// C compressed, S shared, H sparse (has holes), P preallocated (unwritten),
// I inline, D not yet placed (delayed allocation); empty for plain data.
std::string kind_flags(const Clusters::f_info& record);

// A button label of the toolkit's ("_OK", "_Cancel") in the toolkit's own
// translation, as its stock buttons showed it.
const char* toolkit_button_label(const char* label);

} // namespace util
