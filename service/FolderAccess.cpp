/*
 * Resolves user and group ids to names and group lists, tests a file's mode bits for an account,
 * and lists the service's own files in a folder. AccountOf builds an account from the user
 * database; CurrentAccount starts from that and then puts in the group ids the running process
 * holds. ModeAllows judges a stat result the caller has already taken, together with such an
 * account, and touches no file itself. An id without an entry is no error: its number stands in
 * for the name.
 */
#include "service/FolderAccess.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace korvantis {

namespace {

constexpr std::size_t kNameBuffer = 16384;
// Far above the groups of any service account.
constexpr int kMostGroups = 256;

}  // namespace

std::string GroupName(gid_t gid)
{
    std::vector<char> buffer(kNameBuffer);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

std::string ModeText(mode_t mode)
{
    char text[8];
    // The mask drops the file type but keeps the set-id and sticky bits, so 0100640 gives "0640"
    // and 0102750 gives "2750".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Account AccountOf(uid_t uid)
{
    Account account;
    account.Uid = uid;
    account.Name = std::to_string(uid);
    std::vector<char> buffer(kNameBuffer);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return account;
    }
    account.Name = found->pw_name;
    account.Gid = found->pw_gid;
    int count = kMostGroups;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // On input count is the room in groups, on output the number found, the primary group among
    // them. A negative result means they did not fit, and then only the primary group is kept.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        account.Groups = std::move(groups);
    } else {
        account.Groups = {found->pw_gid};
    }
    return account;
}

std::string UserName(uid_t uid)
{
    return AccountOf(uid).Name;
}

Account CurrentAccount()
{
    Account account = AccountOf(geteuid());
    account.Gid = getegid();
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    if (count > 0 && getgroups(count, groups.data()) == count) {
        account.Groups = std::move(groups);
    }
    // getgroups may leave out the effective group, so it is added here; a duplicate does no harm,
    // since ModeAllows only searches the list.
    account.Groups.push_back(account.Gid);
    return account;
}

bool ModeAllows(const struct stat& status, const Account& account, int wanted)
{
    const mode_t mode = status.st_mode;
    if (account.Uid == 0) {
        const bool anyoneSearches = (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        return (wanted & kMaySearch) == 0 || anyoneSearches;
    }
    int allowed = 0;
    // Only the first matching class counts, so an owner is refused under 0070 even when the group
    // bits would let him in. For a group member under 0640, allowed is 4: asking for read (4)
    // passes, asking for read and write (6) fails because 4 & 6 is not 6.
    if (status.st_uid == account.Uid) {
        allowed = static_cast<int>((mode >> 6) & 7);
    } else if (status.st_gid == account.Gid ||
               std::find(account.Groups.begin(), account.Groups.end(), status.st_gid) != account.Groups.end()) {
        allowed = static_cast<int>((mode >> 3) & 7);
    } else {
        allowed = static_cast<int>(mode & 7);
    }
    return (allowed & wanted) == wanted;
}

std::vector<std::filesystem::path> ServiceFilesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code a missing or unreadable folder gives an empty list instead of an
    // exception, and a failure midway keeps the files found so far.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool json = name.ends_with(".json");
        const bool part = json && name.starts_with("part") && name.size() == std::string("part000.json").size();
        if (name == "KORVANTISVC.log" || name == "KORVANTISVC.cycles" || name == "_answer" || part ||
            (json && (name.starts_with("_network_") || name.starts_with("_point_") || name.starts_with("_delete_")))) {
            files.push_back(entry->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace korvantis
