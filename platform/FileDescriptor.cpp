/*
 * Owns file descriptors and replaces files in one step. Every change of owner goes through
 * Release, which leaves -1 behind, so two owners do not close the same descriptor.
 * ReplaceFileWhole builds on this owner and on the opening function to write a neighbour file and
 * rename it into place.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace korvantis {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.Release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test, assigning an owner to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        Close();
        descriptor_ = other.Release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    Close();
}

int FileDescriptor::Release() noexcept
{
    return std::exchange(descriptor_, -1);
}

int FileDescriptor::Close() noexcept
{
    if (descriptor_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close() fails, so it is never closed twice.
    return ::close(Release()) == 0 ? 0 : errno;
}

FileDescriptor OpenFileNotFollowingLinks(const std::filesystem::path& path, int flags, unsigned mode)
{
    // O_NOFOLLOW concerns the last part of the path; links among its directories are still
    // followed.
    return FileDescriptor(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

std::string OpenFailureText(const std::filesystem::path& path, int error)
{
    struct stat status {};
    // ELOOP can also mean too many links among the directories, so lstat, which does not follow a
    // final link, confirms the cause.
    if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return "It is a symbolic link, and the program opens its files only where they lie, never through a link";
    }
    return std::strerror(error);
}

void ReplaceFileWhole(const std::filesystem::path& path, std::string_view text, unsigned mode)
{
    const std::filesystem::path newPath = path.string() + ".new";
    auto fail = [&](const std::string& what) {
        // The reason is taken first, since unlink may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::unlink(newPath.c_str());
        throw std::runtime_error(what + ": " + reason);
    };
    // A left-over new file (a crash between write and rename) is replaced; a link is never followed.
    if (::unlink(newPath.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove " + newPath.string());
    }
    // O_EXCL makes the call fail if something has taken the name since the unlink.
    FileDescriptor file = OpenFileNotFollowingLinks(newPath, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!file.IsOpen()) {
        fail("cannot create " + newPath.string());
    }
    // The mode as given, whatever the umask.
    if (::fchmod(file.Get(), static_cast<mode_t>(mode)) != 0) {
        fail("cannot set the mode of " + newPath.string());
    }
    while (!text.empty()) {
        // write may take only part of the text, so the loop goes on with the rest.
        const ssize_t written = ::write(file.Get(), text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write " + newPath.string());
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the name on
    // an incomplete file.
    if (::fsync(file.Get()) != 0) {
        fail("cannot write " + newPath.string() + " to the disk");
    }
    if (const int error = file.Close(); error != 0) {
        // Close returns its error number, while fail reads errno.
        errno = error;
        fail("cannot write " + newPath.string());
    }
    if (::rename(newPath.c_str(), path.c_str()) != 0) {
        fail("cannot rename " + newPath.string() + " to it");
    }
}

}  // namespace korvantis
