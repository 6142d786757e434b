// SPDX-License-Identifier: GPL-2.0-or-later
// Keeps the database file and its journal from being redirected by whoever
// else can write to the working directory: no symbolic link, no second hard
// link, no file of another user is ever opened under the database's name.
#pragma once

#include <string>

// Makes every later sqlite3_open of `name` (a plain file name in the working
// directory) go through the guard, for the database and the files SQLite
// keeps beside it (`-journal`, `-wal`, `-shm`). SQLite itself opens them,
// but through an open() of ours: it creates a file only where none exists
// (O_EXCL), never follows a link (O_NOFOLLOW), and hands SQLite the
// descriptor only after fstat shows a regular file with one link owned by
// the effective user. Such a check can be raced by whoever may rename
// names in the directory, so the database is only ever read through its
// name, and a WAL or its shared memory (which SQLite writes even to read)
// that already stood in a directory others may write to is refused. SQLite
// never changes a file's owner here. The name stays relative, so it is
// resolved against the working directory the process holds, not a path
// someone could re-point half way. A directory under the name fails to
// open, silently, as it would without the guard. A refusal is said once on
// standard error; SQLite then fails to open the file. False when SQLite
// has no unix VFS to guard.
bool guard_database_files(const char* name);

// Makes SQLite reach the file open at `fd` under `*token`, a name that
// stands in no directory: every open of it is a copy of `fd`, and the
// names SQLite would derive from it for a journal cannot exist. For a scan's
// new database, which must never be reached through a name someone else
// could replace. Needs guard_database_files first; false when it failed.
bool serve_new_database(int fd, std::string* token);

// False, said once on standard error as the guard says it, when a file
// SQLite keeps beside the database (`-journal`, `-wal`, `-shm`) has a name
// in the working directory and is not a file the guard would open: a
// planted link, a file of another user. A scan refuses to replace the
// database then, as it refused to use it before.
bool companions_unplanted(const char* name);
