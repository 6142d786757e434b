#include "scan/helper-scan.h"

#include "view/clusters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The most of the launcher's standard error kept to tell why it refused;
// its complaint comes first.
constexpr size_t kKeptErrorBytes = 4096;

struct ChildPipes {
    int output = -1;
    int errors = -1;
};

void close_pipes(ChildPipes& pipes)
{
    for (int* end : {&pipes.output, &pipes.errors})
        if (*end >= 0) {
            close(*end);
            *end = -1;
        }
}

// Starts `argv` with its standard output and standard error into new pipes;
// false when it cannot.
bool start_child(const std::vector<std::string>& argv, pid_t& child, ChildPipes& pipes)
{
    int output[2];
    int errors[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(errors[1]);
    pipes = {output[0], errors[0]};
    if (rc != 0) {
        close_pipes(pipes);
        return false;
    }
    return true;
}

// Passes what the child wrote on its standard error on to ours, as before it
// had a pipe of its own, and keeps the start of it; false once it ended.
bool relay_errors(int errors, std::string& kept)
{
    char buffer[4096];
    ssize_t got = read(errors, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0)
        return false;
    if (write(STDERR_FILENO, buffer, size_t(got)) < 0) {
        // Nowhere to show it; what is kept still tells why it refused.
    }
    kept.append(buffer, std::min(size_t(got), kKeptErrorBytes - std::min(kept.size(), kKeptErrorBytes)));
    return true;
}

// What is left on the child's standard error once it has ended; never waits
// for a grandchild still holding the pipe.
void relay_remaining_errors(int errors, std::string& kept)
{
    if (errors < 0)
        return;
    fcntl(errors, F_SETFL, fcntl(errors, F_GETFL) | O_NONBLOCK);
    struct pollfd watched = {errors, POLLIN, 0};
    while (poll(&watched, 1, 0) > 0 && relay_errors(errors, kept))
        continue;
}

// Feeds the stream to the decoder until it ends, breaks or a stop is
// asked for, relaying the child's standard error meanwhile; true when a
// stop ended it.
bool decode_until_end(ChildPipes& pipes, scan_stream::Decoder& decoder, const scan::Progress& progress,
                      std::string& errors)
{
    std::vector<uint8_t> buffer(kReadBytes);
    while (decoder.state() == scan_stream::Decoder::State::reading) {
        if (progress.stop_requested())
            return true;
        struct pollfd watched[2] = {{pipes.output, POLLIN, 0}, {pipes.errors, POLLIN, 0}};
        int ready = poll(watched, pipes.errors >= 0 ? 2 : 1, kStopPollMilliseconds);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready > 0 && pipes.errors >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !relay_errors(pipes.errors, errors)) {
            close(pipes.errors);
            pipes.errors = -1;
        }
        if (ready > 0 && !(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t got = ready < 0 ? -1 : read(pipes.output, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            decoder.finish();
        else
            decoder.feed(buffer.data(), size_t(got));
    }
    return false;
}

// Waits for the child to end, still relaying its standard error: a child
// writing there after its stream would otherwise fill the pipe and wait
// on it forever.
int wait_relaying_errors(pid_t child, int& errors, std::string& kept)
{
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, errors >= 0 ? WNOHANG : 0);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            return status;
        if (ended != 0 || errors < 0)
            continue;
        struct pollfd watched = {errors, POLLIN, 0};
        if (poll(&watched, 1, kStopPollMilliseconds) > 0 && !relay_errors(errors, kept)) {
            close(errors);
            errors = -1;
        }
    }
    relay_remaining_errors(errors, kept);
    return status;
}

// pkexec refuses with the same status when no agent could ask for the
// password as when the password was wrong; only its message tells them apart.
bool no_authentication_agent(const std::string& errors)
{
    return errors.find("No authentication agent") != std::string::npos ||
           errors.find("no authentication agent") != std::string::npos;
}

std::string launcher_failure(int status, const std::string& errors)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLauncherDismissed)
        return "Authentication was cancelled; nothing was scanned";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLauncherRefused && no_authentication_agent(errors))
        return "No polkit authentication agent is running to ask for the password (start the desktop's agent, "
               "or scan with shardtally as root); nothing was scanned";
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
        engine_.add_record(std::move(record));
        return true;
    }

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
    ChildPipes pipes;
    if (!start_child(argv, child, pipes)) {
        result.message = "Cannot start " + first;
        return result;
    }

    scan_stream::Decoder decoder(consumer, progress);
    std::string errors;
    const bool stopped = decode_until_end(pipes, decoder, progress, errors);
    close(pipes.output); // a helper still writing ends on the closed pipe
    pipes.output = -1;
    if (stopped)
        kill(child, SIGTERM); // reaches the launcher while it still waits for authentication
    const int status = wait_relaying_errors(child, pipes.errors, errors);
    close_pipes(pipes);

    result.began = decoder.began();
    if (stopped) {
        result.summary.outcome = scan::Outcome::stopped;
        result.summary.records = decoder.records();
    } else if (decoder.state() == scan_stream::Decoder::State::ended) {
        result.summary = decoder.ending().summary;
        result.message = decoder.ending().message;
    } else {
        result.summary.records = decoder.records();
        std::string refused = decoder.began() ? std::string() : launcher_failure(status, errors);
        result.message = refused.empty() ? "The scan as administrator broke off: " + decoder.error() : refused;
    }
    return result;
}

HelperScanResult scan_into_engine(const HelperCommand& command, const std::string& root, Clusters& engine,
                                  std::atomic<bool>* began)
{
    EngineRecords records(engine, began);
    HelperScanResult result = scan_through_helper(command, root, records, engine.progress);
    if (result.began)
        end_streamed_records(engine, result.summary);
    return result;
}

void end_streamed_records(Clusters& engine, const scan::Summary& summary)
{
    engine.end_records(scan::report_of(summary));
}
