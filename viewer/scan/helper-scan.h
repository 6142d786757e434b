// A scan read from the privileged helper: the helper started through a
// launcher (pkexec) as a child process, its stream decoded into a consumer
// as it arrives, the child ended when the scan stops early.
#pragma once

#include "scan/scan.h"
#include "stream/scan-stream.h"

#include <atomic>
#include <string>

class Clusters;

struct HelperCommand {
    std::string launcher; // pkexec; empty runs the helper itself
    std::string helper;
};

// The helper and the launcher the package installs.
HelperCommand installed_helper_command();

struct HelperScanResult {
    // How the scan ended; `failed` when the helper did not scan at all or
    // its stream broke off.
    scan::Summary summary;
    // Why it did not scan or ended early, for the status bar; empty when it
    // read the whole tree.
    std::string message;
    bool began = false; // the stream named the device
};

// Scans `root` through `command`, handing records to `consumer` and counts
// to `progress`, which also takes a stop request: the helper is ended then
// and the records so far kept. The consumer refusing a record ends it too.
HelperScanResult scan_through_helper(const HelperCommand& command, const std::string& root,
                                     scan::Consumer& consumer, scan::Progress& progress);

// Ends the engine's list of records that came in a stream as a scan of its
// own ends it, with the facts the stream's end told of the scan.
void end_streamed_records(Clusters& engine, const scan::Summary& summary);

// The same into the engine's list, as collect_fragments fills it from its
// own walk: the list begins anew once the stream names its device, and the
// engine is left as it was when the stream never does. `began`, when given,
// turns true at that moment, for another thread to see.
HelperScanResult scan_into_engine(const HelperCommand& command, const std::string& root, Clusters& engine,
                                  std::atomic<bool>* began = nullptr);
