// SPDX-License-Identifier: GPL-2.0-or-later
// Root scans and lists, over and over, in a directory another user owns
// and keeps rearranging: links to root's files, FIFOs and the user's own
// files come and go under every name SQLite could use beside the database.
// Long by design (it runs for its races); labelled "race" to leave out.
#include "loopfs.h"
#include "other-user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::OtherUser;
using testsupport::shell_quote;

const auto kRaceTime = std::chrono::seconds(20); // per setting of protected_hardlinks

// Each file a scan is writing beside the database, replaced by a link.
void swap_new_databases(const char* target)
{
    DIR* dir = opendir(".");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, "shardkeeper.db.new-", 19) == 0 && link(target, ".t") == 0)
            rename(".t", entry->d_name);
    closedir(dir);
}

// Runs shardtally quietly in `cwd`; its exit status, -1 when it did not exit.
int run_tally(const std::string& cwd, const std::vector<std::string>& args)
{
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(SHARDTALLY_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        if (chdir(cwd.c_str()) == 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0)
            execv(SHARDTALLY_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// What a victim must keep: its bytes, owner and permissions. (Its link
// count and change time are the attacker's to change, by linking it.)
std::string fingerprint(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    const std::string content = read_file(path);
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(content)) +
           ", mode " + std::to_string(st.st_mode & 07777) + ", owner " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid);
}

// fs.protected_hardlinks set for the object's life, then put back.
class ProtectedHardlinks {
public:
    explicit ProtectedHardlinks(const char* value) : saved_(read_file(kPath))
    {
        ok_ = !saved_.empty() && write(value);
    }
    ~ProtectedHardlinks()
    {
        if (!saved_.empty())
            write(saved_);
    }
    ProtectedHardlinks(const ProtectedHardlinks&) = delete;
    ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
    bool ok() const { return ok_; }

private:
    static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
    static bool write(const std::string& value)
    {
        std::ofstream out(kPath);
        out << value;
        return bool(out.flush());
    }
    std::string saved_;
    bool ok_ = false;
};

// The other user's loop, as fast as system calls go: under a name SQLite
// could use, picked at random, a hard link to a victim put in and taken
// out again at once (or renamed over the name), a symbolic link, a FIFO or
// a file of the user's own; now and then each new database the scan is
// writing is swapped for a link to a victim. Never returns.
[[noreturn]] void rearrange_forever(const std::string& victims)
{
    const char* const kNames[] = {"shardkeeper.db", "shardkeeper.db-journal", "shardkeeper.db-wal",
                                  "shardkeeper.db-shm"};
    std::vector<std::string> targets;
    for (const char* victim : {"open", "private", "app.db", "empty"})
        targets.push_back(victims + "/" + victim);
    unsigned seed = unsigned(getpid());
    for (unsigned round = 0;; ++round) {
        const char* name = kNames[rand_r(&seed) % 4];
        const char* target = targets[rand_r(&seed) % targets.size()].c_str();
        switch (rand_r(&seed) % 6) {
        case 0:
        case 1: // the swap that beat a check of the link count after the open
            link(target, name);
            unlink(name);
            break;
        case 2:
            if (link(target, ".x") == 0)
                rename(".x", name);
            break;
        case 3:
            unlink(name);
            symlink(target, name);
            break;
        case 4:
            unlink(name);
            mkfifo(name, 0666);
            break;
        case 5: {
            int fd = open(".o", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd >= 0 && write(fd, "not yours", 9) == 9)
                rename(".o", name);
            if (fd >= 0)
                close(fd);
            break;
        }
        }
        if (round % 64 == 0)
            swap_new_databases(targets[0].c_str());
    }
}

class TallyRace : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        user_.reset(new OtherUser);
        ASSERT_TRUE(user_->ok()) << "useradd failed";
        fs_.reset(new LoopFs("ext4", 64));
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        ASSERT_TRUE(testsupport::let_others_in(fs_->mountpoint()));
    }

    // Root's files on the same file system, under names the user can reach
    // but not list: a file anyone may write, a private one, a database of
    // another program and an empty file.
    void make_victims()
    {
        victims_ = fs_->path("victims");
        ASSERT_EQ(mkdir(victims_.c_str(), 0711), 0);
        struct Victim {
            const char* name;
            mode_t mode;
            std::string content;
        };
        const Victim kVictims[] = {
            {"open", 0666, "anyone may write this\n"},
            {"private", 0600, "root's secret\n"},
            {"app.db", 0644, ""},
            {"empty", 0600, ""},
        };
        for (const Victim& v : kVictims) {
            const std::string path = victims_ + "/" + v.name;
            std::ofstream(path, std::ios::binary) << v.content;
            ASSERT_EQ(chmod(path.c_str(), v.mode), 0);
        }
        ASSERT_EQ(testsupport::run_command("printf \"CREATE TABLE items(app TEXT); INSERT INTO items VALUES "
                                           "('own data');\" | sqlite3 " + shell_quote(victims_ + "/app.db")),
                  0);
        for (const Victim& v : kVictims)
            before_.push_back(fingerprint(victims_ + "/" + v.name));
    }

    std::vector<std::string> victim_fingerprints() const
    {
        std::vector<std::string> now;
        for (const char* name : {"open", "private", "app.db", "empty"})
            now.push_back(fingerprint(victims_ + "/" + name));
        return now;
    }

    // Scans and lists as root while the user rearranges the directory.
    void race(const std::string& label)
    {
        const std::string home = fs_->path("home-" + label);
        const std::string tree = fs_->path("tree");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_TRUE(user_->give(home));
        struct passwd* user = getpwnam(user_->name().c_str());
        ASSERT_NE(user, nullptr);
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        pid_t attacker = fork();
        if (attacker == 0) {
            if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && chdir(home.c_str()) == 0)
                rearrange_forever(victims_);
            _exit(127);
        }
        ASSERT_GT(attacker, 0);
        int scans = 0, published = 0;
        const auto end = std::chrono::steady_clock::now() + kRaceTime;
        while (std::chrono::steady_clock::now() < end) {
            published += run_tally(home, {"scan", tree}) == 0;
            ++scans;
            run_tally(home, {"top"});
        }
        kill(attacker, SIGKILL);
        int status = 0;
        waitpid(attacker, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the other user's loop ended by itself";
        std::printf("%s: %d scans, %d published\n", label.c_str(), scans, published);
        EXPECT_GT(scans, 10);
        EXPECT_GT(published, 0) << "no scan got as far as replacing the database";
        EXPECT_EQ(victim_fingerprints(), before_);
        std::string data;
        testsupport::run_command("sqlite3 " + shell_quote(victims_ + "/app.db") + " 'SELECT app FROM items'", &data);
        EXPECT_EQ(data, "own data\n");
    }

    std::unique_ptr<OtherUser> user_;
    std::unique_ptr<LoopFs> fs_;
    std::string victims_;
    std::vector<std::string> before_;
};

// Every victim keeps its bytes, owner and mode, whether or not the kernel
// stops users from linking files they cannot write.
TEST_F(TallyRace, PlantedNamesNeverReachRootsFiles)
{
    make_victims();
    const std::string tree = fs_->path("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(testsupport::write_contiguous(tree + "/" + name, 8192));
    {
        SCOPED_TRACE("fs.protected_hardlinks as the system has it");
        race("protected");
    }
    {
        SCOPED_TRACE("fs.protected_hardlinks=0");
        ProtectedHardlinks unprotected("0");
        ASSERT_TRUE(unprotected.ok());
        race("unprotected");
    }
}

} // namespace
