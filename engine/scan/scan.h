// SPDX-License-Identifier: GPL-2.0-or-later
// The scan as a pipeline: one walk in a fixed order, a pool of extent
// readers, and an ordered hand-over that gives each finished record to a
// consumer in walk order. Each program plugs in the consumer it needs: the
// engine's own file list, a database writer, a printer.
#pragma once

#include "placement/placement.h"
#include "record/record-store.h"
#include "record/record.h"
#include "scan/scan-progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace scan {

// Receives the records of a walk, one at a time, in walk order, on the
// thread that called walk().
class Consumer {
public:
    virtual ~Consumer() = default;
    // Before the first record: the device of the root as the file system
    // reports it (blocks at least 1) and the root's block size.
    virtual void begin(uint64_t device_blocks, int64_t block_size);
    // False ends the scan: no further record is read or handed over.
    virtual bool take(record::Record&& record) = 0;
};

// Receives what became of each operand of measure(), in operand order.
class OperandConsumer {
public:
    virtual ~OperandConsumer() = default;
    // `record` is null when the operand could not be measured; `error` then
    // says why (an errno value, or 0 when it is no file or directory).
    virtual void take(size_t index, const record::Record* record, int error) = 0;
};

// Where a walk's records come from.
enum class Reading {
    files,    // the per-file pipeline, always: the reference
    metadata, // the file system's own metadata, or a failed scan that says why not
    choose,   // the file system's metadata where this process may read it, else per file
};

struct Options {
    unsigned threads = 1; // extent readers; 1 reads on the calling thread
    Reading reading = Reading::files;
    bool quiet_open_errors = true;
    bool quiet_fiemap_errors = true;
};

enum class Outcome {
    done,    // the whole tree was read
    stopped, // a stop request ended it
    refused, // the consumer asked to end it
    failed,  // the root could not be read at all
};

struct Summary {
    Outcome outcome = Outcome::done;
    uint64_t records = 0;
    // Entries left out because they could not be opened or read.
    uint64_t unreadable = 0;
    std::vector<std::string> first_unreadable; // at most kUnreadableKept
    // Records with data the file system has not yet placed on the device
    // (written moments ago); their runs show it without a position.
    uint64_t unplaced_files = 0;
    // Records listed without runs because their blocks could not be mapped.
    uint64_t unmeasured_entries = 0;
    // How the records were read, in words for the user ("file by file",
    // "from the btrfs tree", ...), and why the metadata was not read when
    // it was asked for or would have been chosen; empty when it was.
    std::string read_as;
    std::string why_not_metadata;
    bool from_metadata = false;
    // How the runs' positions were placed on the device.
    placement::Layout addresses = placement::Layout::as_reported;
};

// The run kinds of a record together: the bits of all its runs.
uint8_t kinds_of(const record::Record& record);

// What a scan that met data not yet placed says once at its end, without
// program name or newline; empty when `files` is 0.
std::string unplaced_note(uint64_t files);

// What a scan that met entries it could not map says once at its end,
// without program name or newline; empty when `entries` is 0.
std::string unmeasured_note(uint64_t entries);

constexpr size_t kUnreadableKept = 5;

// Readers that suit this machine: its online processors, bounded where more
// stopped paying when measured.
unsigned default_thread_count();
// SHARDLENS_THREADS when set, else the default. A value that is not a whole
// number from 1 to kMaxThreads gives 0 and the reason in `error`.
unsigned thread_count(std::string* error);
constexpr unsigned kMaxThreads = 1024;

// SHARDLENS_SCAN as a Reading: "files", "metadata", unset = choose. Any
// other value gives false and the reason in `error`.
bool reading_from_environment(Reading* reading, std::string* error);

// Walks `root` on its own mount, as a depth-first walk that lists each
// directory before its entries, entries in the order the directory returns
// them; regular files and directories become records. With
// `options.reading` other than `files`, the records may instead be read
// from the file system's own metadata (btrfs tree search, XFS reverse
// mapping, ext4 mounted read-only): the same records in the same order.
// Every record reaches the consumer placed on the device (placement.h),
// rated from its placed runs.
Summary walk(const std::string& root, Consumer& consumer, Progress& progress, const Options& options);

// Measures each named file as shardscore names them: the path itself, not
// followed when it is a link.
void measure(const std::vector<std::string>& paths, OperandConsumer& consumer, const Options& options);

// Prints the record count line that ends every scan of a tree.
void print_record_count(uint64_t records);
// What a record store keeps of a scan's summary at its end; the unplaced
// and unmeasured counts are the store's own, kept as records come.
record::ScanReport report_of(const Summary& summary);

} // namespace scan
