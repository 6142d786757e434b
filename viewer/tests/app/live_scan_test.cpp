// SPDX-License-Identifier: GPL-2.0-or-later
// The scan beside the window: the main window on a loop-mounted ext4 tree
// while its scan runs, is stopped, is replaced by another, or outlives the
// window; and a finished live scan against a scan run to its end first.
#include "graph-window.h"

#include "app_test_main.h"
#include "loopfs.h"
#include "scan/scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using testsupport::LoopFs;

namespace {

// The engine's own walk of a real tree, fed to the window as any source
// other than a local scan would feed it, a record every millisecond until
// released: slow enough to act on the window while the scan runs.
class PacedSource : public ScanSource {
public:
    explicit PacedSource(std::string root) : root_(std::move(root)) {}
    std::string root() const override { return root_; }
    void run(Clusters& engine) override
    {
        Pacer pacer(engine, released_);
        scan::Options options;
        options.threads = 4;
        const scan::Summary summary = scan::walk(root_, pacer, engine.progress, options);
        record::ScanReport report;
        report.stopped = summary.outcome == scan::Outcome::stopped;
        report.unreadable = summary.unreadable;
        report.first_unreadable = summary.first_unreadable;
        engine.end_records(report);
    }
    // Safe from any thread, also after the source has gone with its scan.
    std::shared_ptr<std::atomic<bool>> released() { return released_; }

private:
    class Pacer : public scan::Consumer {
    public:
        Pacer(Clusters& engine, std::shared_ptr<std::atomic<bool>> released)
            : engine_(engine), released_(std::move(released))
        {
        }
        void begin(uint64_t device_blocks, int64_t block_size) override
        {
            engine_.begin_records(device_blocks, block_size);
        }
        bool take(Clusters::f_info&& record) override
        {
            if (!*released_)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            engine_.add_record(std::move(record));
            return true;
        }

    private:
        Clusters& engine_;
        std::shared_ptr<std::atomic<bool>> released_;
    };
    std::string root_;
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Standard output of a stretch of a test. gtest allows one capture at a
// time, so one that a failed assertion left open is closed here, and what it
// held (the failure's own text among it) goes to standard error.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!taken_)
            fprintf(stderr, "%s", take().c_str());
    }
    std::string take()
    {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Runs the main loop until `done` holds; false after 60 s.
template <typename Done>
bool pump_until(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (Glib::MainContext::get_default()->pending())
            Glib::MainContext::get_default()->iteration(false);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Pumps for a while, so that at least one tick has taken in new records.
void pump_for(std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    pump_until([&]() { return std::chrono::steady_clock::now() > end; });
}

std::string status_text(GraphWindow& window)
{
    auto* area = dynamic_cast<Gtk::Container*>(window.statusbar.get_message_area());
    for (Gtk::Widget* child : area->get_children())
        if (auto* label = dynamic_cast<Gtk::Label*>(child))
            return label->get_text();
    return "";
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<int> listed_files(FilelistView& list)
{
    std::vector<int> files;
    for (const Gtk::TreeRow& row : list.store->children())
        files.push_back(row[list.columns.file_index]);
    return files;
}

std::vector<uint32_t> draw_map(GraphWindow& window)
{
    Fragmap& map = window.fragmap;
    const int width = map.drawarea.get_allocated_width();
    const int height = map.drawarea.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    map.on_drawarea_draw(Cairo::Context::create(surface));
    surface->flush();
    std::vector<uint32_t> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(surface->get_data() + y * surface->get_stride());
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * width + x] = row[x] & 0xffffff;
    }
    return pixels;
}

void save_screenshot(GraphWindow& window, const std::string& name)
{
    const std::string dir = APP_ARTIFACT_DIR;
    g_mkdir_with_parents(dir.c_str(), 0755);
    Glib::RefPtr<Gdk::Window> toplevel = window.get_window();
    Gdk::Pixbuf::create(toplevel, 0, 0, toplevel->get_width(), toplevel->get_height())
        ->save(dir + "/" + name + ".png", "png");
    fprintf(stderr, "screenshot: %s/%s.png\n", dir.c_str(), name.c_str());
}

constexpr unsigned long long kClusterBlocks = 16;

void zoom_to(GraphWindow& window, unsigned long long cluster_blocks)
{
    {
        Clusters::ClustersLock hold(window.clusters);
        window.clusters.set_desired_cluster_size(cluster_blocks);
    }
    window.fragmap.recalculate_sizes();
    window.fragmap.queue_draw();
}

bool press_cluster(GraphWindow& window, unsigned long long cluster)
{
    const int columns = window.fragmap.grid_columns;
    GdkEventButton event{};
    event.type = GDK_BUTTON_PRESS;
    event.button = 1;
    event.x = double(7 * (cluster % columns) + 3);
    event.y = double(7 * (cluster / columns) + 3);
    return window.fragmap.on_button_press_event(&event);
}

// The first cluster on screen that the map shows as used.
long long first_used_cluster(GraphWindow& window)
{
    Clusters::ClustersLock hold(window.clusters);
    const long long cells = (long long)window.fragmap.grid_columns * window.fragmap.grid_rows;
    for (const auto& [key, info] : window.clusters.cluster_cache)
        if (key < cells && !info.free && !info.files.empty())
            return key;
    return -1;
}

struct Record {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    double severity;
    bool operator==(const Record& other) const
    {
        return name == other.name && runs == other.runs && severity == other.severity;
    }
};

std::vector<Record> records_of(Clusters& engine)
{
    Clusters::FilesLock hold(engine);
    std::vector<Record> records;
    for (const Clusters::f_info& file : engine.files) {
        Record record{file.name, {}, file.severity};
        for (const Clusters::tuple& run : file.extents)
            record.runs.emplace_back(run.start, run.length);
        records.push_back(record);
    }
    return records;
}

// A space map's intervals as comparable tuples.
std::vector<std::tuple<uint64_t, uint64_t, SpaceMap::Kind, SpaceMap::Metadata, uint64_t>>
intervals_of(const SpaceMap& map)
{
    std::vector<std::tuple<uint64_t, uint64_t, SpaceMap::Kind, SpaceMap::Metadata, uint64_t>> intervals;
    for (const SpaceMap::Interval& i : map.intervals())
        intervals.emplace_back(i.start, i.length, i.kind, i.sort, i.owner);
    return intervals;
}

// A file of `bytes` bytes written in one go: the fixture has thousands, so
// no pattern is worked out per file.
void write_small(const std::string& path, size_t bytes)
{
    static const std::vector<char> data(1 << 16, 'x');
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, data.data(), std::min(bytes, data.size())), ssize_t(std::min(bytes, data.size())));
    close(fd);
}

