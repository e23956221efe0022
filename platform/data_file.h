// SPDX-License-Identifier: MIT
// Files the programs write their data into: a new file that never replaces or
// follows what is already there, an old file kept under the next free number,
// whole writes. Only this layer makes the kernel's file calls for them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// What is at a path (a symbolic link itself, not what it points to).
enum class PathKind {
    nothing,     // no such entry
    empty_file,  // a regular file of 0 bytes
    file,        // a regular file with data
    link,        // a symbolic link, dangling or not
    folder,
    fifo,
    device,      // a character or block device
    socket,
};

// Looks at path. Returns 0, or a negative errno (then kind is nothing).
int look_at_path(const std::string& path, PathKind& kind);
// Opens path for reading when it is a regular file (a link followed), never
// waiting (a FIFO nobody writes). Returns 0 with kind what is there and file
// open only when kind is empty_file or file; or a negative errno (-ENOENT
// nothing there), file null then.
int open_regular_file(const std::string& path, std::FILE*& file, PathKind& kind);

// Gives the entry at path (a file or a link) the name path.N, N one more than
// the highest number of a path.N already there (1 when there is none), never
// replacing an entry of that name. With a companion suffix (".time"), the
// entry at path + companion, when there is one, goes along to path.N +
// companion, and N is past every path.N + companion too; the same for a second
// companion (".status"). Returns 0 and the new name of path in kept_as, or a
// negative errno.
int keep_under_next_number(const std::string& path, std::string& kept_as, const char* companion = nullptr,
                           const char* second_companion = nullptr);

// Removes the entry at path. Returns 0 or a negative errno.
int remove_entry(const std::string& path);

// Creates a new, empty file at path for writing, with mode 0666 less the
// umask. Fails with -EEXIST when anything is there, a symbolic link included.
// Returns the descriptor or a negative errno.
int create_new_file(const std::string& path);

// Creates the file at path for writing, or empties the one there (a picture
// the user names). Returns the descriptor or a negative errno.
int create_or_replace_file(const std::string& path);

// Writes all of data. Returns 0, or a negative errno (-EIO when the kernel
// took nothing).
int write_all(int fd, const void* data, std::size_t size);

// Cuts the file back to a whole number of units, so that a write that failed
// half way leaves no part of one at its end.
void cut_to_whole_units(int fd, std::size_t unit);

// Cuts the file back to `size` bytes when it is longer. Nothing happens to a
// file that cannot be cut (a FIFO, a device).
void cut_to_size(int fd, unsigned long long size);

// The size of the open file in bytes; false when it has none (a FIFO, a device).
bool size_of(int fd, unsigned long long& size);

// When both paths are regular files (a missing a holding none) and b holds more whole units (of unit_b
// bytes) than a does (of unit_a bytes): cuts b back to a's count, so that both
// end at the same unit. a is never changed. Returns 0 (also when one is not a
// regular file, untouched then), or a negative errno.
int cut_to_match(const std::string& a, std::size_t unit_a, const std::string& b, std::size_t unit_b);

// Takes an exclusive advisory lock (flock) on the folder that holds path,
// without waiting, kept until the process ends. Returns 0, -EWOULDBLOCK when
// another process holds it, or another negative errno.
int lock_folder_of(const std::string& path);

// The current folder, for messages; empty when it cannot be told.
std::string current_folder();
