// SPDX-License-Identifier: GPL-2.0-or-later
// The file a scan writes its database into: created exclusively beside the
// database under a name no one can predict, reached only through its
// descriptor, and renamed over the database once it is complete. Nothing
// that already has a name in the directory is ever opened for writing, so
// whoever else may write to the directory can neither redirect the scan
// into another file nor have one truncated or given away; and the database
// it replaces stays whole until the rename, whatever ends the scan.
#pragma once

#include <string>

class NewDatabase {
public:
    NewDatabase() = default;
    ~NewDatabase(); // removes the file unless it was published
    NewDatabase(const NewDatabase&) = delete;
    NewDatabase& operator=(const NewDatabase&) = delete;

    // Creates the new file beside `name`, a plain file name in the working
    // directory, first removing what earlier scans that were killed left
    // behind. Readable by the user alone when the directory is another
    // user's; else 0644 under the umask, or the permissions of the database
    // it will replace. False with the reason in `*error`.
    bool create(const char* name, std::string* error);
    // The descriptor SQLite is to write through; owned by this object.
    int fd() const { return fd_; }
    // Makes the content durable and renames it over the database.
    bool publish(std::string* error);
    // Removes the new file; the database keeps its earlier content.
    void discard();

private:
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporary_name_;
};
