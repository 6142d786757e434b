// SPDX-License-Identifier: GPL-2.0-or-later
#include "save-scan.h"

#include "scan-report.h"
#include "scan/scan.h"
#include "stream/saved-scan.h"
#include "text/terminal-text.h"
#include "whole-file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns one walk of a directory into a saved scan file. command_save() checks the arguments, the
// environment settings and the directory first, then creates the output, so a bad request fails
// before any file is made. The walk streams its records straight into the new file's descriptor,
// and publish() comes last, once both the walk and the writing have succeeded. Each failure
// reports its reason on standard error and returns before that point.
const int kOk = 0;
const int kFailed = 1;
const int kMissingArgument = 2;

void report_error(const std::string& message)
{
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::fflush(stderr);
}

// Escaping follows the stream the text will reach, so callers pass the stream they then print to:
// standard output and standard error may differ in being a terminal.
std::string quoted(FILE* stream, const std::string& path)
{
    return "\"" + TerminalText::for_stream(stream)(path) + "\"";
}

// The options a scan takes from the environment; false, having said why,
// when a setting is not understood.
bool options_from_environment(scan::Options& options)
{
    std::string error;
    options.threads = scan::thread_count(&error);
    // A thread count of 0 marks a setting that was not understood. The || stops there, so `error`
    // keeps the text of the first setting that failed.
    if (options.threads == 0 || !scan::reading_from_environment(&options.reading, &error)) {
        report_error(error);
        return false;
    }
    return true;
}

// Why the walk's records are not worth saving; empty when they are.
std::string walk_failure(const std::string& dir, const scan::Summary& summary, scan::Reading reading)
{
    // Tested before the outcome: when metadata was demanded, an empty read_as is a failure by
    // itself, whatever the walk reports.
    if (reading == scan::Reading::metadata && summary.read_as.empty())
        return "SHARDLENS_SCAN=metadata, but the metadata cannot be read: " +
               TerminalText::for_stream(stderr)(summary.why_not_metadata);
    if (summary.outcome != scan::Outcome::failed)
        return std::string();
    if (!summary.why_not_metadata.empty())
        return TerminalText::for_stream(stderr)(summary.why_not_metadata);
    return "can't scan " + quoted(stderr, dir) + " (it could not be read)";
}

std::string cannot_save(const char* file)
{
    // Takes the reason from errno, so the caller must have the cause of the failure there.
    return "can't save the scan to " + quoted(stderr, file) + " (" + std::strerror(errno) + ")";
}

} // namespace

int command_save(const char* dir, const char* file)
{
    if (!dir || !file) {
        report_error(dir ? "no file specified" : "no path specified");
        return kMissingArgument;
    }
    scan::Options options;
    if (!options_from_environment(options))
        return kMissingArgument;
    struct stat status;
    if (stat(dir, &status) != 0) {
        report_error("can't scan " + quoted(stderr, dir) + " (" + std::strerror(errno) + ")");
        return kFailed;
    }
    // The saved scan lists every path the walk saw: in a directory of
    // someone else's, for this user's eyes only.
    WholeFile saved;
    std::string why;
    // Created before the walk, so a destination that cannot be written is reported at once and not
    // after a long scan.
    if (!saved.create(file, WholeFile::Readers::owner_in_others_directory, &why)) {
        report_error(cannot_save(file));
        return kFailed;
    }

    std::printf("scanning %s ... ", quoted(stdout, dir).c_str());
    std::fflush(stdout);
    scan_stream::Writer writer(saved.fd());
    bool written = false;
    const scan::Summary summary = scan_stream::write_scan(dir, writer, options, written);
    const std::string failure = walk_failure(dir, summary, options.reading);
    // The walk's failure is reported ahead of a write failure.
    if (!failure.empty()) {
        std::printf("\n");
        report_error(failure);
        return kFailed;
    }
    scan::print_record_count(summary.records);
    std::printf("done.\nsaving the scan to %s ... ", quoted(stdout, file).c_str());
    std::fflush(stdout);
    report_walk_end(summary, options.reading);
    // The writer keeps its own error, as the reports printed since the write may have changed
    // errno; cannot_save() reads it from there.
    if (!written)
        errno = writer.error();
    // An incomplete stream never reaches publish(), because the || stops at a failed write.
    if (!written || !saved.publish(&why)) {
        std::printf("\n");
        report_error(cannot_save(file));
        return kFailed;
    }
    std::printf("done.\n");
    return kOk;
}
