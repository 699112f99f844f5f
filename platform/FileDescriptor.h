#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvantis {

// An open file descriptor (a file, a pipe end, a socket) with one owner: closed when its owner
// goes, unless released first. Moving hands the descriptor over; a moved-from owner holds none.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // Closes the descriptor; a failure to close is not reported (use Close for that).
    ~FileDescriptor();

    // The descriptor, or -1 when none is held.
    int Get() const noexcept { return descriptor_; }
    bool IsOpen() const noexcept { return descriptor_ >= 0; }

    // Gives the descriptor up to the caller, who closes it; the owner then holds none.
    int Release() noexcept;

    // Closes the descriptor now: 0, or the error number of close() (a failed close can mean
    // that written data was lost). The descriptor is gone either way; with none held, 0.
    int Close() noexcept;

private:
    int descriptor_ = -1;
};

// Opens a file with the open(2) flags, closed on exec and never through a symbolic link
// (O_NOFOLLOW): a link in the file's place fails with ELOOP. None held on failure, errno set.
FileDescriptor OpenFileNotFollowingLinks(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Why opening the file failed with the error: a symbolic link in its place said as such,
// otherwise the system's words for the error.
std::string OpenFailureText(const std::filesystem::path& path, int error);

// Writes the file whole, so that a reader finds either the old content or the new, never part:
// the text goes to "<path>.new" (a left-over one replaced, never through a link), with `mode`,
// to the disk, then renamed over the file. Raises std::runtime_error saying which step failed
// and why, "<path>.new" removed.
void ReplaceFileWhole(const std::filesystem::path& path, std::string_view text, unsigned mode);

}  // namespace korvantis
