// SPDX-License-Identifier: GPL-2.0-or-later
// A tree far deeper than PATH_MAX, scanned under an address-space limit:
// the walk's memory has to follow its entries, not the sum of their paths,
// which grows with the square of the depth.
#include "scan/scan.h"
#include "scan/scan-jobs.h"
#include "scan/scan-progress.h"

#include "sources/ext4-image-scan.h"

#include "loopfs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr int kLevels = 2000;
constexpr size_t kNameLength = 255; // paths of 510 KB at the bottom: 510 MB summed over the levels
constexpr rlim_t kAddressSpace = rlim_t(512) << 20;
constexpr int kFileBytes = 5000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // their shadow memory alone passes any such limit
#else
constexpr bool kSanitized = false;
#endif

// `levels` directories one inside the other below `root`, each named
// `name`, and one file at the bottom; made relative to open directories,
// since the paths pass PATH_MAX long before the bottom.
bool make_deep_tree(const std::string& root, const std::string& name, int levels)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < levels; ++level) {
        int child = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                          : -1;
        close(fd);
        fd = child;
    }
    if (fd < 0)
        return false;
    int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string data(kFileBytes, 'x');
    const bool written = file >= 0 && write(file, data.data(), data.size()) == ssize_t(data.size());
    if (file >= 0)
        close(file);
    close(fd);
    return written;
}

// Checks each record as it comes against the path it must have, keeping
// only the one path expected next.
struct DeepTreeChecker : scan::Consumer {
    DeepTreeChecker(const std::string& root, const std::string& name) : expected(root), step("/" + name) {}
    bool take(record::Record&& record) override
    {
        const bool bottom = taken == kLevels + 1;
        const std::string& path = bottom ? expected + "/file" : expected;
        if (record.name != path || record.is_dir != (bottom ? 0 : 1) || (bottom && record.size != kFileBytes))
            wrong = true;
        if (taken < kLevels) // the file lies in the deepest directory
            expected += step;
        ++taken;
        return !wrong;
    }
    std::string expected;
    const std::string step;
    int taken = 0;
    bool wrong = false;
};

enum ChildStatus { kAllRight = 0, kNoLimit = 10, kNotDone, kWrongCount, kWrongRecord, kThrew };

// A scan of the tree into the checker; true when it finished.
using DeepScan = std::function<bool(DeepTreeChecker& checker)>;

// Runs `scan_into` in a child under the limit, so that running out of
// memory ends the child, not the test program.
int scan_in_limited_child(const std::string& root, const std::string& name, const DeepScan& scan_into)
{
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {kAddressSpace, kAddressSpace};
        if (!kSanitized && setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(kNoLimit);
        DeepTreeChecker checker(root, name);
        bool done = false;
        // Nothing may leave the child but _exit: the test body's fixtures
        // (the mount) belong to the parent.
        try {
            done = scan_into(checker);
        } catch (...) {
            _exit(kThrew);
        }
        if (checker.wrong)
            _exit(kWrongRecord);
        if (!done)
            _exit(kNotDone);
        _exit(checker.taken == kLevels + 2 ? kAllRight : kWrongCount);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

std::string described(int status)
{
    if (status < 0)
        return "the child could not be started";
    if (WIFSIGNALED(status))
        return "the child died of signal " + std::to_string(WTERMSIG(status)) + " (out of memory?)";
    switch (WEXITSTATUS(status)) {
    case kAllRight: return "every record right";
    case kNoLimit: return "the limit could not be set";
    case kNotDone: return "the scan did not finish";
    case kWrongCount: return "records missing or extra";
    case kWrongRecord: return "a record with the wrong path, kind or size";
    case kThrew: return "the scan threw (out of memory?)";
    default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
}

} // namespace

TEST(DeepTree, TwoThousandLevelsFitInHalfAGibibyteWithEveryPathWhole)
{
    const std::string unavailable = testsupport::loop_unavailable_reason();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    testsupport::LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string name(kNameLength, 'n');
    const std::string root = fs.path("deep"); // away from lost+found
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(make_deep_tree(root, name, kLevels));

    // One reader on the walk's own thread, and a pool with batches in flight.
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("file by file, threads " + std::to_string(threads));
        const int status = scan_in_limited_child(root, name, [&](DeepTreeChecker& checker) {
            scan::Progress progress;
            scan::Options options;
            options.threads = threads;
            return scan::walk(root, checker, progress, options).outcome == scan::Outcome::done;
        });
        EXPECT_TRUE(status == 0) << described(status);
    }

    // The image's own metadata, read while the kernel keeps it still. The
    // records waiting for the consumer carry the deep paths whole: the
    // consumer's late start lets the reader run ahead as far as the
    // hand-over lets it.
    ASSERT_TRUE(fs.remount_readonly());
    SCOPED_TRACE("ext4 metadata");
    const int status = scan_in_limited_child(root, name, [&](DeepTreeChecker& checker) {
        ext4_image_scan::Options options;
        options.inside = "/deep";
        options.name_root = root;
        std::string message;
        const auto outcome = ext4_image_scan::scan(
            fs.device(), options,
            [&](record::Record&& record) {
                if (checker.taken == 0)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                return checker.take(std::move(record));
            },
            &message);
        return outcome == ext4_image_scan::Outcome::done;
    });
    EXPECT_TRUE(status == 0) << described(status);
}

// The walk names entries by a chain of directory names; a chain deeper than
// any stack is let go when the last entry holding it is done with it.
TEST(DeepTree, AMillionLevelChainOfNamesIsReleasedAndSpelledOut)
{
    constexpr int kChain = 1000000;
    auto node = std::make_shared<const scan::PathNode>(nullptr, "/top/");
    for (int level = 0; level < kChain; ++level)
        node = std::make_shared<const scan::PathNode>(node, "d");
    const std::string path = scan::full_path(node.get(), "f");
    EXPECT_EQ(path.size(), 5 + 2 * size_t(kChain) + 1);
    EXPECT_EQ(path.substr(0, 9), "/top/d/d/"); // the root's slash is not doubled
    EXPECT_EQ(path.substr(path.size() - 4), "/d/f");
    node.reset();
}
