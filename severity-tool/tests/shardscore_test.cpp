// SPDX-License-Identifier: GPL-2.0-or-later
// shardscore as a process: usage errors, the two output formats on files of
// known layout, and operands that are skipped without a word.
#include "btrfs-layout.h"
#include "loopfs.h"
#include "other-user.h"
#include "terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>

namespace {

const std::string kUsage = "Usage: shardscore [-k] [-v] file [file] [file] ...\n";

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs shardscore with `args` (already quoted) in `dir`; a hang is killed.
Result shardscore(const std::string& args, const std::string& dir = ".")
{
    Result r;
    r.status = testsupport::run_process("cd " + testsupport::shell_quote(dir) + " && timeout 60 " +
                                            SHARDSCORE + " " + args,
                                        &r.out, &r.err);
    return r;
}

struct UsageCase {
    const char* args;
    bool getopt_complains;
};

// --help and --version answer on standard output with status 0, whatever
// follows.
TEST(Shardscore, HelpAndVersion)
{
    const std::string version = std::string("shardscore ") + SHARDLENS_VERSION + "\n";
    struct Case {
        const char* args;
        const std::string& out;
    };
    for (const Case& c : {Case{"--help", kUsage}, Case{"--help /etc/hostname", kUsage}, Case{"-k --help", kUsage},
                          Case{"--version", version}, Case{"--version --help", version}}) {
        SCOPED_TRACE(c.args);
        Result r = shardscore(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    Result unknown = shardscore("--helpme /etc/hostname");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, kUsage);
    EXPECT_NE(unknown.err.find("unrecognized option"), std::string::npos) << unknown.err;
}

// Files of exactly known layout on a fresh ext4: two 1 MiB runs with a gap
// of 16 blocks (read through: 1.02262) or 17 blocks (a seek: 1.27613).
class Layouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        fs_.reset(new testsupport::LoopFs("ext4", 32));
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        std::string error;
        for (unsigned gap : {16u, 17u}) {
            std::string path = fs_->path("gap" + std::to_string(gap));
            ASSERT_TRUE(testsupport::write_contiguous(path, (512 + gap) * 4096, &error)) << error;
            ASSERT_TRUE(testsupport::punch_hole(path, 256 * 4096, gap * 4096, &error)) << error;
            std::vector<testsupport::Run> runs =
                testsupport::merge_touching(testsupport::filefrag_runs(path, 4096, &error));
            ASSERT_EQ(runs.size(), 2u) << "the file was not written in one piece " << error;
            ASSERT_EQ(runs[1].physical, runs[0].physical + 256 + gap);
        }
        ASSERT_TRUE(testsupport::write_empty(fs_->path("empty"), &error)) << error;
        ASSERT_EQ(mkdir(fs_->path("dir").c_str(), 0755), 0);
        sync();
    }

    std::unique_ptr<testsupport::LoopFs> fs_;
};

} // namespace

// Without a file operand, or with an unknown option, the usage text goes to
// standard output and the status is 1; getopt speaks for the bad option.
TEST(Shardscore, UsageErrors)
{
    const UsageCase cases[] = {{"", false}, {"-k", false}, {"-k -k", false},
                               {"-x /etc/hostname", true}, {"-k -x /etc/hostname", true}};
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = shardscore(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        if (c.getopt_complains)
            EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// After "--" a file named like an option is measured like any other.
TEST_F(Layouts, AFileNamedLikeAnOption)
{
    ASSERT_TRUE(testsupport::write_contiguous(fs_->path("--help"), 4096));
    ASSERT_TRUE(testsupport::write_contiguous(fs_->path("--version"), 4096));
    Result r = shardscore("-k -- --help --version", fs_->mountpoint());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "   1000 --help\n   1000 --version\n");
}

// One decimal in seven columns by default; with -k (once or more) the
// thousandths truncated, not rounded (1022.62 prints as 1022). Paths are
// printed as given, directories are measured like files.
TEST_F(Layouts, Formats)
{
    const std::string operands = "./empty gap16 gap17 dir/";
    Result plain = shardscore(operands, fs_->mountpoint());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, "    1.0 ./empty\n    1.0 gap16\n    1.3 gap17\n    1.0 dir/\n");

    const std::string thousandths = "   1000 ./empty\n   1022 gap16\n   1276 gap17\n   1000 dir/\n";
    for (const char* flags : {"-k", "-k -k"}) {
        SCOPED_TRACE(flags);
        Result r = shardscore(std::string(flags) + " " + operands, fs_->mountpoint());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, thousandths);
    }
}

