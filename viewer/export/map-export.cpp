// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/map-export.h"

#include "view/clusters.h"
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "i18n.h"
#include "map/legend-widget.h"
#include "map/map-look.h"
#include "export/new-file.h"
#include "map/space-layer.h"
#include "util.h"

#include <cairomm/cairomm.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

namespace {

constexpr int kCaptionMargin = 4; // around the caption's text

// `suffix` must be given in lower case, since only the path's tail is lowered: "MAP.SVG" matches
// ".svg". A path shorter than the suffix is turned away first, or the tail would start before the
// text.
bool ends_with(const std::string& path, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    if (path.size() < length)
        return false;
    gchar* tail = g_ascii_strdown(path.c_str() + path.size() - length, -1);
    const bool same = std::string(tail) == suffix;
    g_free(tail);
    return same;
}

// The caption's text laid out to wrap within `width`.
Glib::RefPtr<Pango::Layout> caption_layout(Fragmap& map, const MapCaption& caption, int width)
{
    auto layout = Pango::Layout::create(map.drawarea.get_pango_context());
    layout->set_text(caption_text(caption));
    // Pango takes the width in its own units: a picture 300 pixels wide leaves 300 - 2 * 4 = 292
    // pixels, times PANGO_SCALE. The floor of 1 matters for a tiny map, as a width of -1 would
    // turn wrapping off.
    layout->set_width(std::max(width - 2 * kCaptionMargin, 1) * PANGO_SCALE);
    // A long path offers few breaks between words, so a word too wide for the line may also break
    // inside.
    layout->set_wrap(Pango::WRAP_WORD_CHAR);
    return layout;
}

// The whole picture: the map as on screen, then the legend and the caption
// on the map's background.
class MapPicture {
public:
    // All measuring happens here, so width() and height() are final before a surface is made to
    // that size.
    MapPicture(Fragmap& map, const MapCaption& caption)
        : map_(map),
          width_(std::max(map.drawarea.get_allocated_width(), 1)),
          map_height_(std::max(map.drawarea.get_allocated_height(), 1)),
          legend_(map.drawarea.get_pango_context(), map.space_layer && map.space_layer->active()),
          text_(caption_layout(map, caption, width_))
    {
        legend_height_ = legend_.arrange(width_);
        int w = 0, h = 0;
        text_->get_pixel_size(w, h);
        text_height_ = h + kCaptionMargin;
    }
    int width() const { return width_; }
    int height() const { return map_height_ + legend_height_ + text_height_; }

    // With a map 600 high, a legend of 40 and a caption of 24, the map fills rows 0 to 599, the
    // strip 600 to 663, and the caption is placed at 640. The context is left translated, so a
    // second paint needs a fresh one.
    void paint(const Cairo::RefPtr<Cairo::Context>& context)
    {
        // The clip keeps the map's painter inside its own area. It has to be undone before the
        // strip is filled, which lies wholly outside it and would not show.
        context->save();
        context->rectangle(0, 0, width_, map_height_);
        context->clip();
        map_.paint(context);
        context->restore();
        context->translate(0, map_height_);
        context->set_source_rgb(mapcolor::kBack[0], mapcolor::kBack[1], mapcolor::kBack[2]);
        context->rectangle(0, 0, width_, legend_height_ + text_height_);
        context->fill();
        legend_.paint(context);
        LegendLayout::paint_text(context, text_, kCaptionMargin + 1, legend_height_);
    }

private:
    Fragmap& map_;
    // Must stay declared ahead of text_: members are initialised in declaration order, and the
    // layout in text_ is made from width_.
    int width_, map_height_;
    LegendLayout legend_;
    Glib::RefPtr<Pango::Layout> text_;
    int legend_height_ = 0, text_height_ = 0;
};

// Why `path` is no place to write a new file to, or "" when it is one: a
// link there is not followed, nor is anything but a plain file replaced.
std::string refusal_of(int dir_fd, const std::string& name)
{
    struct stat st;
    // A failure here counts as no objection: typically the name is still free, and other trouble
    // is left for the write to report. Without AT_SYMLINK_NOFOLLOW the link's target would be
    // examined and the link test below could not match.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "";
    if (S_ISLNK(st.st_mode))
        return _("it is a symbolic link, which is not followed");
    if (!S_ISREG(st.st_mode))
        return _("it is not a regular file");
    return "";
}

// Puts at `path` what `fill` writes to the open new file, in one step.
bool write_export(const std::string& path, const std::function<bool(int fd)>& fill, std::string& error)
{
    const std::string dir = Glib::path_get_dirname(path);
    const std::string name = Glib::path_get_basename(path);
    // Check and replacement both work through this one descriptor, so they concern the same
    // directory even if its path is renamed in between.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        error = g_strerror(errno);
        return false;
    }
    // An empty `error` lets the replacement run; a refusal stops before `fill` is called and keeps
    // its own text.
    error = refusal_of(dir_fd, name);
    bool ok = error.empty() && newfile::replace(dir_fd, name, 0666, fill);
    // The text is made before the close below, which could overwrite the errno of the failed
    // replacement.
    if (!ok && error.empty())
        error = g_strerror(errno);
    close(dir_fd);
    return ok;
}