// A tree of a few thousand small files in forty directories, and files of
// many pieces, so that some clusters show as fragmented.
class LiveScanTree : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::loop_unavailable_reason().empty())
            return;
        for (LoopFs** fs : {&first, &second}) {
            *fs = new LoopFs("ext4", 96, "-b 4096 -N 8000");
            if (!(*fs)->ok())
                return;
        }
        for (int d = 0; d < 40; ++d) {
            const std::string dir = first->path("d" + std::to_string(d));
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 100; ++f)
                write_small(dir + "/f" + std::to_string(f), 4096);
        }
        for (unsigned pieces = 2; pieces <= 20; ++pieces)
            testsupport::write_separate_pieces(first->path("pieces" + std::to_string(pieces)), pieces, 4096);
        for (int f = 0; f < 50; ++f)
            write_small(second->path("other" + std::to_string(f)), 8192);
        sync();
        reference = new Clusters;
        StdoutCapture quiet;
        reference->collect_fragments(first->mountpoint());
        quiet.take();
    }
    static void TearDownTestSuite()
    {
        delete reference;
        delete first;
        delete second;
        reference = nullptr;
        first = second = nullptr;
    }
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        ASSERT_TRUE(first && first->ok() && second && second->ok());
        window.show();
        pump_for(std::chrono::milliseconds(100));
    }

    // Starts a paced scan of the first tree and waits until it has read
    // `entries` records.
    void scan_first_until(GraphWindow& target, uint64_t entries)
    {
        auto source = std::make_unique<PacedSource>(first->mountpoint());
        release = source->released();
        target.scan_from(std::move(source));
        ASSERT_TRUE(pump_until([&]() { return target.clusters.progress.entries() >= entries; }));
        ASSERT_TRUE(target.live_scan.running());
    }
    void scan_first_until(uint64_t entries) { scan_first_until(window, entries); }

    static LoopFs* first;
    static LoopFs* second;
    static Clusters* reference; // the first tree, scanned to its end
    GraphWindow window;
    std::shared_ptr<std::atomic<bool>> release;
};
LoopFs* LiveScanTree::first = nullptr;
LoopFs* LiveScanTree::second = nullptr;
Clusters* LiveScanTree::reference = nullptr;

} // namespace

