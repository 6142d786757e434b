// SPDX-License-Identifier: GPL-2.0-or-later
#include "mountpoint-select-dialog.h"

#include "i18n.h"
#include "util.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Lists mounted file systems with their sizes and hands back the path of the chosen one. The
// constructor builds the list view and its store, then fills them once from the mount table: the
// text is read, split into entries with their escapes decoded, and each entry that can be examined
// and has storage of its own becomes a row. A row holds the mount point twice, as text for display
// and as the exact bytes. Selecting or activating a row copies those bytes into `path`, which the
// caller fetches through get_path().
constexpr const char* kMountTable = "/proc/mounts";

// The classic "C" white space, whatever the user's locale says.
bool is_classic_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of white space count as one separator and yield no empty words: " a  b " gives "a" and "b".
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::string::size_type i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_classic_space(line[i]))
            ++i;
        std::string::size_type start = i;
        while (i < line.size() && !is_classic_space(line[i]))
            ++i;
        // False only when white space ended the line, where there is no word left to keep.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool is_octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

// Reads the whole table. On a read error the text keeps only the lines read
// whole, so no entry is listed under a cut-off name; errno is kept.
bool read_table(const std::string& table_path, std::string& text)
{
    // The "e" makes the descriptor close on exec, so a program started meanwhile does not inherit
    // it.
    FILE* table = std::fopen(table_path.c_str(), "re");
    if (table == nullptr)
        return false;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, table)) > 0)
        text.append(buffer, got);
    // fread() returns 0 both at the end and on an error; only ferror() tells them apart. errno is
    // saved next because fclose() may change it, and the caller prints it.
    bool failed = std::ferror(table) != 0;
    int saved_errno = errno;
    std::fclose(table);
    if (!failed)
        return true;
    // After an error, "ab\ncd" is cut to "ab\n"; text without any newline is dropped entirely.
    std::string::size_type last_newline = text.rfind('\n');
    text.erase(last_newline == std::string::npos ? 0 : last_newline + 1);
    errno = saved_errno;
    return false;
}

} // namespace

MountpointSelectDialog::ModelColumns::ModelColumns()
{
    // A column has to be added here before the store is created from this record, or the store has
    // no place for its values.
    add(mountpoint);
    add(size);
    add(used);
    add(available);
    add(fstype);
    add(used_percent);
    add(mountpoint_bytes);
}

MountpointSelectDialog::MountpointSelectDialog()
{
    set_title(_("Select mountpoint"));
    set_size_request(400, 300);
    set_border_width(10);
    add_button(util::toolkit_button_label("_Cancel"), Gtk::RESPONSE_CANCEL);
    add_button(util::toolkit_button_label("_OK"), Gtk::RESPONSE_OK);

    get_content_area()->pack_start(list, true, true, 10);
    show_all_children();

    store = Gtk::ListStore::create(columns);
    list.set_model(store);

    list.append_column(_("Mount point"), columns.mountpoint);
    append_column_size(_("Size"), columns.size);
    append_column_size(_("Used"), columns.used);
    append_column_size(_("Available"), columns.available);
    list.append_column(_("Type"), columns.fstype);
    auto* percent_cell = Gtk::manage(new Gtk::CellRendererProgress());
    auto* percent_column = Gtk::manage(new Gtk::TreeViewColumn(
        // xgettext:no-c-format
        _("Used %")));
    percent_column->pack_start(*percent_cell, true);
    percent_column->add_attribute(percent_cell->property_value(), columns.used_percent);
    list.append_column(*percent_column);
    list.set_search_column(columns.mountpoint);

    list.get_selection()->signal_changed().connect(
        sigc::mem_fun(*this, &MountpointSelectDialog::on_list_selection_changed));
    list.signal_row_activated().connect(sigc::mem_fun(*this, &MountpointSelectDialog::on_list_row_activated));

    // Comes last because adding rows needs the store made above. The result is not used: a failed
    // read leaves the dialog open with whatever rows could be added.
    fill_from_mount_table(kMountTable);
}

MountpointSelectDialog::~MountpointSelectDialog() = default;

// The reference is to the dialog's own member, so the caller has to copy the path before the
// dialog is destroyed.
Glib::ustring& MountpointSelectDialog::get_path()
{
    return path;
}

void MountpointSelectDialog::append_column_size(const char* title,
                                                Gtk::TreeModelColumn<unsigned long long>& column)
{
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    auto* view_column = Gtk::manage(new Gtk::TreeViewColumn(title));
    view_column->pack_start(*cell, true);
    // The address of `column` is bound, not a copy, so it must stay valid as long as the view may
    // draw. The callers pass members of `columns`.
    view_column->set_cell_data_func(
        *cell, sigc::bind(sigc::mem_fun(*this, &MountpointSelectDialog::cell_data_func_size), &column));
    list.append_column(*view_column);
}

bool MountpointSelectDialog::fill_from_mount_table(const std::string& table_path)
{
    std::string text;
    bool whole = read_table(table_path, text);
    if (!whole) {
        std::cerr << "Cannot read mount table " << table_path << ": " << std::strerror(errno)
                  << std::endl;
    }
    for (const MountEntry& entry : parse_mount_table(text))
        add_entry(entry);
    return whole;
}