// A Cairo stream onto `fd` that keeps the first failure's errno.
Cairo::Surface::SlotWriteFunc stream_to(int fd, int& failure)
{
    // `failure` is held by reference and so must outlive the surface that uses this slot. Once it
    // is set no more bytes are written, and later calls report an error to Cairo as well.
    return [fd, &failure](const unsigned char* data, unsigned int length) {
        if (failure == 0 && !newfile::write_all(fd, reinterpret_cast<const char*>(data), length))
            failure = errno ? errno : EIO;
        return failure == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
    };
}

// Serves as the `fill` of newfile::replace, so it reports through its result and errno, and leaves
// closing `fd` to its caller.
bool draw_picture(MapPicture& picture, PictureFormat format, int fd)
{
    int failure = 0;
    try {
        if (format == PictureFormat::Svg) {
            auto surface = Cairo::SvgSurface::create_for_stream(stream_to(fd, failure), picture.width(),
                                                                picture.height());
            picture.paint(Cairo::Context::create(surface));
            // finish completes the SVG output, so it must come before `failure` is judged and
            // before the file is synced.
            surface->finish();
        } else {
            auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, picture.width(), picture.height());
            picture.paint(Cairo::Context::create(surface));
            surface->write_to_png_stream(stream_to(fd, failure));
        }
    } catch (const std::exception&) {
        // An exception without a failed write, such as a surface that could not be made, left no
        // errno in `failure` and is reported as EIO.
        if (failure == 0)
            failure = EIO;
    }
    // Set last, once the surfaces are gone, because their calls may have changed errno and
    // newfile::replace reads it on return.
    errno = failure;
    return failure == 0;
}