// While the scan runs the map shows what has arrived, a press lists the
// files found so far in that box, and the status bar tells the progress.
// Once it ends, records and pixels are those of a scan that ran to its end
// before the first draw.
TEST_F(LiveScanTree, MapAndListDuringTheScanThenAsAWholeScan)
{
    StdoutCapture output;
    scan_first_until(300);
    pump_for(std::chrono::milliseconds(2 * LiveScan::kTickMilliseconds));
    EXPECT_TRUE(starts_with(status_text(window), "Scanning: ")) << status_text(window);
    EXPECT_NE(status_text(window).find(" entries/s, "), std::string::npos) << status_text(window);
    EXPECT_GT(window.clusters.cluster_count, 1u) << "the device's size is known";
    // Zoomed in during the scan, so the map has rows to fill.
    zoom_to(window, kClusterBlocks);
    pump_for(std::chrono::milliseconds(2 * LiveScan::kTickMilliseconds));
    EXPECT_GT(window.fragmap.total_rows, 1);
    save_screenshot(window, "live-scan-progress");

    const long long used = first_used_cluster(window);
    ASSERT_GE(used, 0) << "the map shows clusters in use while the scan runs";
    ASSERT_TRUE(press_cluster(window, (unsigned long long)used));
    EXPECT_EQ(window.fragmap.highlighted_cluster, (unsigned long long)used);
    const std::vector<int> listed = listed_files(window.filelist);
    ASSERT_FALSE(listed.empty());
    {
        Clusters::ClustersLock hold_clusters(window.clusters);
        Clusters::FilesLock hold_files(window.clusters);
        const unsigned long long size = window.clusters.get_actual_cluster_size();
        for (int index : listed) {
            ASSERT_LT(size_t(index), window.clusters.files.size());
            bool inside = false;
            for (const Clusters::tuple& run : window.clusters.files[index].extents)
                inside |= run.start / size <= (unsigned long long)used &&
                          (run.start + run.length - 1) / size >= (unsigned long long)used;
            EXPECT_TRUE(inside) << window.clusters.files[index].name;
        }
    }
    EXPECT_TRUE(window.live_scan.running()) << "the press came while the scan ran";
    pump_for(std::chrono::milliseconds(50));
    save_screenshot(window, "live-scan-running");

    *release = true;
    finish_scan(window);
    const std::string out = output.take();
    EXPECT_EQ(out, "files.size = " + std::to_string(reference->files.size()) + "\n");
    EXPECT_EQ(status_text(window), scan_end_text(first->mountpoint(), window.live_scan.elapsed_seconds(), false,
                                                 ScanSummary::of(*reference).status_line()));
    EXPECT_TRUE(starts_with(status_text(window), "Scanned " + first->mountpoint() + " in "));
    EXPECT_FALSE(window.clusters.scan_stopped());
    EXPECT_TRUE(records_of(window.clusters) == records_of(*reference));
    save_screenshot(window, "live-scan-done");

    GraphWindow whole;
    StdoutCapture quiet;
    whole.scan_dir(first->mountpoint());
    finish_scan(whole);
    quiet.take();
    EXPECT_TRUE(records_of(whole.clusters) == records_of(*reference));
    whole.show();
    zoom_to(whole, kClusterBlocks);
    window.on_action_view_restore();
    pump_for(std::chrono::milliseconds(100));
    ASSERT_EQ(whole.fragmap.drawarea.get_allocated_width(), window.fragmap.drawarea.get_allocated_width());
    EXPECT_TRUE(draw_map(window) == draw_map(whole)) << "the same map as a scan run to its end first";

    // The same press gives the same list as after a whole scan.
    press_cluster(window, (unsigned long long)used);
    press_cluster(whole, (unsigned long long)used);
    EXPECT_EQ(listed_files(window.filelist), listed_files(whole.filelist));
}

