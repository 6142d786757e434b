// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/saved-scan-source.h"

#include "scan/helper-scan.h"
#include "stream/saved-scan.h"
#include "view/clusters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The file opened for reading, or -1 with why in `error`. Only a regular
// file: a FIFO or a device named by mistake would block or never end.
int open_saved(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "it is not a regular file";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

void SavedScanSource::run(Clusters& engine)
{
    engine.progress.start();
    std::string error;
    scan_stream::SavedScan saved;
    const int fd = open_saved(path_, error);
    const bool read = fd >= 0 && scan_stream::read_saved(fd, saved, engine.progress, error);
    if (fd >= 0)
        close(fd);
    if (!read) {
        message_ = "Cannot open the saved scan " + path_ + ": " + error;
        engine.progress.finish();
        return;
    }
    engine.begin_records(saved.device_blocks, saved.block_size);
    began_.store(true, std::memory_order_release);
    for (record::Record& record : saved.records)
        engine.add_record(std::move(record));
    end_streamed_records(engine, saved.ending.summary);
    // After the records, as a live scan reads it: it may lengthen the device.
    engine.take_space_map(std::move(saved.space_map));
    engine.progress.finish();
}