void MountpointSelectDialog::add_entry(const MountEntry& entry)
{
    struct statfs64 fs;
    struct stat64 st;
    if (entry.mountpoint.empty())
        return;
    // An entry whose mount point cannot be examined, for instance for lack of permission, is left
    // out without a message.
    if (statfs64(entry.mountpoint.c_str(), &fs) != 0)
        return;
    if (lstat64(entry.mountpoint.c_str(), &st) != 0)
        return;
    // Pseudo file systems such as proc report no blocks at all. The two memory-backed types do
    // report some, so they have to be excluded by name.
    if (fs.f_blocks == 0 || entry.fstype == "tmpfs" || entry.fstype == "devtmpfs")
        return;

    // Sizes are counted in units of the mount point's preferred I/O size.
    Usage usage = compute_usage(fs.f_blocks, fs.f_bfree, fs.f_bavail, uint64_t(st.st_blksize));
    Gtk::TreeRow row = *store->append();
    row[columns.mountpoint] = util::display_name(entry.mountpoint);
    row[columns.size] = usage.size;
    row[columns.used] = usage.used;
    row[columns.available] = usage.available;
    row[columns.fstype] = util::display_name(entry.fstype);
    row[columns.used_percent] = usage.used_percent;
    row[columns.mountpoint_bytes] = entry.mountpoint;
}

// Takes the second word of a line as the mount point and the third as the type: "/dev/sda1 / ext4
// rw 0 0" gives "/" and "ext4". Lines of fewer than two words are skipped, and a missing type
// stays empty.
std::vector<MountpointSelectDialog::MountEntry> MountpointSelectDialog::parse_mount_table(const std::string& text)
{
    std::vector<MountEntry> entries;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> words = split_words(text.substr(start, end - start));
        if (words.size() >= 2) {
            MountEntry entry;
            // Decoding has to follow the splitting: a space inside a mount point is written as
            // \040, and decoded earlier it would cut the name in two.
            entry.mountpoint = decode_octal_escapes(words[1]);
            if (words.size() >= 3)
                entry.fstype = decode_octal_escapes(words[2]);
            entries.push_back(entry);
        }
        start = end + 1;
    }
    return entries;
}

std::string MountpointSelectDialog::decode_octal_escapes(const std::string& word)
{
    std::string decoded;
    for (std::string::size_type i = 0; i < word.size(); ++i) {
        // A backslash without three octal digits after it is copied unchanged, and the length test
        // keeps the look-ahead inside the word.
        if (word[i] == '\\' && i + 3 < word.size() && is_octal_digit(word[i + 1]) &&
            is_octal_digit(word[i + 2]) && is_octal_digit(word[i + 3])) {
            // Each digit supplies three bits: \040 becomes 0 + 4 * 8 + 0 = 32, a space. Output is
            // not scanned again, so a backslash decoded from \134 cannot begin another escape.
            decoded += char(((word[i + 1] - '0') << 6) | ((word[i + 2] - '0') << 3) | (word[i + 3] - '0'));
            i += 3;
        } else {
            decoded += word[i];
        }
    }
    return decoded;
}

// `free_blocks` must not exceed `total_blocks`, or the unsigned difference wraps. Available can be
// less than free where blocks are reserved: of 100 blocks with 30 free and 25 available, 70 are
// used, and 5 appear in neither figure.
MountpointSelectDialog::Usage MountpointSelectDialog::compute_usage(uint64_t total_blocks, uint64_t free_blocks,
                                                                    uint64_t available_blocks, uint64_t block_unit)
{
    Usage usage;
    uint64_t used_blocks = total_blocks - free_blocks;
    usage.size = total_blocks * block_unit;
    usage.used = used_blocks * block_unit;
    usage.available = available_blocks * block_unit;
    // The share of the whole device, cut toward zero: 2 of 3 is 66.
    usage.used_percent = total_blocks == 0 ? 0 : int(used_blocks * 100 / total_blocks);
    return usage;
}

void MountpointSelectDialog::on_list_selection_changed()
{
    Gtk::TreeIter iter = list.get_selection()->get_selected();
    // The signal also comes when nothing is selected; `path` then keeps its earlier value.
    if (iter)
        path = std::string((*iter)[columns.mountpoint_bytes]);
}

void MountpointSelectDialog::on_list_row_activated(const Gtk::TreePath& row, Gtk::TreeViewColumn*)
{
    Gtk::TreeIter iter = store->get_iter(row);
    if (!iter)
        return;
    // Set from the activated row itself, before response() lets the caller go on to read it.
    path = std::string((*iter)[columns.mountpoint_bytes]);
    response(Gtk::RESPONSE_OK);
}

void MountpointSelectDialog::cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter,
                                                 Gtk::TreeModelColumn<unsigned long long>* column)
{
    // The cast holds because append_column_size() installs this function only on text renderers.
    auto* text = static_cast<Gtk::CellRendererText*>(renderer);
    unsigned long long bytes = (*iter)[*column];
    text->property_text() = util::format_filesize(bytes);
}