// Stop ends the scan soon, keeps a prefix of the records in walk order and
// says so; the cluster line comes back with the next press.
TEST_F(LiveScanTree, StopKeepsWhatWasReadAndSaysSo)
{
    StdoutCapture output;
    scan_first_until(200);
    EXPECT_TRUE(window.stop_scan_action->get_enabled());
    window.stop_scan_action->activate();
    finish_scan(window);
    const std::string out = output.take();
    *release = true;

    EXPECT_TRUE(window.clusters.scan_stopped());
    EXPECT_FALSE(window.stop_scan_action->get_enabled());
    const std::vector<Record> kept = records_of(window.clusters);
    const std::vector<Record> all = records_of(*reference);
    ASSERT_GE(kept.size(), 200u);
    ASSERT_LT(kept.size(), all.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.begin())) << "a prefix in walk order";
    EXPECT_EQ(out, "files.size = " + std::to_string(kept.size()) + "\n");
    EXPECT_TRUE(starts_with(status_text(window), "Stopped scan of " + first->mountpoint() + " after "))
        << status_text(window);
    EXPECT_NE(status_text(window).find(". " + std::to_string(kept.size()) + " entries: "), std::string::npos)
        << status_text(window);
    // ext4 has a map of its space: the stop, not the file system, kept it off.
    EXPECT_EQ(status_text(window).find("no space map from the file system"), std::string::npos)
        << status_text(window);
    EXPECT_NE(status_text(window).find("; stopped before the space map was read"),
              std::string::npos)
        << status_text(window);
    pump_for(std::chrono::milliseconds(100));
    save_screenshot(window, "live-scan-stopped");

    press_cluster(window, 0);
    EXPECT_TRUE(starts_with(status_text(window), "Cluster 0, ")) << status_text(window);

    // The next scan, run to its end, says nothing of the stop before it.
    StdoutCapture second;
    window.scan_dir(first->mountpoint());
    finish_scan(window);
    second.take();
    EXPECT_FALSE(window.clusters.scan_stopped());
    EXPECT_EQ(window.clusters.files.size(), all.size());
    EXPECT_TRUE(starts_with(status_text(window), "Scanned " + first->mountpoint() + " in ")) << status_text(window);
    EXPECT_EQ(status_text(window).find("stopped before the space map"), std::string::npos) << status_text(window);
}

// Escape is the stop's accelerator.
TEST_F(LiveScanTree, EscapeStopsTheScan)
{
    StdoutCapture output;
    scan_first_until(100);
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.window = window.get_window()->gobj();
    key.keyval = GDK_KEY_Escape;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(key.window)),
                                                  GDK_KEY_Escape, &keys, &count));
    key.hardware_keycode = guint16(keys[0].keycode);
    g_free(keys);
    EXPECT_TRUE(window.event(reinterpret_cast<GdkEvent*>(&key)));
    finish_scan(window);
    output.take();
    EXPECT_TRUE(window.clusters.scan_stopped());
}

// Opening another tree while one is scanned stops the first: the window
// then holds the second tree only, and each scan said its count once.
TEST_F(LiveScanTree, OpeningAnotherTreeStopsTheRunningScan)
{
    StdoutCapture output;
    scan_first_until(100);
    *release = true;
    window.scan_dir(second->mountpoint());
    EXPECT_EQ(window.get_title(), "shardlens - " + second->mountpoint());
    finish_scan(window);
    const std::string out = output.take();

    Clusters alone;
    StdoutCapture quiet;
    alone.collect_fragments(second->mountpoint());
    quiet.take();
    EXPECT_TRUE(records_of(window.clusters) == records_of(alone));
    const size_t first_line_end = out.find('\n');
    ASSERT_NE(first_line_end, std::string::npos);
    EXPECT_TRUE(starts_with(out, "files.size = ")) << out;
    EXPECT_EQ(out.substr(first_line_end + 1), "files.size = " + std::to_string(alone.files.size()) + "\n");
    EXPECT_TRUE(starts_with(status_text(window), "Scanned " + second->mountpoint() + " in ")) << status_text(window);
}

