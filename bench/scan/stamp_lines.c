// SPDX-License-Identifier: GPL-2.0-or-later
/* Reads standard input and prints, on standard error, the microseconds from
 * its own start until a line holding MARK arrived and until the input
 * ended: with a program's flushed output piped in, how long its work after
 * MARK took.
 *
 * usage: program | stamp_lines MARK       prints "mark US end US"
 */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: stamp_lines MARK\n");
        return 2;
    }
    const long long start = now_us();
    long long mark = -1;
    char buffer[65536];
    size_t kept = 0;
    for (;;) {
        ssize_t got = read(0, buffer + kept, sizeof buffer - 1 - kept);
        if (got <= 0)
            break;
        kept += (size_t)got;
        buffer[kept] = '\0';
        if (mark < 0 && strstr(buffer, argv[1]))
            mark = now_us() - start;
        if (kept > sizeof buffer / 2) { /* keep the tail, where a mark may be split */
            memmove(buffer, buffer + kept - 256, 256);
            kept = 256;
        }
    }
    fprintf(stderr, "mark %lld end %lld\n", mark, now_us() - start);
    return 0;
}
