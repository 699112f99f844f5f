#pragma once

// The argument and environment arrays that exec and posix_spawn take.

#include <string>
#include <vector>

namespace korvantis::testing {

// Pointers to the texts, ended by a null pointer; valid while the texts are not changed.
inline std::vector<char*> NullTerminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace korvantis::testing
