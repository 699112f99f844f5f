#pragma once

// What the exchange keeps beside the program between runs: the full upload under way (the
// snapshot of the price list in its part files, written before the DELETE of the store's
// prices) and the waits the marketplace asked for before the next request of a kind. What the
// marketplace took of the snapshot is not kept here: the journal holds it (KV$PROT).

#include "engine/LogProc.h"
#include "engine/MarketplaceRequest.h"
#include "platform/Database.h"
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
bool FullUploadUnfinished(const std::filesystem::path& file);
bool FullUploadUnfinished();

// The kinds of request the marketplace may ask to wait for, each apart: the price list (its
// DELETE and parts), the orders (their request and the mark of those taken), and the status
// changes. A wait for one kind holds no other.
enum class TRequestKind { Prices, Orders, StatusChanges };
inline constexpr TRequestKind kRequestKinds[] = {TRequestKind::Prices, TRequestKind::Orders,
                                                 TRequestKind::StatusChanges};
// "prices", "orders", "status_changes": how STATUS and its metrics name a kind.
std::string_view RequestKindName(TRequestKind kind);
// The work file that keeps a kind's wait.
std::string_view WaitFileName(TRequestKind kind);

// Until when (by the database server's clock) no request of a kind may go to the marketplace,
// and what asked for it; none without a file.
struct TMarketplaceWait {
    DateTime Until;
    std::string AskedBy;
};
std::optional<TMarketplaceWait> ReadMarketplaceWait(const std::filesystem::path& file);
std::optional<TMarketplaceWait> ReadMarketplaceWait(TRequestKind kind);
void WriteMarketplaceWait(TRequestKind kind, const TMarketplaceWait& wait);
void RemoveMarketplaceWait(TRequestKind kind);

// Keeps the wait of an answer that stands as "not now" with a Retry-After the run could not
// give it: no request of the kind goes to the marketplace before that time, in this run or the
// cycles after it. `request` names what asked. True when a wait was kept.
bool KeepAskedWait(TRequestKind kind, TIBQuery& query, const TMarketplaceAnswer& answer, const std::string& request);
// The same on a query of its own, made only when there is a wait to keep.
bool KeepAskedWait(TRequestKind kind, TIBDatabase& database, const TMarketplaceAnswer& answer,
                   const std::string& request);

// Whether the marketplace's wait for a kind of request holds now, by the database server's
// clock (on the query, left closed): logged once when it holds. A wait that is past is
// forgotten, logged, and the requests go on; a file that cannot be read holds nothing and is
// said so.
bool RequestsHeld(TRequestKind kind, TIBQuery& query, const TLogProc& log);

}  // namespace korvantis
