#pragma once

// What a benchmark measured for one case (a size and a forced-writes setting), run after run,
// and the checks it makes of the work before it prints a figure.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis::bench {

// The median of the values; 0 for none.
inline double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Raises the message unless the condition holds: the work measured was not done as it should be.
inline void Require(bool condition, const std::string& message)
{
    if (!condition) {
        throw std::runtime_error(message);
    }
}

// One case and its runs; a measure is a member or a member function of Run.
template <class Run>
struct BenchCase {
    std::int64_t Size = 0;
    bool ForcedWrites = false;
    std::vector<Run> Runs;

    // The median over the runs of the measure.
    template <class Measure>
    double MedianOf(Measure measure) const
    {
        return MedianOf(measure, [](const Run&) { return true; });
    }
    // The median over the runs that `counts` (a bool member or a predicate) keeps.
    template <class Measure, class Counts>
    double MedianOf(Measure measure, Counts counts) const
    {
        std::vector<double> values;
        for (const Run& run : Runs) {
            if (std::invoke(counts, run)) {
                values.push_back(static_cast<double>(std::invoke(measure, run)));
            }
        }
        return Median(values);
    }
    // The smallest value over the runs: the run least disturbed by other programs.
    template <class Measure>
    double ShortestOf(Measure measure) const
    {
        double shortest = static_cast<double>(std::invoke(measure, Runs.front()));
        for (const Run& run : Runs) {
            shortest = std::min(shortest, static_cast<double>(std::invoke(measure, run)));
        }
        return shortest;
    }
};

}  // namespace korvantis::bench