// Operands that cannot be measured print nothing on standard output and
// change nothing: a missing file, a symbolic link, a FIFO without writer, a
// device, and a file on a file system without either extent interface. Each
// is named on standard error, in operand order among the fallback's own
// line, and the status says that some operand failed.
TEST_F(Layouts, UnmeasurableOperandsAreNamed)
{
    SKIP_WITHOUT_FS("tmpfs");
    testsupport::LoopFs tmp("tmpfs", 8);
    ASSERT_TRUE(tmp.ok()) << tmp.error();
    const std::string unanswered = tmp.path("data");
    ASSERT_TRUE(testsupport::write_contiguous(unanswered, 10000));
    ASSERT_EQ(symlink("gap17", fs_->path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(fs_->path("fifo").c_str(), 0644), 0);

    Result r = shardscore("-k gap16 missing link fifo /dev/null " + testsupport::shell_quote(unanswered) +
                              " gap17",
                          fs_->mountpoint());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "   1022 gap16\n   1276 gap17\n");
    EXPECT_EQ(r.err, "shardscore: missing: No such file or directory\n"
                     "shardscore: link: a symbolic link, not followed\n"
                     "shardscore: fifo: not a regular file or directory\n"
                     "shardscore: /dev/null: not a regular file or directory\n" +
                         unanswered + ", fibmap fallback failed.\n"
                     "shardscore: " + unanswered + ": the file system tells no extents\n");
}

// Operands are read on a pool but printed in the order they were named,
// failures included: one thread and many print the same bytes.
TEST_F(Layouts, ManyOperandsKeepTheirOrderOnThePool)
{
    std::string operands;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(testsupport::write_contiguous(fs_->path(name), 4096 * (i % 3 + 1)));
        operands += " " + name + (i % 10 == 0 ? " missing gap17" : " gap16");
    }
    // Operands go to the readers hundreds at a time: enough of them for
    // several batches on several readers.
    constexpr int kPasses = 5;
    std::string args = "-k";
    for (int pass = 0; pass < kPasses; ++pass)
        args += operands;
    setenv("SHARDLENS_THREADS", "1", 1);
    Result one = shardscore(args, fs_->mountpoint());
    setenv("SHARDLENS_THREADS", "8", 1);
    Result many = shardscore(args, fs_->mountpoint());
    unsetenv("SHARDLENS_THREADS");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(one.err, many.err);
    EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 200 * kPasses);
    const std::string head = "   1000 f0\n   1276 gap17\n   1000 f1\n   1022 gap16\n";
    EXPECT_EQ(many.out.substr(0, head.size()), head);
}

// A file read straight after writing has data the file system has not yet
// placed (filefrag says "delalloc"): its line is as ever, and one line on
// standard error after the last says how many such files there were.
TEST_F(Layouts, DataNotYetPlacedIsCountedOnceOnStandardError)
{
    const std::string fresh = fs_->path("fresh"), fresher = fs_->path("fresher");
    for (const std::string& path : {fresh, fresher}) {
        FILE* out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(std::string(100000, 'x').data(), 1, 100000, out), 100000u);
        ASSERT_EQ(fclose(out), 0);
    }
    Result r = shardscore("fresh gap17 fresher", fs_->mountpoint());
    std::string filefrag;
    testsupport::run_command("filefrag -v " + fresher, &filefrag);
    if (filefrag.find("delalloc") == std::string::npos)
        GTEST_SKIP() << "written back before it was read: " << filefrag;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "    1.0 fresh\n    1.3 gap17\n    1.0 fresher\n");
    EXPECT_EQ(r.err, "shardscore: 2 files have data not yet placed on the device (written moments ago); that "
                     "data is off the map and out of the severity until the file system writes it out\n");
}

