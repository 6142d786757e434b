// SPDX-License-Identifier: GPL-2.0-or-later
// The live scan's third source: a scan saved to a file (shardtally save),
// perhaps on another machine, drawn as the device it was made on. The file
// is read whole and checked before the engine's list is touched, so a file
// that is no saved scan, or a damaged one, leaves the window as it was.
#pragma once

#include "scan/live-scan.h"

#include <atomic>
#include <string>

class SavedScanSource : public ScanSource {
public:
    explicit SavedScanSource(std::string path) : path_(std::move(path)) {}
    std::string root() const override { return path_; }
    void run(Clusters& engine) override;

    // True once the whole file was read and its records began to fill the
    // engine. Any thread may ask.
    bool began() const override { return began_.load(std::memory_order_acquire); }
    std::string message() const override { return message_; }
    bool on_this_machine() const override { return false; }

private:
    std::string path_;
    std::atomic<bool> began_{false};
    std::string message_;
};
