#pragma once

// The console run by root works as the account that owns the program's folder, so that the
// files it writes there (work files, price parts, answers) stay that account's, as the service
// running as that account needs them.

#include <string>

namespace korvantis {

// Run as root in a folder another account owns: takes that account's user, group and
// supplementary groups for good and returns its name. Otherwise changes nothing and returns
// an empty text. Raises std::runtime_error when the account cannot be taken.
std::string RunAsFolderOwner();

}  // namespace korvantis