// Files another user named with terminal commands and broken text: on a
// terminal each measured file is one line of visible text with its name
// escaped, for both formats; into a pipe the names are written unchanged.
TEST(Shardscore, PlantedNamesOnATerminal)
{
    SKIP_WITHOUT_LOOP();
    testsupport::OtherUser user;
    ASSERT_TRUE(user.ok()) << "useradd failed";
    testsupport::LoopFs fs("ext4", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::let_others_in(fs.mountpoint()));
    const std::string dir = fs.path("names");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(user.give(dir));
    struct Case {
        const char* name;
        const char* shown;
    };
    // In the order the shell's glob sorts them (bytes, in the C locale).
    const Case kCases[] = {
        {"back\\slash", "back\\\\slash"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"clr\x1b[2J\x1b[H", "clr\\x1b[2J\\x1b[H"},
        {"cr\rOVERWRITTEN", "cr\\rOVERWRITTEN"},
        {"esc\x1b[31mRED", "esc\\x1b[31mRED"},
        {"title\x1b]0;PWNED\x07", "title\\x1b]0;PWNED\\a"},
        {"two\nrows", "two\\nrows"},
    };
    std::string on_terminal, on_terminal_k, piped;
    for (const Case& c : kCases) {
        ASSERT_TRUE(user.make_file(dir, c.name)) << c.name;
        on_terminal += "    1.0 " + std::string(c.shown) + "\n";
        on_terminal_k += "   1000 " + std::string(c.shown) + "\n";
        piped += "    1.0 " + std::string(c.name) + "\n";
    }
    const std::string run = "cd " + dir + " && LC_ALL=C.UTF-8 " + SHARDSCORE;
    std::string out;
    EXPECT_EQ(testsupport::run_on_terminal(run + " [a-z]* 2>/dev/null", &out), 0);
    EXPECT_EQ(out, on_terminal);
    EXPECT_EQ(testsupport::run_on_terminal(run + " -k [a-z]* 2>/dev/null", &out), 0);
    EXPECT_EQ(out, on_terminal_k);
    Result r = shardscore("[a-z]*", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, piped);

    // An operand it cannot measure is named on standard error, escaped
    // there too when that is the terminal.
    ASSERT_EQ(symlink("back\\slash", (dir + "/link\x1b[2J").c_str()), 0);
    EXPECT_EQ(testsupport::run_on_terminal(run + " link* >/dev/null", &out), 1);
    EXPECT_EQ(out, "shardscore: link\\x1b[2J: a symbolic link, not followed\n");

    // So is the extent reader's own line, on a file system without extents.
    SKIP_WITHOUT_FS("tmpfs");
    testsupport::LoopFs tmp("tmpfs", 8);
    ASSERT_TRUE(tmp.ok()) << tmp.error();
    ASSERT_TRUE(testsupport::let_others_in(tmp.mountpoint()));
    ASSERT_TRUE(user.give(tmp.mountpoint()));
    ASSERT_TRUE(user.make_file(tmp.mountpoint(), "e\x1b[2J"));
    EXPECT_EQ(testsupport::run_on_terminal("cd " + tmp.mountpoint() + " && LC_ALL=C.UTF-8 " + SHARDSCORE +
                                               " e* >/dev/null",
                                           &out),
              1);
    EXPECT_EQ(out, "e\\x1b[2J, fibmap fallback failed.\nshardscore: e\\x1b[2J: the file system tells no extents\n");
}

