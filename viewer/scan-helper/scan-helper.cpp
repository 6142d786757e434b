// The privileged half of "Open as administrator...": started through
// pkexec with one absolute directory, it scans that tree with the engine
// and streams the records to its standard output for the viewer, which
// stays unprivileged. It trusts nothing it inherits from its caller and
// reads nothing but the tree.
#include "stream/saved-scan.h"

#include "scan/scan.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Exit statuses; pkexec keeps 126 and 127 for its own failures.
constexpr int kScanned = 0;
constexpr int kScanFailed = 1;
constexpr int kRefused = 2;

// How often the viewer hears which directory is being read; each report
// also hands over the records gathered since the last.
constexpr std::chrono::milliseconds kProgressInterval(100);

void say(const std::string& text)
{
    std::fprintf(stderr, "shardlens-scan-helper: %s\n", text.c_str());
}

void keep_descriptor_open(int fd, int flags)
{
    if (fcntl(fd, F_GETFD) != -1)
        return;
    int null = open("/dev/null", flags);
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
}

// Drops what the caller handed down: environment, descriptors beyond the
// three standard ones (standard input reads nothing), signal dispositions
// and mask, the working directory and umask; and forbids gaining privileges
// by exec, should anything in the process ever try.
void drop_inheritance()
{
    umask(077);
    clearenv();
    if (chdir("/") != 0)
        say("cannot change to /");
    keep_descriptor_open(1, O_WRONLY);
    keep_descriptor_open(2, O_WRONLY);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        close(null);
    }
    close_range(3, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        signal(signal_number, SIG_DFL); // fails harmlessly for those that cannot change
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// The stream gets a descriptor of its own, and standard output goes to
// standard error: the engine's few lines for standard output must not land
// among the frames.
int take_stream_descriptor()
{
    int stream = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (stream >= 0)
        dup2(2, 1);
    return stream;
}

// Ends the process as soon as the reader of a pipe or socket goes away,
// even while the walk is between records (a slow device, a huge
// directory). A descriptor of another kind never reports an error here.
void end_with_reader(int stream)
{
    struct stat status;
    if (fstat(stream, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return;
    std::thread([stream] {
        struct pollfd watched = {stream, 0, 0};
        while (poll(&watched, 1, -1) < 0 || (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
            continue;
        _exit(kScanFailed);
    }).detach();
}

// Empty when `argc`/`argv` name one absolute path of an existing directory;
// otherwise why not.
std::string refusal_of(int argc, char* argv[])
{
    if (argc != 2)
        return "takes exactly one argument, the absolute path of a directory";
    const std::string path = argv[1];
    if (path.empty() || path[0] != '/')
        return "the path must be absolute: " + path;
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return "no such directory: " + path;
    if (!S_ISDIR(status.st_mode))
        return "not a directory: " + path;
    return std::string();
}

} // namespace

int main(int argc, char* argv[])
{
    drop_inheritance();
    const int stream = take_stream_descriptor();
    if (stream < 0) {
        say("no standard output to stream to");
        return kScanFailed;
    }
    scan_stream::Writer writer(stream);
    writer.header();

    scan_stream::Ending ending;
    ending.message = refusal_of(argc, argv);
    if (!ending.message.empty()) {
        say(ending.message);
        ending.summary.outcome = scan::Outcome::failed;
        writer.end(ending);
        return kRefused;
    }

    end_with_reader(stream);
    const std::string root = argv[1];
    scan::Options options;
    options.threads = scan::default_thread_count();
    // The reader an in-process scan of the same tree would choose. The
    // environment that could force one is the caller's, dropped above.
    options.reading = scan::Reading::choose;
    scan::Progress progress;
    scan_stream::StreamConsumer consumer(writer, &progress, kProgressInterval);
    ending.summary = scan::walk(root, consumer, progress, options);
    if (ending.summary.outcome == scan::Outcome::failed)
        ending.message = "cannot read the directory " + root;
    if (!writer.end(ending))
        return kScanFailed; // the reader went away
    return ending.summary.outcome == scan::Outcome::failed ? kScanFailed : kScanned;
}
