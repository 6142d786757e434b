// SPDX-License-Identifier: GPL-2.0-or-later
// shardscore: prints how much slower each named file is to read than if it
// were in one piece, one line per file whose extents can be read, in the
// order the files were named; with -v, each file's runs as they lie on the
// device.
#include "kernel/extent-reader.h"
#include "placement/placement.h"
#include "record/severity.h"
#include "text/output-check.h"
#include "scan/scan.h"
#include "text/terminal-text.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "Usage: shardscore [-k] [-v] file [file] [file] ...\n";

[[noreturn]] void usage()
{
    fputs(kUsage, stdout);
    fflush(stdout);
    exit(1);
}

// What was asked for, on standard output: a success only when it got there.
[[noreturn]] void answer(const std::string& text)
{
    fputs(text.c_str(), stdout);
    exit(standard_output_written("shardscore") ? 0 : 1);
}

// The long options answer on their own; "--" before a file named like one
// still measures it.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Why an operand was not measured, in the words of the other file tools.
std::string reason(int error)
{
    switch (error) {
    case 0:
        return "not a regular file or directory";
    case ELOOP:
        return "a symbolic link, not followed";
    case EOPNOTSUPP:
        return "the file system tells no extents";
    default:
        return strerror(error);
    }
}

// One line per measured file on standard output, which scripts read; each
// operand that could not be measured is named on standard error.
class Printer : public scan::OperandConsumer {
public:
    Printer(const std::vector<std::string>& paths, bool thousandths) : paths_(paths), thousandths_(thousandths) {}

    void take(size_t index, const record::Record* record, int error) override
    {
        const char* path = paths_[index].c_str();
        if (record == nullptr) {
            failed_ = true;
            fprintf(stderr, "shardscore: %s: %s\n", shown_on_stderr_(path).c_str(), reason(error).c_str());
            fflush(stderr);
            return;
        }
        if (scan::kinds_of(*record) & record::unplaced)
            ++unplaced_;
        if (thousandths_)
            printf("%7d %s\n", int(record->severity * 1000), shown_(path).c_str());
        else
            printf("%7.1f %s\n", record->severity, shown_(path).c_str());
    }
    bool failed() const { return failed_; }
    // Once, after the last line, on standard error.
    void report_unplaced() const
    {
        if (unplaced_ == 0)
            return;
        fflush(stdout);
        fprintf(stderr, "shardscore: %s\n", scan::unplaced_note(unplaced_).c_str());
        fflush(stderr);
    }

private:
    const std::vector<std::string>& paths_;
    bool thousandths_;
    bool failed_ = false;
    uint64_t unplaced_ = 0;
    // Names escaped where they reach a terminal, as they are elsewhere.
    const TerminalText shown_ = TerminalText::for_stream(stdout);
    const TerminalText shown_on_stderr_ = TerminalText::for_stream(stderr);
};

// The words for the kinds of a run, in the order they are listed.
struct KindWord {
    uint8_t kind;
    const char* word;
};
constexpr KindWord kKindWords[] = {
    {record::compressed, "compressed"}, {record::disk_estimated, "estimated"}, {record::inline_data, "inline"},
    {record::unwritten, "unwritten"},   {record::shared, "shared"},            {record::unplaced, "unplaced"},
    {record::after_hole, "hole"},       {record::past_eof, "past_eof"},
};

std::string kind_words(uint8_t kinds)
{
    std::string words;
    for (const KindWord& kind : kKindWords)
        if (kinds & kind.kind)
            words += (words.empty() ? "" : ",") + std::string(kind.word);
    return words.empty() ? "data" : words;
}

// One file's runs, one line each: the block of the file where it begins,
// the device blocks it takes (after placement: btrfs addresses translated
// through the chunk map), how many blocks it takes on disk and its kinds.
void print_runs(const std::string& path, const struct stat64& status, int64_t unit,
                const std::vector<record::Run>& runs, const std::vector<uint64_t>& offsets, bool thousandths,
                const TerminalText& shown)
{
    printf("%s: %lld bytes in blocks of %lld bytes\n", shown(path).c_str(), (long long)status.st_size,
           (long long)unit);
    printf(" run:  file block:        device blocks:    on disk: kinds:\n");
    for (size_t i = 0; i < runs.size(); ++i) {
        const record::Run& run = runs[i];
        const unsigned long long length = run.length;
        char device[64] = "-";
        if (run.placed())
            snprintf(device, sizeof device, "%llu..%llu", (unsigned long long)run.start,
                     (unsigned long long)(run.start + length - 1));
        const unsigned long long offset = i < offsets.size() ? offsets[i] : 0;
        printf("%4zu: %12llu %22s: %10llu  %s\n", i, offset, device, length, kind_words(run.kind).c_str());
    }
    const double rated = severity::of_runs(runs, unit);
    if (thousandths)
        printf("%s: %zu runs, severity %d\n", shown(path).c_str(), runs.size(), int(rated * 1000));
    else
        printf("%s: %zu runs, severity %.1f\n", shown(path).c_str(), runs.size(), rated);
}

// The -v listing of every operand; true when each could be read.
bool list_runs(const std::vector<std::string>& paths, bool thousandths)
{
    const TerminalText shown = TerminalText::for_stream(stdout);
    const TerminalText shown_on_stderr = TerminalText::for_stream(stderr);
    extents::Reader reader(true, nullptr);
    std::vector<record::Run> runs;
    std::vector<uint64_t> offsets;
    bool all_read = true;
    uint64_t unplaced = 0;
    for (const std::string& path : paths) {
        runs.clear();
        offsets.clear();
        struct stat64 status;
        int64_t unit = lstat64(path.c_str(), &status) == 0
                           ? placement::read_placed_runs(reader, path.c_str(), &status, runs, &offsets)
                           : 0;
        if (unit <= 0) {
            const int error = errno == EINVAL ? 0 : errno;
            fflush(stdout);
            fprintf(stderr, "shardscore: %s: %s\n", shown_on_stderr(path).c_str(), reason(error).c_str());
            fflush(stderr);
            all_read = false;
            continue;
        }
        for (const record::Run& run : runs)
            if (run.kind & record::unplaced) {
                ++unplaced;
                break;
            }
        print_runs(path, status, unit, runs, offsets, thousandths, shown);
    }
    if (unplaced != 0) {
        fflush(stdout);
        fprintf(stderr, "shardscore: %s\n", scan::unplaced_note(unplaced).c_str());
        fflush(stderr);
    }
    return all_read;
}

} // namespace

int main(int argc, char* argv[])
{
    bool thousandths = false;
    bool runs = false;
    for (int c; (c = getopt_long(argc, argv, "kv", kLongOptions, nullptr)) != -1;) {
        if (c == 'h')
            answer(kUsage);
        if (c == 'V')
            answer(std::string("shardscore ") + SHARDLENS_VERSION + "\n");
        if (c != 'k' && c != 'v')
            usage(); // getopt has said what was wrong
        (c == 'k' ? thousandths : runs) = true;
    }
    if (optind == argc)
        usage();
    std::string error;
    scan::Options options;
    options.threads = scan::thread_count(&error);
    if (options.threads == 0) {
        fprintf(stderr, "shardscore: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::string> paths(argv + optind, argv + argc);
    if (runs) {
        const bool all_read = list_runs(paths, thousandths);
        return standard_output_written("shardscore") && all_read ? 0 : 1;
    }
    Printer printer(paths, thousandths);
    scan::measure(paths, printer, options);
    printer.report_unplaced();
    const bool written = standard_output_written("shardscore");
    return printer.failed() || !written ? 1 : 0;
}
