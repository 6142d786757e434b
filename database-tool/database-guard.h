// Keeps the database file and its journal from being redirected by whoever
// else can write to the working directory: no symbolic link, no second hard
// link, no file of another user is ever opened under the database's name.
#pragma once

// Makes every later sqlite3_open of `name` (a plain file name in the working
// directory) go through the guard, for the database and the files SQLite
// keeps beside it (`-journal`, `-wal`, `-shm`). SQLite itself opens them,
// but through an open() of ours: it creates a file only where none exists
// (O_EXCL), never follows a link (O_NOFOLLOW), and hands SQLite the
// descriptor only after fstat shows a regular file with one link owned by
// the effective user. The name stays relative, so it is resolved against
// the working directory the process holds, not a path someone could
// re-point half way. A refusal is said once on standard error; SQLite then
// fails to open the file. False when SQLite has no unix VFS to guard.
bool guard_database_files(const char* name);
