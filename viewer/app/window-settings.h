// SPDX-License-Identifier: GPL-2.0-or-later
// What the window remembers between runs: its size and where the split
// between map and list lies, in a small key file in the user's
// configuration directory.
#pragma once

#include <cstddef>
#include <string>

struct WindowSettings {
    int width = 0; // 0: not remembered
    int height = 0;
    int split = -1; // pixels from the top to the split; -1: not remembered

    // The file under `config_dir` (normally g_get_user_config_dir()).
    static std::string file_in(const std::string& config_dir);

    // Reads what is there; a missing or unreadable file, or one too large
    // to be the window's (over 64 KiB), leaves the defaults.
    static WindowSettings load(const std::string& config_dir);
    // Replaces the file in one step: a new file of its own beside it, then a
    // rename, so no reader sees half a file and no link planted under either
    // name is followed. False, with one line on standard error, on failure.
    bool save(const std::string& config_dir) const;
};

// The program's own files under a per-user directory (its configuration,
// its state), shared by everything that keeps one there.
namespace ownfile {

// Opens the program's own directory under `base_dir`, making both (private
// to the user) when missing; a link in its place is refused. -1 on failure.
int open_own_dir(const std::string& base_dir);

// The text of the plain file at `path`, when it is one and no larger than
// `most_bytes`; false otherwise (a link, a FIFO, a huge file).
bool read_small_file(const std::string& path, std::string& text, size_t most_bytes);

} // namespace ownfile
