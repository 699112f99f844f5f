#include "platform/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>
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

}  // namespace korvantis