// A window closed mid-scan goes at once: its destructor stops the scan and
// waits for the thread, which has then said its count.
TEST_F(LiveScanTree, ClosingTheWindowMidScanEndsTheScan)
{
    StdoutCapture output;
    auto closing = std::make_unique<GraphWindow>();
    closing->show();
    scan_first_until(*closing, 100);
    closing->on_action_main_quit();
    closing.reset();
    const std::string out = output.take();
    ASSERT_TRUE(starts_with(out, "files.size = ")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "said once: " << out;
    EXPECT_LT(std::stoul(out.substr(13)), reference->files.size()) << "the scan was stopped, not finished";
}

// Two maps of one width alike in the rows both show: the windows' heights
// may differ by what their status bars say.
bool same_top_rows(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    const size_t common = std::min(a.size(), b.size());
    return common > 0 && std::equal(a.begin(), a.begin() + common, b.begin());
}

// A scan saved by shardtally, opened in another window, draws the map of
// the live scan of the same tree, the file system's own map of its space
// (metadata, free space) included. A file that is no saved scan leaves that map as it was and says
// why in the status bar.
TEST_F(LiveScanTree, ASavedScanDrawsTheMapOfTheLiveScanOfItsTree)
{
    StdoutCapture quiet;
    window.scan_dir(first->mountpoint());
    finish_scan(window);
    const std::string dir = make_temp_dir("saved-scan");
    const std::string saved = dir + "/tree.slscan";
    std::string out, err;
    ASSERT_EQ(testsupport::run_process(std::string(SHARDTALLY_PATH) + " save " +
                                           testsupport::shell_quote(first->mountpoint()) + " " +
                                           testsupport::shell_quote(saved),
                                       &out, &err),
              0)
        << err;

    GraphWindow opened;
    opened.show();
    opened.open_saved_scan(saved);
    finish_scan(opened);
    quiet.take();
    EXPECT_EQ(opened.get_title(), "shardlens - " + saved);
    EXPECT_TRUE(starts_with(status_text(opened), "Scanned " + saved + " in ")) << status_text(opened);
    EXPECT_EQ(status_text(opened).find("space map"), std::string::npos) << status_text(opened);
    EXPECT_EQ(status_text(opened).find("from the file system"), std::string::npos) << status_text(opened);
    EXPECT_TRUE(records_of(opened.clusters) == records_of(window.clusters));
    EXPECT_EQ(opened.clusters.device_blocks, window.clusters.device_blocks);
    ASSERT_TRUE(window.space_layer.active()) << "ext4 gives a space map";
    EXPECT_TRUE(opened.space_layer.active()) << "the saved scan carries the file system's space map";
    EXPECT_TRUE(intervals_of(opened.clusters.space_map) == intervals_of(window.clusters.space_map));
    pump_for(std::chrono::milliseconds(100)); // the first fit of each, done before the zoom
    for (GraphWindow* shown : {&window, &opened}) {
        zoom_to(*shown, kClusterBlocks);
        shown->on_action_view_restore();
    }
    pump_for(std::chrono::milliseconds(100));
    ASSERT_EQ(opened.fragmap.drawarea.get_allocated_width(), window.fragmap.drawarea.get_allocated_width());
    const std::vector<uint32_t> drawn = draw_map(opened);
    const std::vector<uint32_t> live = draw_map(window);
    EXPECT_TRUE(same_top_rows(drawn, live)) << "the same map as the live scan";
    std::vector<uint32_t> colours = drawn;
    std::sort(colours.begin(), colours.end());
    EXPECT_GE(std::unique(colours.begin(), colours.end()) - colours.begin(), 3) << "a map, not a blank";
    save_screenshot(opened, "saved-scan");

    const std::string foreign = dir + "/picture.png";
    std::ofstream(foreign, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    opened.open_saved_scan(foreign);
    finish_scan(opened);
    EXPECT_EQ(status_text(opened), "Cannot open the saved scan " + foreign + ": the file is not a saved scan");
    EXPECT_EQ(opened.get_title(), "shardlens - " + saved) << "the window keeps what it showed";
    EXPECT_TRUE(records_of(opened.clusters) == records_of(window.clusters));
    pump_for(std::chrono::milliseconds(100));
    zoom_to(opened, kClusterBlocks); // the longer status line may have refitted it
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(same_top_rows(draw_map(opened), drawn));
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
}

TEST(ScanTexts, ProgressAndEnd)
{
    EXPECT_EQ(scan_progress_text(1500, 3 << 20, 2.0, "/srv/data"),
              "Scanning: 1500 entries, 3.0 MiB read, 750 entries/s, 2.0 s; reading /srv/data");
    EXPECT_EQ(scan_progress_text(0, 0, 0.0, ""), "Scanning: 0 entries, 0 B read, 0 entries/s, 0.0 s; reading ");
    EXPECT_EQ(scan_end_text("/srv", 1.25, false, "10 entries"), "Scanned /srv in 1.2 s. 10 entries");
    EXPECT_EQ(scan_end_text("/m\xe9" "dia", 0.5, true, "3 entries"),
              "Stopped scan of /m\xef\xbf\xbd" "dia after 0.5 s. 3 entries");
}
