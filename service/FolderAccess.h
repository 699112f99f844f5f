#pragma once

// What an account can do with the program's folder and its files, by their owners and modes:
// what CHECK sees of what the service will meet when it runs as that account.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvantis {

struct Account {
    uid_t Uid = 0;
    gid_t Gid = 0;
    // Its user name, or its number when it has none.
    std::string Name;
    std::vector<gid_t> Groups;
};

// The account that runs this program (its effective user).
Account CurrentAccount();
// The account of a user id.
Account AccountOf(uid_t uid);

// The name of a user or group, or its number when it has none.
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);
// A mode's permission bits as four octal digits, e.g. "0640".
std::string ModeText(mode_t mode);

// The permission bits to ask for: read, write, and search (execute) for a folder.
inline constexpr int kMayRead = 4;
inline constexpr int kMayWrite = 2;
inline constexpr int kMaySearch = 1;

// Whether the file's mode lets the account do all of `wanted`: the owner's bits when it owns
// the file, else the group's when it is in the file's group, else the others'; root may read
// and write anything, and search what anybody may search.
bool ModeAllows(const struct stat& status, const Account& account, int wanted);

// The files of the program's folder that the service writes and that are there: its log, its
// cycle record, the answer file and the work files of price parts and records.
std::vector<std::filesystem::path> ServiceFilesIn(const std::filesystem::path& folder);

}  // namespace korvantis
