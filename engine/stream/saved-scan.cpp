// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream/saved-scan.h"

#include "space-map/space-map.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scan_stream {

namespace {

constexpr size_t kReadBytes = 64 * 1024;

// Keeps what the decoder hands over until the whole stream has been read.
class Gathered : public scan::Consumer {
public:
    explicit Gathered(SavedScan& scan) : scan_(scan) {}
    void begin(uint64_t device_blocks, int64_t block_size) override
    {
        scan_.device_blocks = device_blocks;
        scan_.block_size = block_size;
    }
    bool take(record::Record&& record) override
    {
        scan_.records.push_back(std::move(record));
        return true;
    }

private:
    SavedScan& scan_;
};

// Feeds all of `fd` to `decoder`; false with why in `error` when a read
// fails or a stop is asked for.
bool feed_all(int fd, Decoder& decoder, const scan::Progress& progress, std::string& error)
{
    std::vector<uint8_t> buffer(kReadBytes);
    while (decoder.state() == Decoder::State::reading) {
        if (progress.stop_requested()) {
            error = "the saved scan was not read to its end: stopped";
            return false;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("the saved scan cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            decoder.finish();
        else
            decoder.feed(buffer.data(), size_t(got));
    }
    return true;
}

// Why a stream read to its end holds no scan to show; empty when it holds one.
std::string refusal_of(const Decoder& decoder)
{
    if (decoder.state() == Decoder::State::broken)
        return decoder.error();
    const Ending& ending = decoder.ending();
    const std::string why = ending.message.empty() ? std::string() : ": " + ending.message;
    if (!decoder.began() || ending.summary.outcome == scan::Outcome::failed)
        return "the saved scan holds no scan of a device" + why;
    return std::string();
}

} // namespace

void StreamConsumer::begin(uint64_t device_blocks, int64_t block_size)
{
    writer_.begin(device_blocks, block_size);
}

bool StreamConsumer::take(record::Record&& record)
{
    if (!writer_.record(record))
        return false;
    if (progress_ == nullptr)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < interval_)
        return true;
    last_report_ = now;
    return writer_.progress(progress_->directory());
}

namespace {

// The file system's own map of its space, where it gives one, right after
// the device: a viewer on another machine has no file system to ask. The
// device is then as long as the map says: the block count the walk begins
// with leaves out what the file system keeps for itself.
class WithSpaceMapConsumer : public StreamConsumer {
public:
    WithSpaceMapConsumer(Writer& writer, const std::string& root) : StreamConsumer(writer), stream_(writer), root_(root)
    {
    }
    void begin(uint64_t device_blocks, int64_t block_size) override
    {
        SpaceMap map;
        const bool keep = block_size > 0 && map.read(root_) == SpaceMap::Status::ok &&
                          map.intervals().size() <= kMaxSpaceMapIntervals;
        if (keep) {
            const uint64_t bytes = map.device_bytes(), unit = uint64_t(block_size);
            device_blocks = std::max(device_blocks, bytes / unit + (bytes % unit != 0));
        }
        StreamConsumer::begin(device_blocks, block_size);
        if (keep)
            stream_.space_map(map);
    }

private:
    Writer& stream_;
    const std::string& root_;
};

} // namespace

scan::Summary write_scan(const std::string& root, Writer& writer, const scan::Options& options, bool& written)
{
    writer.header();
    WithSpaceMapConsumer consumer(writer, root);
    scan::Progress progress;
    Ending ending;
    ending.summary = scan::walk(root, consumer, progress, options);
    written = writer.end(ending);
    return ending.summary;
}

bool read_saved(int fd, SavedScan& scan, scan::Progress& progress, std::string& error)
{
    scan = SavedScan();
    Gathered gathered(scan);
    Decoder decoder(gathered, progress, Decoder::Origin::saved_file);
    if (feed_all(fd, decoder, progress, error))
        error = refusal_of(decoder);
    if (error.empty()) {
        scan.ending = decoder.ending();
        scan.space_map = decoder.take_space_map();
        return true;
    }
    scan = SavedScan();
    return false;
}

} // namespace scan_stream
