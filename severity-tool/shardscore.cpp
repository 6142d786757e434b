// shardscore: prints how much slower each named file is to read than if it
// were in one piece, one line per file whose extents can be read.
#include "clusters.h"
#include "output-check.h"
#include "terminal-text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void usage()
{
    printf("Usage: shardscore [-k] file [file] [file] ...\n");
    fflush(stdout);
    exit(1);
}

// Anything that cannot be measured (missing, unreadable, a link, a device,
// no extent interface) is left out without a word: the output stays one
// clean line per measured file for scripts.
void print_severity(Clusters& engine, const char* path, bool thousandths)
{
    struct stat64 status;
    if (stat64(path, &status) != 0)
        return;
    Clusters::f_info record;
    if (!engine.get_file_extents(path, &status, &record))
        return;
    static const TerminalText shown = TerminalText::for_stream(stdout);
    if (thousandths)
        printf("%7d %s\n", int(record.severity * 1000), shown(path).c_str());
    else
        printf("%7.1f %s\n", record.severity, shown(path).c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    bool thousandths = false;
    for (int c; (c = getopt(argc, argv, "k")) != -1;) {
        if (c != 'k')
            usage(); // getopt has said what was wrong
        thousandths = true;
    }
    if (optind == argc)
        usage();

    Clusters engine;
    for (int i = optind; i < argc; ++i)
        print_severity(engine, argv[i], thousandths);
    return standard_output_written("shardscore") ? 0 : 1;
}