// Lines that cannot be written (a full device, no standard output) are an
// error said on standard error, with status 1; a reader that went away
// ends the program quietly.
TEST_F(Layouts, UnwritableOutput)
{
    struct Case {
        const char* redirect;
        const char* err;
        int status;
    };
    const Case kCases[] = {
        {"> /dev/full", "shardscore: can't write to standard output (No space left on device)\n", 1},
        {">&-", "shardscore: can't write to standard output (Bad file descriptor)\n", 1},
        {"| true", "", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.redirect);
        Result r = shardscore(std::string("-k gap16 gap17 ") + c.redirect, fs_->mountpoint());
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

namespace {

// One run of `shardscore -v`, with its kinds as listed.
struct ListedRun {
    uint64_t offset, start, length;
    std::string kinds;
};

// The run lines of one file's listing; `*summary` gets its last line.
std::vector<ListedRun> listed_runs(const std::string& out, std::string* summary = nullptr)
{
    std::vector<ListedRun> runs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long offset, first, last, length;
        char kinds[256];
        if (sscanf(line.c_str(), "%*u: %llu %llu..%llu: %llu %255s", &offset, &first, &last, &length, kinds) == 5) {
            EXPECT_EQ(last + 1 - first, length) << line;
            runs.push_back({offset, first, length, kinds});
        } else if (summary) {
            *summary = line;
        }
    }
    return runs;
}

bool has_kind(const std::string& kinds, const std::string& kind)
{
    return ("," + kinds + ",").find("," + kind + ",") != std::string::npos;
}

} // namespace

// On ext4 the listing is filefrag's, joined where runs touch on the device:
// the same file blocks, device blocks and lengths, unwritten space and holes
// marked; its last line carries the severity the default output prints.
// Operands it cannot read are named as the default output names them.
TEST_F(Layouts, RunsListedAsFilefragSeesThem)
{
    std::string error;
    ASSERT_TRUE(testsupport::write_interleaved({fs_->path("x"), fs_->path("y")}, 1 << 20, &error)) << error;
    ASSERT_TRUE(testsupport::write_split_preallocated(fs_->path("prealloc"), 256, 16, 4096, &error)) << error;
    ASSERT_TRUE(testsupport::write_sparse(fs_->path("sparse"), 1 << 20, 64 << 10, 1 << 20, &error)) << error;
    sync();
    for (const char* name : {"x", "gap17", "prealloc", "sparse"}) {
        SCOPED_TRACE(name);
        Result r = shardscore(std::string("-v ") + name, fs_->mountpoint());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string summary;
        const std::vector<ListedRun> listed = listed_runs(r.out, &summary);
        const std::vector<testsupport::Run> truth =
            testsupport::merge_touching(testsupport::filefrag_runs(fs_->path(name), 4096, &error));
        ASSERT_EQ(error, "");
        ASSERT_EQ(listed.size(), truth.size()) << r.out;
        for (size_t i = 0; i < truth.size(); ++i) {
            EXPECT_EQ(listed[i].offset, truth[i].logical) << i;
            EXPECT_EQ(listed[i].start, truth[i].physical) << i;
            EXPECT_EQ(listed[i].length, truth[i].length) << i;
        }
        const std::string default_line = shardscore(name, fs_->mountpoint()).out;
        EXPECT_EQ(summary, std::string(name) + ": " + std::to_string(listed.size()) + " runs, severity " +
                               default_line.substr(default_line.find_first_not_of(' '),
                                                   default_line.find(' ', 4) - default_line.find_first_not_of(' ')));
        EXPECT_EQ(r.out.rfind(std::string(name) + ": ", 0), 0u) << r.out;
    }
    EXPECT_GT(listed_runs(shardscore("-v x", fs_->mountpoint()).out).size(), 4u) << "x is fragmented";
    bool unwritten = false;
    for (const ListedRun& run : listed_runs(shardscore("-v prealloc", fs_->mountpoint()).out))
        unwritten = unwritten || has_kind(run.kinds, "unwritten");
    EXPECT_TRUE(unwritten);
    const std::vector<ListedRun> sparse = listed_runs(shardscore("-v sparse", fs_->mountpoint()).out);
    ASSERT_EQ(sparse.size(), 1u);
    EXPECT_EQ(sparse[0].offset, 256u);
    EXPECT_TRUE(has_kind(sparse[0].kinds, "hole")) << sparse[0].kinds;
    EXPECT_EQ(shardscore("-v -k gap17", fs_->mountpoint()).out.substr(
                  shardscore("-v -k gap17", fs_->mountpoint()).out.rfind("gap17: ")),
              "gap17: 2 runs, severity 1276\n");

    ASSERT_EQ(symlink("gap17", fs_->path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(fs_->path("fifo").c_str(), 0644), 0);
    Result failed = shardscore("-v missing link fifo gap16", fs_->mountpoint());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "shardscore: missing: No such file or directory\n"
                          "shardscore: link: a symbolic link, not followed\n"
                          "shardscore: fifo: not a regular file or directory\n");
    EXPECT_EQ(listed_runs(failed.out).size(), 2u);
}

// On btrfs the device blocks are where the data lies on the device, not
// btrfs's own addresses: the stamped file's blocks are found there in the
// image. A compressed file's runs are marked so and are as long as what
// lies on disk, each beginning where one of filefrag's extents begins once
// placed through the chunk map.
TEST(ShardscoreBtrfs, DevicePositionsAndCompressedLengths)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    const std::string plain = fs.path("plain");
    ASSERT_TRUE(testsupport::write_stamped(plain, 8, 7, &error)) << error;
    const std::string packed = fs.path("packed/words");
    ASSERT_EQ(mkdir(fs.path("packed").c_str(), 0755), 0);
    ASSERT_EQ(testsupport::run_command("chattr +c " + testsupport::shell_quote(fs.path("packed"))), 0);
    {
        std::ofstream out(packed);
        for (int i = 0; out && i < 200000; ++i)
            out << "block " << i % 97 << " run " << i % 13 << "\n";
    }
    ASSERT_EQ(testsupport::run_command("sync"), 0);

    Result r = shardscore("-v plain", fs.mountpoint());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<testsupport::Run> runs;
    for (const ListedRun& run : listed_runs(r.out))
        runs.push_back({run.offset, run.start, run.length});
    EXPECT_EQ(runs, testsupport::device_runs(plain, 4096, &error)) << error;
    EXPECT_TRUE(testsupport::image_holds_stamped(fs.image(), runs, 7, &error)) << error;

    r = shardscore("-v packed/words", fs.mountpoint());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<ListedRun> listed = listed_runs(r.out);
    ASSERT_FALSE(listed.empty()) << r.out;
    const std::vector<testsupport::Run> extents = testsupport::filefrag_runs(packed, 4096, &error);
    std::set<uint64_t> starts;
    for (const testsupport::Run& extent : testsupport::placed_extents(packed, extents, 4096, &error))
        starts.insert(extent.physical);
    std::map<uint64_t, std::string> flags_at; // filefrag's flags by the file block where each extent begins
    for (const testsupport::Run& extent : extents)
        flags_at[extent.logical] = extent.flags;
    uint64_t on_disk = 0, logical = 0, compressed = 0;
    for (const ListedRun& run : listed) {
        EXPECT_EQ(starts.count(run.start), 1u) << run.start;
        ASSERT_EQ(flags_at.count(run.offset), 1u) << run.offset;
        // btrfs leaves a piece that would not shrink as it is (the tail, say).
        EXPECT_EQ(has_kind(run.kinds, "compressed"), has_kind(flags_at[run.offset], "encoded"))
            << run.offset << ": " << run.kinds << " / " << flags_at[run.offset];
        compressed += has_kind(run.kinds, "compressed");
        on_disk += run.length;
    }
    EXPECT_GT(compressed, 0u);
    for (const testsupport::Run& extent : extents)
        logical += extent.length;
    EXPECT_LT(on_disk * 4, logical) << "on-disk lengths, not the decoded ones";
}
