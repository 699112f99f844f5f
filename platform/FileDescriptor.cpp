#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvantis {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.Release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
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
    return FileDescriptor(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

std::string OpenFailureText(const std::filesystem::path& path, int error)
{
    struct stat status {};
    if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return "It is a symbolic link, and the program opens its files only where they lie, never through a link";
    }
    return std::strerror(error);
}

}  // namespace korvantis
