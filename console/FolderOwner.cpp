/*
 * Compares the process's user with the owner of the program's folder and, when root runs it in
 * another account's folder, switches the process to that account, groups first and user last, then
 * checks that root cannot be regained.
 */
#include "console/FolderOwner.h"

#include "platform/ProgramFolder.h"
#include "platform/ServiceRunner.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvantis {

std::string RunAsFolderOwner()
{
    if (geteuid() != 0) {
        return {};
    }
    const std::filesystem::path folder = ExecutableFolder();
    const std::string owner = FolderOwnerAccount(folder);
    if (owner.empty()) {
        return {};
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw std::runtime_error("The folder " + folder.string() + " belongs to user id " + owner +
                                 ", which has no account: give the folder to the service's account (chown)");
    }
    const std::string name = found->pw_name;
    const uid_t uid = found->pw_uid;
    // setuid comes last: without root's rights initgroups and setgid would be refused. Called by
    // root, it sets the real, effective and saved user ids together, which the check below relies
    // on.
    if (initgroups(name.c_str(), found->pw_gid) != 0 || setgid(found->pw_gid) != 0 || setuid(uid) != 0) {
        throw std::runtime_error("Cannot work as " + name + ", the owner of " + folder.string() + ": " +
                                 std::strerror(errno));
    }
    // For good: root must not be taken back.
    if (setuid(0) == 0 || geteuid() != uid) {
        throw std::runtime_error("Cannot leave root for " + name + ", the owner of " + folder.string());
    }
    return name;
}

}  // namespace korvantis
