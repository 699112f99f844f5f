#pragma once

// What the price upload keeps beside the program between runs: the full upload under way (the
// snapshot of the price list in its part files, written before the DELETE of the store's
// prices) and the wait the marketplace asked for before the next price request. What the
// marketplace took of the snapshot is not kept here: the journal holds it (KV$PROT).

#include "platform/DateTime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// The work files, in the folder of the program.
inline constexpr std::string_view kFullUploadFileName = "_full_upload";
inline constexpr std::string_view kPriceWaitFileName = "_price_wait";

// One part file of the snapshot as it was written: its size and a hash of its bytes, so that a
// file changed since (another upload writes files of the same names) is never sent for it.
struct TSnapshotPart {
    std::uint64_t Size = 0;
    std::uint64_t Hash = 0;

    friend bool operator==(const TSnapshotPart&, const TSnapshotPart&) = default;
};

// A full upload that has written its snapshot and may have sent its DELETE, until every part is
// taken. Its requests are journalled under the "POSTALLPRICES" tasks from FirstTaskId on; those
// of the current pass under the tasks from PassTaskId on (0: the next task begins a pass that
// posts the whole snapshot again, without a DELETE, since the DELETE had no certain answer).
struct TFullUploadJob {
    std::int64_t FirstTaskId = 0;
    std::int64_t PassTaskId = 0;
    std::string StoreId;
    // The newest change time of the rows read: the upload mark once the job is done.
    DateTime NewestChange;
    std::vector<TSnapshotPart> Parts;
};

// The hash of a part file's bytes (FNV-1a, 64 bits).
std::uint64_t SnapshotHash(std::string_view bytes);

// The job in the file (the program's work file by default), none when there is no file; raises,
// naming the file, when it cannot be read or does not hold a job.
std::optional<TFullUploadJob> ReadFullUploadJob(const std::filesystem::path& file);
std::optional<TFullUploadJob> ReadFullUploadJob();
// Writes the job whole (a new file renamed over the old one), or removes its file.
void WriteFullUploadJob(const TFullUploadJob& job);
void RemoveFullUploadJob();
// A full upload is under way: its file exists.
bool FullUploadUnfinished();

// Until when (by the database server's clock) no price request may go to the marketplace, and
// what asked for it; none without a file.
struct TPriceWait {
    DateTime Until;
    std::string AskedBy;
};
std::optional<TPriceWait> ReadPriceWait(const std::filesystem::path& file);
std::optional<TPriceWait> ReadPriceWait();
void WritePriceWait(const TPriceWait& wait);
void RemovePriceWait();

}  // namespace korvantis
