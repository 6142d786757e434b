// The live scan's second source: the tree below a directory read by the
// privileged helper through pkexec, its stream filling the engine as the
// engine's own walk does, while the window stays the user's.
#pragma once

#include "scan/helper-scan.h"
#include "scan/live-scan.h"

#include <atomic>
#include <string>

class HelperScanSource : public ScanSource {
public:
    HelperScanSource(HelperCommand command, std::string root)
        : command_(std::move(command)), root_(std::move(root))
    {
    }
    std::string root() const override { return root_; }
    void run(Clusters& engine) override;

    // True from the moment the stream named the device: the engine's list
    // is then this scan's. Any thread may ask.
    bool began() const override { return began_.load(std::memory_order_acquire); }
    std::string message() const override { return result_.message; }

private:
    HelperCommand command_;
    std::string root_;
    std::atomic<bool> began_{false};
    HelperScanResult result_;
};
