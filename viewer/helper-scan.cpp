#include "helper-scan.h"

#include "clusters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// How often a blocked read looks at the stop request.
constexpr int kStopPollMilliseconds = 100;
constexpr size_t kReadBytes = 64 * 1024;

// pkexec's own exit statuses.
constexpr int kLauncherDismissed = 126;
constexpr int kLauncherRefused = 127;

// Starts `argv` with its standard output into a new pipe; the pipe's read
// end, or -1.
int start_child(const std::vector<std::string>& argv, pid_t& child)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

// Feeds the stream to the decoder until it ends, breaks or a stop is
// asked for; true when a stop ended it.
bool decode_until_end(int stream, scan_stream::Decoder& decoder, const scan::Progress& progress)
{
    std::vector<uint8_t> buffer(kReadBytes);
    while (decoder.state() == scan_stream::Decoder::State::reading) {
        if (progress.stop_requested())
            return true;
        struct pollfd watched = {stream, POLLIN, 0};
        int ready = poll(&watched, 1, kStopPollMilliseconds);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        ssize_t got = ready < 0 ? -1 : read(stream, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            decoder.finish();
        else
            decoder.feed(buffer.data(), size_t(got));
    }
    return false;
}

int wait_for(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        continue;
    return status;
}

std::string launcher_failure(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLauncherDismissed)
        return "Authentication was cancelled; nothing was scanned";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLauncherRefused)
        return "Not authorized to scan as administrator, or polkit could not ask; nothing was scanned";
    return std::string();
}

// Hands the stream's device and records to the engine as its walk would.
// The helper placed the runs on the device already: they are taken as they
// come, never translated again.
class EngineRecords : public scan::Consumer {
public:
    EngineRecords(Clusters& engine, std::atomic<bool>* began) : engine_(engine), began_(began) {}
    void begin(uint64_t device_blocks, int64_t block_size) override
    {
        engine_.begin_records(device_blocks, block_size); // forgets the last scan's facts too
        if (began_)
            began_->store(true, std::memory_order_release);
    }
    bool take(Clusters::f_info&& record) override
    {
        if (scan::kinds_of(record) & Clusters::unplaced)
            ++unplaced_files;
        engine_.add_record(std::move(record));
        return true;
    }

    uint64_t unplaced_files = 0;

private:
    Clusters& engine_;
    std::atomic<bool>* began_;
};

} // namespace

HelperCommand installed_helper_command()
{
    // Beside the running viewer, where the package puts it; the polkit
    // action is granted for that canonical path only.
    std::string helper = SHARDLENS_SCAN_HELPER_FROM_BINDIR;
    char* viewer = realpath("/proc/self/exe", nullptr);
    if (viewer != nullptr) {
        std::string beside = viewer;
        free(viewer);
        beside = beside.substr(0, beside.rfind('/') + 1) + helper;
        char* resolved = realpath(beside.c_str(), nullptr);
        helper = resolved ? resolved : beside;
        free(resolved);
    }
    return {SHARDLENS_SCAN_LAUNCHER, helper};
}

HelperScanResult scan_through_helper(const HelperCommand& command, const std::string& root,
                                     scan::Consumer& consumer, scan::Progress& progress)
{
    progress.start();
    struct ProgressEnd {
        scan::Progress& progress;
        ~ProgressEnd() { progress.finish(); }
    } progress_end{progress};

    HelperScanResult result;
    result.summary.outcome = scan::Outcome::failed;
    const std::string& first = command.launcher.empty() ? command.helper : command.launcher;
    if (access(first.c_str(), X_OK) != 0) {
        result.message = command.launcher.empty() ? "The scan helper " + first + " is not installed"
                                                  : "polkit is not installed (no " + first +
                                                        "); cannot scan as administrator";
        return result;
    }
    std::vector<std::string> argv;
    if (!command.launcher.empty())
        argv.push_back(command.launcher);
    argv.push_back(command.helper);
    argv.push_back(root);
    pid_t child;
    int stream = start_child(argv, child);
    if (stream < 0) {
        result.message = "Cannot start " + first;
        return result;
    }

    scan_stream::Decoder decoder(consumer, progress);
    const bool stopped = decode_until_end(stream, decoder, progress);
    close(stream); // a helper still writing ends on the closed pipe
    if (stopped)
        kill(child, SIGTERM); // reaches the launcher while it still waits for authentication
    const int status = wait_for(child);

    result.began = decoder.began();
    if (stopped) {
        result.summary.outcome = scan::Outcome::stopped;
        result.summary.records = decoder.records();
    } else if (decoder.state() == scan_stream::Decoder::State::ended) {
        result.summary = decoder.ending().summary;
        result.message = decoder.ending().message;
    } else {
        result.summary.records = decoder.records();
        std::string refused = decoder.began() ? std::string() : launcher_failure(status);
        result.message = refused.empty() ? "The scan as administrator broke off: " + decoder.error() : refused;
    }
    return result;
}

HelperScanResult scan_into_engine(const HelperCommand& command, const std::string& root, Clusters& engine,
                                  std::atomic<bool>* began)
{
    EngineRecords records(engine, began);
    HelperScanResult result = scan_through_helper(command, root, records, engine.progress);
    if (result.began) {
        engine.unplaced_files = records.unplaced_files;
        engine.addresses = result.summary.addresses;
        engine.end_records(result.summary.outcome == scan::Outcome::stopped, result.summary.unreadable,
                           result.summary.first_unreadable);
    }
    return result;
}