// The shortest decimal text that reads back as `value`, in any locale.
std::string exact_number(double value)
{
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    // 0.12 gives "0.1" with one digit, which reads back as another value, then "0.12" with two.
    // Seventeen digits are enough for any finite double; a NaN never equals itself and leaves with
    // the last text.
    for (int digits = 1; digits <= 17; ++digits) {
        g_ascii_formatd(text, sizeof text, ("%." + std::to_string(digits) + "g").c_str(), value);
        if (g_ascii_strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// The first of the user's folders of `kinds` that is there, else home.
std::string first_user_folder(std::initializer_list<Glib::UserDirectory> kinds)
{
    // The order of `kinds` is the order of preference. A folder that is not set up (an empty
    // string) or no longer on disk is passed over.
    for (Glib::UserDirectory kind : kinds) {
        const std::string folder = Glib::get_user_special_dir(kind);
        if (!folder.empty() && Glib::file_test(folder, Glib::FILE_TEST_IS_DIR))
            return folder;
    }
    return Glib::get_home_dir();
}

} // namespace

PictureFormat picture_format_for(const std::string& path)
{
    return ends_with(path, ".svg") ? PictureFormat::Svg : PictureFormat::Png;
}

std::string caption_text(const MapCaption& caption)
{
    // 8 blocks of 4096 bytes make a box of 32768. A negative block size counts as 0, since
    // converted to unsigned it would become a huge number.
    const unsigned long long bytes = caption.cluster_blocks * (unsigned long long)std::max(caption.block_size, 0LL);
    return Glib::ustring::compose(_("%1; one box: %2 block(s) of %3 (%4); %5"), util::display_name(caption.directory),
                                  std::to_string(caption.cluster_blocks),
                                  util::format_filesize((unsigned long long)std::max(caption.block_size, 0LL)),
                                  util::format_filesize(bytes), caption.date);
}

MapCaption caption_of(Fragmap& map, const std::string& directory)
{
    MapCaption caption;
    caption.directory = directory;
    // Without an engine the block figures keep their zeros. The lock covers both reads and is
    // released before the date is formatted.
    if (map.clusters) {
        // A scan thread sets these as it starts and ends.
        Clusters::ClustersLock hold(*map.clusters);
        caption.cluster_blocks = map.clusters->get_actual_cluster_size();
        caption.block_size = map.clusters->block_size;
    }
    caption.date = Glib::DateTime::create_now_local().format("%Y-%m-%d %H:%M");
    return caption;
}

bool export_map(Fragmap& map, const MapCaption& caption, const std::string& path, PictureFormat format,
                std::string& error)
{
    // Laid out before any file is touched, so the callback below only has to draw.
    MapPicture picture(map, caption);
    return write_export(path, [&](int fd) { return draw_picture(picture, format, fd); }, error);
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    // Quotes inside the field are doubled: a"b becomes "a""b".
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void write_list_csv(FilelistView& list, std::ostream& out)
{
    // For programs: column words, type words and numbers stay the same in
    // every locale and language.
    out << "fragments,severity,name,directory,type,size_bytes,flags\r\n";
    const FilelistView::ModelColumns& c = list.columns;
    for (const Gtk::TreeRow& row : list.store->children()) {
        const int fragments = row[c.fragments];
        const unsigned long long size = row[c.size];
        // Numbers go through std::to_string and exact_number because a stream may group digits by
        // its locale: 1234567 written as 1,234,567 would split into three fields.
        out << std::to_string(fragments) << ',' << exact_number(row[c.severity]) << ','
            << csv_field(Glib::ustring(row[c.name])) << ',' << csv_field(Glib::ustring(row[c.dir])) << ','
            << FilelistView::filetype_word(row[c.filetype]) << ',' << std::to_string(size) << ','
            << csv_field(Glib::ustring(row[c.flags])) << "\r\n";
    }
}

bool export_list(FilelistView& list, const std::string& path, std::string& error)
{
    std::ostringstream table;
    write_list_csv(list, table);
    const std::string text = table.str();
    return write_export(path, [&](int fd) { return newfile::write_all(fd, text.data(), text.size()); }, error);
}

std::string export_start_folder(const std::string& last_export_folder, const std::string& proposed_name)
{
    // The remembered folder may have been removed since the last export, hence the test on each
    // call.
    if (!last_export_folder.empty() && Glib::file_test(last_export_folder, Glib::FILE_TEST_IS_DIR))
        return last_export_folder;
    if (ends_with(proposed_name, ".csv"))
        return first_user_folder({Glib::USER_DIRECTORY_DOCUMENTS, Glib::USER_DIRECTORY_PICTURES});
    return first_user_folder({Glib::USER_DIRECTORY_PICTURES, Glib::USER_DIRECTORY_DOCUMENTS});
}

std::string export_outcome(bool map, const std::string& path, const std::string& error)
{
    const Glib::ustring shown = util::display_name(path);
    // write_export leaves `error` empty on success and filled on failure, so that text alone picks
    // the message.
    if (error.empty())
        return Glib::ustring::compose(map ? _("Map written to %1") : _("List written to %1"), shown);
    return Glib::ustring::compose(map ? _("Could not write the map to %1: %2") : _("Could not write the list to %1: %2"),
                                  shown, error);
}
