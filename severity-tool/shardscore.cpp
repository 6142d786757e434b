// SPDX-License-Identifier: GPL-2.0-or-later
// shardscore: prints how much slower each named file is to read than if it
// were in one piece, one line per file whose extents can be read, in the
// order the files were named.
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

const char kUsage[] = "Usage: shardscore [-k] file [file] [file] ...\n";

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

} // namespace

int main(int argc, char* argv[])
{
    bool thousandths = false;
    for (int c; (c = getopt_long(argc, argv, "k", kLongOptions, nullptr)) != -1;) {
        if (c == 'h')
            answer(kUsage);
        if (c == 'V')
            answer(std::string("shardscore ") + SHARDLENS_VERSION + "\n");
        if (c != 'k')
            usage(); // getopt has said what was wrong
        thousandths = true;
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
    Printer printer(paths, thousandths);
    scan::measure(paths, printer, options);
    printer.report_unplaced();
    const bool written = standard_output_written("shardscore");
    return printer.failed() || !written ? 1 : 0;
}
