/*
 * Starts a shell command in a child whose standard streams are a new pseudo-terminal, collects
 * what it writes through the master side until the terminal closes, then reaps the child for its
 * exit status.
 */
#include "terminal.h"

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

int run_on_terminal(const std::string& cmd, std::string* out)
{
    out->clear();
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return -1;
    if (child == 0) {
        struct termios settings;
        if (tcgetattr(STDIN_FILENO, &settings) == 0) {
            // Done in the child before the exec, so the setting holds before the command can write
            // its first byte.
            settings.c_oflag &= ~OPOST;
            tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        }
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char buffer[4096];
    for (;;) { // ends with EIO once the last writer has closed the terminal
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            out->append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(master);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace testsupport
