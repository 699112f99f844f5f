#include "engine/PriceUpload.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/JsonText.h"
#include "engine/Journal.h"
#include "engine/MarketplaceRequest.h"
#include "engine/Params.h"
#include "engine/PriceUploadState.h"
#include "platform/CodePage.h"
#include "platform/ProgramFolder.h"
#include "platform/StopRequest.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvantis {

namespace {

const std::string kUploadMarkSql =
    "update params set PARAM_VALUE=:mark where param_id='" + std::string(kUploadMarkKey) + "'";
// How many of the rows left out are named in the log line.
constexpr std::size_t kNamedSkippedRows = 5;

struct PriceSettings {
    std::string PricesSql;
    std::string StoreId;
    std::int32_t PartSize = kLargestPricePart;
    // The upload mark as stored (zero for a full run), and the change time the price query
    // reads from: a partial run looks back behind the mark for rows committed late.
    DateTime StoredMark;
    DateTime QueryMark;
};

constexpr std::int32_t kDefaultLookBackMinutes = 10;
constexpr double kMinutesADay = 1440;

PriceSettings ReadPriceSettings(TIBQuery& query, bool full)
{
    OpenParams(query,
               {{kUploadMarkKey, true}, {kPricesSqlKey}, {kStoreIdKey}, {kPartCountKey}, {kPartPricesLookBackKey}});
    PriceSettings settings;
    settings.PricesSql = Trim(query.FieldByName(kPricesSqlKey).AsString());
    if (settings.PricesSql.empty()) {
        throw std::runtime_error("No " + std::string(kPricesSqlKey));
    }
    settings.StoreId = Trim(query.FieldByName(kStoreIdKey).AsString());
    if (settings.StoreId.empty()) {
        throw std::runtime_error("No " + std::string(kStoreIdKey));
    }
    CheckJsonIdentifier(kStoreIdKey, settings.StoreId);
    settings.PartSize = PricePartSize(query.FieldByName(kPartCountKey).AsString());
    // A null mark reads as the zero date-time, and no look-back reaches before it.
    if (!full) {
        settings.StoredMark = query.FieldByName(kUploadMarkKey).AsDateTime();
        const std::int32_t lookBack = PartPricesLookBack(query.FieldByName(kPartPricesLookBackKey).AsString());
        const double lookedBack = settings.StoredMark.Days - lookBack / kMinutesADay;
        settings.QueryMark = DateTime{std::max(std::min(settings.StoredMark.Days, 0.0), lookedBack)};
    }
    query.Close();
    return settings;
}

// The columns of one price row, found once for the whole run.
struct PriceColumns {
    explicit PriceColumns(const TIBQuery& query)
        : PartId(query.FieldByName(kPriceItemColumns.PartId)),
          Barcode(query.FieldByName(kPriceItemColumns.Barcode)),
          Name(query.FieldByName(kPriceItemColumns.Name)),
          Price(query.FieldByName(kPriceItemColumns.Price)),
          Quantity(query.FieldByName(kPriceItemColumns.Quantity)),
          Series(query.FieldByName(kPriceItemColumns.Series)),
          Maker(query.FieldByName(kPriceItemColumns.Maker)),
          ChangedAt(query.FieldByName(kPriceChangeColumn)),
          priceIsExact_(Price.IsExactNumber()), quantityIsExact_(Quantity.IsExactNumber())
    {
    }

    // Appends the row's item; false, with nothing appended, when its price or stock is no JSON
    // number. Each value is read once, text columns without a copy.
    bool AppendItem(std::string& text, const JsonTextWriter& writer)
    {
        const std::string_view price = Price.AsStringView(priceText_);
        const std::string_view quantity = Quantity.AsStringView(quantityText_);
        if (!IsNumber(price, priceIsExact_) || !IsNumber(quantity, quantityIsExact_)) {
            return false;
        }
        AppendPriceItem(text,
                        {PartId.AsConnectionTextView(partIdText_), Barcode.AsConnectionTextView(barcodeText_),
                         Name.AsConnectionTextView(nameText_), price, quantity,
                         Series.AsConnectionTextView(seriesText_), Maker.AsConnectionTextView(makerText_)},
                        writer);
        return true;
    }

    const TField& PartId;
    const TField& Barcode;
    const TField& Name;
    const TField& Price;
    const TField& Quantity;
    const TField& Series;
    const TField& Maker;
    const TField& ChangedAt;

private:
    // The text of an exact number column is always a JSON number, unless the value is null and
    // the text empty; any other column's text is checked.
    static bool IsNumber(std::string_view text, bool exact) { return exact ? !text.empty() : IsPriceNumber(text); }

    const bool priceIsExact_;
    const bool quantityIsExact_;
    // Where values that are not kept as text in the row are rendered, reused row after row.
    std::string partIdText_;
    std::string barcodeText_;
    std::string nameText_;
    std::string priceText_;
    std::string quantityText_;
    std::string seriesText_;
    std::string makerText_;
};

// What a price request's answer means for the run.
enum class PriceAnswer {
    // Taken: any 2xx (and 404 to the DELETE: there was nothing to delete).
    Delivered,
    // This request's content refused (a 4xx that is not about us or the marketplace): the run
    // goes on, and a retry could not mend it.
    Refused,
    // No answer (after the retries), or the marketplace unavailable, misconfigured, refusing
    // us or every part alike (413: too large): the rest of the run would fail the same way, so
    // it stops and the next run tries again.
    NotTaken,
};

PriceAnswer ReadPriceAnswer(bool received, int status, bool deleteRequest)
{
    if (!received) {
        return PriceAnswer::NotTaken;
    }
    if ((status >= 200 && status < 300) || (deleteRequest && status == 404)) {
        return PriceAnswer::Delivered;
    }
    const bool aboutUsOrTheMarketplace = status == 401 || status == 403 || status == 404 || status == 408 ||
                                         status == 413 || status == 429;
    if (status >= 400 && status < 500 && !aboutUsOrTheMarketplace) {
        return PriceAnswer::Refused;
    }
    return PriceAnswer::NotTaken;
}

PriceAnswer ReadPriceAnswer(const TMarketplaceAnswer& answer, bool deleteRequest)
{
    return ReadPriceAnswer(answer.Received, answer.StatusCode, deleteRequest);
}

// A part refused with this status is sent once more at the end of the run: a body cut off on
// its way is refused so too, and a second refusal stands.
constexpr int kSentAgainStatus = 400;
// How many goods ids of a refused part its end text names.
constexpr std::size_t kNamedRefusedGoods = 5;

// The first goods ids of a part's text, joined by ", ".
std::string PartGoodsIds(std::string_view part)
{
    static constexpr std::string_view kIdKey = "{\"id\": \"";
    std::string ids;
    std::size_t named = 0;
    for (std::size_t at = part.find(kIdKey); at != std::string_view::npos && named < kNamedRefusedGoods;
         at = part.find(kIdKey, at)) {
        at += kIdKey.size();
        std::size_t end = at;
        while (end < part.size() && part[end] != '"') {
            end += part[end] == '\\' ? 2 : 1;
        }
        ids += (named++ > 0 ? ", " : "") + std::string(part.substr(at, std::min(end, part.size()) - at));
        at = end;
    }
    return ids;
}

// The refusals of one run, for its end text.
class Refusals {
public:
    // `goods`: the first goods ids of a refused part, empty for another request.
    void Add(const std::string& request, const std::string& answer, bool part, const std::string& goods = {})
    {
        if (count_++ == 0) {
            first_ = request + (goods.empty() ? std::string() : " (goods " + goods + ")") + ": " + answer;
        }
        partsRefused_ += part ? 1 : 0;
    }

    // Raises when every part sent was refused: the store's list would stay as the refusals
    // left it, so the run has failed and keeps its mark.
    void ThrowIfEveryPartRefused(std::int32_t partsSent) const
    {
        if (partsSent > 0 && partsRefused_ == partsSent) {
            throw std::runtime_error("Every part sent was refused by the marketplace; the upload mark stays. " +
                                     EndText(partsSent));
        }
    }

    // Empty when nothing was refused.
    std::string EndText(std::int32_t partsSent) const
    {
        if (count_ == 0) {
            return {};
        }
        return std::string(kRefusedRequestsText) + std::to_string(count_) + " (parts sent: " +
               std::to_string(partsSent) + "); the first, " + first_;
    }

private:
    std::int32_t count_ = 0;
    std::int32_t partsRefused_ = 0;
    std::string first_;
};

// Sends the DELETE of the store's prices on behalf of the task; raises when the marketplace
// did not take it.
void DeleteStorePrices(TIBDatabase& database, const std::string& storeRef, std::int64_t taskId, TDelivery& delivery,
                       Refusals& refusals)
{
    ThrowIfStopRequested();
    TMarketplaceAnswer answer = delivery.Send("DELETE", "/exch/v1/prices", storeRef, taskId);
    ThrowIfStopRequested();
    switch (ReadPriceAnswer(answer, true)) {
    case PriceAnswer::Delivered: return;
    case PriceAnswer::Refused: refusals.Add("the DELETE of the store's prices", answer.Echo, false); return;
    case PriceAnswer::NotTaken:
        KeepAskedWait(TRequestKind::Prices, database, answer, "the DELETE of the store's prices");
        throw std::runtime_error("The marketplace did not take the DELETE of the store's prices: " + answer.Outcome() +
                                 "; no part was sent");
    }
}

// When the parts go out: each as it is built, or all once the whole list has been read into
// their files (the full upload that has deleted the store's list first must be able to fill it).
enum class PartPosting { AsBuilt, AfterReading };

std::filesystem::path PartFile(std::int32_t partNumber)
{
    return WorkFilePath("part" + ZeroPad3(partNumber) + ".json");
}

// Builds the parts one at a time, in UTF-8 as they go out, posting each as it is full. A part
// is posted while the next is built; the next goes out only once the answer to the one before
// is in, and an answer that stops the run stops the building too. Posting after reading, every
// part is written to its file as it is built, and PostParts posts the files. A part refused
// with kSentAgainStatus is sent once more at the end (SendRefusedAgain).
class PricePartSender {
public:
    PricePartSender(TIBDatabase& database, const std::string& storeId, std::int64_t taskId, PartPosting posting,
                    TDelivery& delivery, Refusals& refusals, const TLogProc& log)
        : database_(database), head_(PricePartHead(storeId)), taskId_(taskId), posting_(posting),
          delivery_(delivery), refusals_(refusals), log_(log), request_(&delivery.Session())
    {
        text_ = head_;
    }

    // After an item: either the part is full and goes out, or a separator follows. The answer
    // to the part out is taken as soon as it is in, so that its row is closed at once.
    void ItemAdded(std::int32_t partSize)
    {
        if (request_.Answered()) {
            TakeAnswer();
        }
        if (++itemsInPart_ == partSize) {
            Send(FileWritten::BeforePost);
        } else {
            text_ += kPriceItemSeparator;
        }
    }

    // The last, not yet full part goes out, its file written after its POST; then the answer
    // to the part still out is taken.
    void Finish()
    {
        if (text_.ends_with(kPriceItemSeparator)) {
            text_.resize(text_.size() - kPriceItemSeparator.size());
            Send(FileWritten::AfterPost);
        }
        TakeAnswer();
    }

    // When the run fails: the answer to the part still out is waited for and journalled, and
    // the run's own error stands.
    void Abandon() noexcept
    {
        try {
            if (request_.Out()) {
                LogAnswer(request_.Finish());
            }
        } catch (...) {
        }
    }

    // Posts these parts from their files, one at a time and in this order: the next file is
    // read while a part is out.
    void PostParts(const std::vector<std::int32_t>& parts)
    {
        sendingWhen_ = FileWritten::BeforePost;
        std::string next = parts.empty() ? std::string() : FileToString(PartFile(parts.front()));
        for (std::size_t index = 0; index < parts.size(); ++index) {
            ThrowIfStopRequested();
            TakeAnswer();
            partOut_ = parts[index];
            sending_ = std::move(next);
            StartPart();
            next = index + 1 < parts.size() ? FileToString(PartFile(parts[index + 1])) : std::string();
        }
        TakeAnswer();
    }

    // Sends once more the parts refused with kSentAgainStatus by this run and those given (refused
    // so by an earlier run of the same upload); a refusal now stands.
    void SendRefusedAgain(const std::vector<std::int32_t>& refusedBefore = {})
    {
        std::vector<std::int32_t> parts = refusedBefore;
        parts.insert(parts.end(), refusedOnce_.begin(), refusedOnce_.end());
        std::sort(parts.begin(), parts.end());
        parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
        refusedOnce_.clear();
        sendingAgain_ = true;
        PostParts(parts);
    }

    std::string& Text() { return text_; }
    std::int32_t PartsSent() const { return partNumber_; }
    // The parts written so far, as their files hold them.
    const std::vector<TSnapshotPart>& WrittenParts() const { return written_; }

private:
    enum class FileWritten { BeforePost, AfterPost };

    void Send(FileWritten when)
    {
        ThrowIfStopRequested();
        text_ += kPricePartEnd;
        if (posting_ == PartPosting::AfterReading) {
            ++partNumber_;
            StringToFile(text_, PartFile(partNumber_));
            written_.push_back({text_.size(), SnapshotHash(text_)});
            text_.assign(head_);
            itemsInPart_ = 0;
            return;
        }
        TakeAnswer();
        ++partNumber_;
        partOut_ = partNumber_;
        if (when == FileWritten::BeforePost) {
            StringToFile(text_, PartFile(partNumber_));
        }
        std::swap(text_, sending_);
        sendingWhen_ = when;
        StartPart();
        text_.assign(head_);
        itemsInPart_ = 0;
        if (when == FileWritten::AfterPost) {
            TakeAnswer();
        }
    }

    // Waits for the answer to the part out, if any, and acts on it; a part that the marketplace
    // did not take now is sent again, and waited for, until its answer stands.
    void TakeAnswer()
    {
        if (!request_.Out()) {
            return;
        }
        const std::string part = "part " + std::to_string(partOut_);
        TMarketplaceAnswer answer = request_.Finish();
        LogAnswer(answer);
        while (!delivery_.AnswerStands(answer, part + " of the prices")) {
            ThrowIfStopRequested();
            StartPart();
            answer = request_.Finish();
            LogAnswer(answer);
        }
        if (sendingWhen_ == FileWritten::AfterPost) {
            StringToFile(sending_, PartFile(partOut_));
        }
        ThrowIfStopRequested();
        switch (ReadPriceAnswer(answer, false)) {
        case PriceAnswer::Delivered: break;
        case PriceAnswer::Refused:
            if (answer.StatusCode == kSentAgainStatus && !sendingAgain_) {
                refusedOnce_.push_back(partOut_);
            } else {
                refusals_.Add(part, answer.Echo, true, PartGoodsIds(sending_));
            }
            break;
        case PriceAnswer::NotTaken:
            KeepAskedWait(TRequestKind::Prices, database_, answer, part + " of the prices");
            if (posting_ == PartPosting::AfterReading) {
                throw std::runtime_error("The marketplace did not take " + part + " of the prices: " +
                                         answer.Outcome() + "; the next cycle goes on from the parts not taken, "
                                         "without another DELETE");
            }
            throw std::runtime_error("The marketplace did not take " + part + " of the prices: " + answer.Outcome() +
                                     "; parts sent before it: " + std::to_string(partOut_ - 1) +
                                     "; the rest waits for the next run");
        }
    }

    // Posts the part out (sending_) when the delivery lets it go.
    void StartPart()
    {
        delivery_.AwaitTurn();
        request_.Start("POST", "/exch/v4/prices", sending_, taskId_);
    }

    void LogAnswer(const TMarketplaceAnswer& answer) const
    {
        log_("--\r\n" + (answer.Received ? answer.Echo : std::string()) + "\r\n--");
    }

    TIBDatabase& database_;
    const std::string head_;
    const std::int64_t taskId_;
    const PartPosting posting_;
    TDelivery& delivery_;
    Refusals& refusals_;
    const TLogProc& log_;
    // The part being built, and the part out (kept until its answer is in).
    std::string text_;
    std::string sending_;
    FileWritten sendingWhen_ = FileWritten::BeforePost;
    TRequestInFlight request_;
    std::int32_t itemsInPart_ = 0;
    // The number of the last part built; and of the part out, or last out.
    std::int32_t partNumber_ = 0;
    std::int32_t partOut_ = 0;
    std::vector<TSnapshotPart> written_;
    std::vector<std::int32_t> refusedOnce_;
    bool sendingAgain_ = false;
};

const std::string kUploadJournalSql =
    "select p.TASK_ID, p.METHOD, p.ENDFLAG, p.ENDTEXT, p.SENDDATA from KV$PROT p where p.TASK_ID >= :first_task and p.CMD in "
    "('/exch/v4/prices', '/exch/v1/prices') and exists (select 1 from I_ORDER_TASKS t where t.ID = p.TASK_ID and "
    "t.TASK_TYPE = 'POSTALLPRICES') order by p.ID";

// What the journal says of a full upload's requests.
struct TUploadProgress {
    enum class Part { ToSend, RefusedOnce, Refused, Taken };
    std::vector<Part> Parts;
    // Per part, the answer of its last refusal, as journalled.
    std::vector<std::string> Refusals;
    // The DELETE's answer stands (taken, or its content refused: Refusal says so).
    bool DeleteDone = false;
    std::string DeleteRefusal;
    // An attempt of the DELETE has no certain answer: none after it was sent, or 502, 504.
    std::string UncertainDelete;

    std::vector<std::int32_t> PartsIn(Part state) const
    {
        std::vector<std::int32_t> numbers;
        for (std::size_t index = 0; index < Parts.size(); ++index) {
            if (Parts[index] == state) {
                numbers.push_back(static_cast<std::int32_t>(index + 1));
            }
        }
        return numbers;
    }
};

// The HTTP status of a journalled request's end text, 0 when it names none.
int JournalledStatus(std::string_view endText)
{
    static constexpr std::string_view kStatusKey = "ResultCode=";
    if (!endText.starts_with(kStatusKey) || endText.size() < kStatusKey.size() + 3) {
        return 0;
    }
    std::int32_t status = 0;
    return TryParseInt(endText.substr(kStatusKey.size(), 3), status) ? status : 0;
}

// The answer of a journalled request as the run had it: its end text without the status line
// that heads it (Part of the request's own end text).
std::string JournalledAnswer(const std::string& endText)
{
    const std::size_t lineEnd = endText.find("\r\n");
    return lineEnd == std::string::npos ? endText : endText.substr(lineEnd + 2);
}

// The start of each part file's data, as the journal's rows keep it.
std::vector<std::string> PartStarts(const TFullUploadJob& job)
{
    std::vector<std::string> partStarts;
    for (std::size_t part = 1; part <= job.Parts.size(); ++part) {
        partStarts.push_back(JournalledData(FileToString(PartFile(static_cast<std::int32_t>(part)))));
    }
    return partStarts;
}

// Reads back from the journal what became of the job's DELETE (all its tasks) and of each part
// of its current pass: a part is matched by the start of its data (`partStarts`), as its rows
// keep it.
TUploadProgress ReadUploadProgress(TIBQuery& query, const TFullUploadJob& job,
                                   const std::vector<std::string>& partStarts)
{
    TUploadProgress progress;
    progress.Parts.assign(job.Parts.size(), TUploadProgress::Part::ToSend);
    progress.Refusals.resize(job.Parts.size());
    query.Close();
    query.SetSQL(kUploadJournalSql);
    query.ParamByName("first_task").SetInt64(job.FirstTaskId);
    for (query.Open(); !query.Eof(); query.Next()) {
        const std::string method = query.FieldByName("METHOD").AsString();
        const std::int32_t endFlag = query.FieldByName("ENDFLAG").IsNull() ? 0 : query.FieldByName("ENDFLAG").AsInteger();
        const std::string endText = query.FieldByName("ENDTEXT").AsString();
        // A row left open (the program stopped meanwhile) or closed with -2 had no answer.
        const bool received = endFlag == 1 || endFlag == -1;
        const int status = endFlag == 1 ? 200 : JournalledStatus(endText);
        if (method == "DELETE") {
            if ((!received || status == 502 || status == 504) && progress.UncertainDelete.empty() &&
                job.PassTaskId == job.FirstTaskId) {
                progress.UncertainDelete = endFlag == 0 ? std::string("an attempt cut off") : BoundedEcho(endText);
            }
            const PriceAnswer answer = ReadPriceAnswer(received, status, true);
            progress.DeleteDone = progress.DeleteDone || answer != PriceAnswer::NotTaken;
            if (answer == PriceAnswer::Refused) {
                progress.DeleteRefusal = JournalledAnswer(endText);
            }
            continue;
        }
        // Rows of an earlier pass count for nothing in this one.
        if (query.FieldByName("TASK_ID").AsInt64() < job.PassTaskId) {
            continue;
        }
        const std::string data = query.FieldByName("SENDDATA").AsString();
        std::size_t index = 0;
        for (; index < partStarts.size(); ++index) {
            if (partStarts[index] == data && progress.Parts[index] != TUploadProgress::Part::Taken) {
                break;
            }
        }
        if (index == partStarts.size()) {
            continue;
        }
        using Part = TUploadProgress::Part;
        switch (ReadPriceAnswer(received, status, false)) {
        case PriceAnswer::Delivered: progress.Parts[index] = Part::Taken; break;
        case PriceAnswer::Refused:
            progress.Refusals[index] = JournalledAnswer(endText);
            if (status == kSentAgainStatus && progress.Parts[index] == Part::ToSend) {
                progress.Parts[index] = Part::RefusedOnce;
            } else {
                progress.Parts[index] = Part::Refused;
            }
            break;
        case PriceAnswer::NotTaken: break;
        }
    }
    query.Close();
    return progress;
}

// What a run read of the price list.
struct TReading {
    DateTime NewestChange;
    std::string StoreId;
    std::vector<TSnapshotPart> Written;
};

void MoveUploadMark(TIBQuery& query, DateTime newestChange)
{
    query.Close();
    query.SetSQL(kUploadMarkSql);
    query.ParamByName("mark").SetString(FormatDateTime("yyyy-mm-dd hh:nn:ss", newestChange));
    query.ExecSQL();
    query.Transaction()->Commit();
}

// Reads the price list. Posting as built, the parts go out as they are read, parts refused
// with kSentAgainStatus are sent once more at the end and the mark moves; posting after
// reading, the parts are only written to their files (a snapshot). Returns what was read; the
// run's warning (its refusals) goes to `warning`.
TReading ReadPriceList(TIBDatabase& database, bool full, PartPosting posting, std::int64_t taskId, const TLogProc& log,
                       std::string& warning)
{
    auto query = CreateQuery(database);
    // The mark moves only with the run's one commit, never on release.
    const TTransactionGuard unfinished(*query->Transaction());
    PriceSettings settings = ReadPriceSettings(*query, full);

    // Where a text column may hold a character the connection's set lacks, the list is read over
    // UTF8, so that every character of the goods reaches the marketplace as it stands.
    TIBDatabase& reading = database.ReadingConnectionFor(settings.PricesSql);
    auto prices = CreateQuery(reading);
    const TTransactionGuard unfinishedPrices(*prices->Transaction());
    prices->SetSQL(settings.PricesSql);
    prices->Prepare();
    // Only a select runs as configured: anything else would write, every cycle.
    if (!prices->IsSelect()) {
        throw std::runtime_error(std::string(kPricesSqlKey) + " " + QuotedValue(settings.PricesSql) +
                                 " is not a select statement; the price query must be a select, and it was not run");
    }
    prices->ParamByName(kPriceQueryMarkParameter).SetDateTime(settings.QueryMark);
    PriceColumns columns(*prices);
    // Refuses a set that cannot carry JSON before anything is sent or deleted, also where the
    // items are read in UTF8: the rest of the exchange speaks it.
    OutgoingCharacterSet();
    const JsonTextWriter writer(reading.CharacterSet());

    TDelivery delivery(log);
    Refusals refusals;
    PricePartSender sender(database, settings.StoreId, taskId, posting, delivery, refusals, log);
    DateTime newestChange = settings.StoredMark;
    std::size_t skippedRows = 0;
    std::string skippedPartIds;
    // Where reading stood, for the message of a row that cannot be read.
    std::int64_t rowsRead = 0;
    std::string lastPartId;
    std::string partIdText;
    // A goods id as the log and the journal show it, in the connection's set.
    const auto shown = [&](std::string_view partId) {
        return &reading == &database ? std::string(partId)
                                     : FromUtf8(ToWellFormedUtf8(partId, reading.CharacterSet()), database.CharacterSet());
    };
    try {
        for (prices->Open(); !prices->Eof(); prices->Next()) {
            ++rowsRead;
            // Without a price or a stock the item would not be valid JSON: such rows stay out.
            if (!columns.AppendItem(sender.Text(), writer)) {
                if (++skippedRows <= kNamedSkippedRows) {
                    skippedPartIds +=
                        (skippedRows > 1 ? ", " : "") + shown(columns.PartId.AsConnectionTextView(partIdText));
                }
                continue;
            }
            DateTime changedAt = columns.ChangedAt.AsDateTime();
            if (changedAt > newestChange) {
                newestChange = changedAt;
            }
            sender.ItemAdded(settings.PartSize);
            if (posting == PartPosting::AfterReading) {
                lastPartId.assign(columns.PartId.AsConnectionTextView(partIdText));
            }
        }
        sender.Finish();
        if (posting == PartPosting::AsBuilt) {
            sender.SendRefusedAgain();
        }
    } catch (const StoppedError&) {
        sender.Abandon();
        throw;
    } catch (const std::exception& error) {
        sender.Abandon();
        if (posting == PartPosting::AsBuilt) {
            throw;
        }
        // Nothing has been sent yet: the failure is the list's (a row, its conversion, a file).
        throw std::runtime_error("Reading the price list stopped after row " + std::to_string(rowsRead) +
                                 (lastPartId.empty() ? std::string() : " (part_id " + QuotedValue(shown(lastPartId)) + ")") +
                                 ": " + error.what() + "; the store's prices were neither deleted nor sent");
    } catch (...) {
        sender.Abandon();
        throw;
    }
    prices->Close();
    prices->Transaction()->Commit();
    if (skippedRows > 0) {
        log(EngineText("Пропущено строк без цены или остатка: ") + std::to_string(skippedRows) + " (part_id: " +
            skippedPartIds + (skippedRows > kNamedSkippedRows ? ", ..." : "") + ")");
    }
    if (posting == PartPosting::AsBuilt) {
        refusals.ThrowIfEveryPartRefused(sender.PartsSent());
        MoveUploadMark(*query, newestChange);
        warning = refusals.EndText(sender.PartsSent());
    }
    return {newestChange, settings.StoreId, sender.WrittenParts()};
}

std::string RunUpload(TIBDatabase& database, bool full, std::int64_t taskId, const TLogProc& log)
{
    std::string warning;
    ReadPriceList(database, full, PartPosting::AsBuilt, taskId, log, warning);
    return warning;
}

// Why a job's snapshot cannot be resumed, empty when it can: its part files must be as it wrote
// them, for the store now configured.
std::string SnapshotProblem(const TFullUploadJob& job, const std::string& storeId)
{
    if (job.StoreId != storeId) {
        return "it was read for the store " + QuotedValue(job.StoreId);
    }
    for (std::size_t index = 0; index < job.Parts.size(); ++index) {
        const std::filesystem::path file = PartFile(static_cast<std::int32_t>(index + 1));
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) {
            return "its part file " + file.filename().string() + " is missing";
        }
        const std::string bytes = FileToString(file);
        if (TSnapshotPart{bytes.size(), SnapshotHash(bytes)} != job.Parts[index]) {
            return "its part file " + file.filename().string() + " has changed since";
        }
    }
    return {};
}

// The configured store's identifier, as the price upload reads it.
std::string ConfiguredStoreId(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    return ReadPriceSettings(*query, true).StoreId;
}

// The exchange cycle's full upload as a job that may span cycles: a snapshot of the whole list
// in its part files, then the DELETE, then the parts. A run finds the job that an earlier run
// left unfinished and goes on with it: no new snapshot and no new DELETE once one was taken,
// only the parts the journal does not show taken. The mark moves, and the job ends, once every
// part's answer stands.
std::string RunFullUpload(TIBDatabase& database, const std::string& storeRef, std::int64_t taskId,
                          const TLogProc& log)
{
    std::string note;
    std::optional<TFullUploadJob> job;
    try {
        job = ReadFullUploadJob();
        if (job) {
            if (std::string problem = SnapshotProblem(*job, ConfiguredStoreId(database)); !problem.empty()) {
                note = "The full upload begun by task " + std::to_string(job->FirstTaskId) +
                       " could not go on, since " + problem + "; the list was read and sent afresh. ";
                job.reset();
            }
        }
    } catch (const StoppedError&) {
        throw;
    } catch (const std::exception& error) {
        note = std::string(error.what()) + "; the list was read and sent afresh. ";
        job.reset();
    }
    if (!job) {
        std::string unused;
        TReading reading = ReadPriceList(database, true, PartPosting::AfterReading, taskId, log, unused);
        // From here on the upload is resumed, never begun again, until its parts are taken.
        job = TFullUploadJob{taskId, taskId, reading.StoreId, reading.NewestChange, reading.Written};
        WriteFullUploadJob(*job);
    } else if (job->PassTaskId == 0) {
        job->PassTaskId = taskId;
        WriteFullUploadJob(*job);
    }
    const bool firstPass = job->PassTaskId == job->FirstTaskId;

    auto query = CreateQuery(database);
    const TTransactionGuard unfinished(*query->Transaction());
    // The part files do not change while the job lasts: their starts are read once a run.
    const std::vector<std::string> partStarts = PartStarts(*job);
    TUploadProgress progress = ReadUploadProgress(*query, *job, partStarts);
    TDelivery delivery(log);
    Refusals runRefusals;
    if (firstPass && !progress.DeleteDone) {
        DeleteStorePrices(database, storeRef, taskId, delivery, runRefusals);
    }
    PricePartSender sender(database, job->StoreId, taskId, PartPosting::AfterReading, delivery, runRefusals, log);
    try {
        sender.PostParts(progress.PartsIn(TUploadProgress::Part::ToSend));
        sender.SendRefusedAgain(progress.PartsIn(TUploadProgress::Part::RefusedOnce));
    } catch (...) {
        sender.Abandon();
        throw;
    }

    // What stands now, whichever run sent it.
    progress = ReadUploadProgress(*query, *job, partStarts);
    const auto parts = static_cast<std::int32_t>(job->Parts.size());
    if (firstPass && !progress.UncertainDelete.empty()) {
        job->PassTaskId = 0;
        WriteFullUploadJob(*job);
        return note + "The DELETE of the store's prices had no certain answer (" + progress.UncertainDelete +
               "), so the marketplace may still apply it: the next cycle posts the whole list again, without a "
               "DELETE; the upload mark moves then";
    }
    Refusals refusals;
    if (!progress.DeleteRefusal.empty()) {
        refusals.Add("the DELETE of the store's prices", progress.DeleteRefusal, false);
    }
    for (std::int32_t part : progress.PartsIn(TUploadProgress::Part::Refused)) {
        refusals.Add("part " + std::to_string(part), progress.Refusals[static_cast<std::size_t>(part - 1)], true,
                     PartGoodsIds(FileToString(PartFile(part))));
    }
    try {
        refusals.ThrowIfEveryPartRefused(parts);
    } catch (...) {
        // The store holds none of the list: the next full upload reads it afresh.
        RemoveFullUploadJob();
        throw;
    }
    MoveUploadMark(*query, job->NewestChange);
    RemoveFullUploadJob();
    std::string text = note + refusals.EndText(parts);
    if (!firstPass) {
        text += std::string(text.empty() || text.ends_with(' ') ? "" : "; ") +
                "The whole list was posted again, without a DELETE, since the DELETE of task " +
                std::to_string(job->FirstTaskId) + " had no certain answer and the marketplace may have applied "
                "it after the parts";
    }
    return std::string(Trim(text));
}

}  // namespace

std::int32_t PartPricesLookBack(std::string_view value)
{
    return WholeNumberSetting(kPartPricesLookBackKey, value, kDefaultLookBackMinutes, "minutes");
}

std::array<std::string_view, 8> PriceQueryColumns()
{
    const PriceRowTexts& item = kPriceItemColumns;
    return {item.PartId, item.Barcode, item.Name, item.Price, item.Quantity, item.Series, item.Maker,
            kPriceChangeColumn};
}

std::int32_t PricePartSize(std::string_view value)
{
    const std::int32_t partSize = ParseInt(value);
    return partSize < 1 || partSize > kLargestPricePart ? kLargestPricePart : partSize;
}

bool IsPriceNumber(std::string_view text)
{
    // Trimming leaves commas alone, so the comma may be turned into a point after it; most
    // texts have none and need no copy.
    const std::string_view trimmed = TrimCharacters(text, " \t\r\n");
    if (trimmed.find(',') == std::string_view::npos) {
        return IsJsonNumber(trimmed);
    }
    return IsJsonNumber(WithDecimalPoint(std::string(trimmed)));
}

TTaskEnd UploadPrices(TIBDatabase& database, bool full, const TLogProc& log)
{
    // Its part files are the snapshot of the full upload under way: written over, they would
    // make the cycle begin that upload afresh, with another DELETE of the store's prices.
    if (FullUploadUnfinished()) {
        throw std::runtime_error(std::string("A full price upload is unfinished: the exchange cycle goes on with it, "
                                             "without another DELETE, and ") +
                                 (full ? "this full" : "this partial") +
                                 " upload was not run, since it would write over that upload's part files");
    }
    return RunTask(IfThenVariant(full, "POSTALLPRICES", "POSTPRICES"), log,
                   [&](std::int64_t taskId) { return RunUpload(database, full, taskId, log); });
}

TTaskEnd UploadAllPricesAfterDelete(TIBDatabase& database, const std::string& storeRef, const TLogProc& log)
{
    return RunTask("POSTALLPRICES", log,
                   [&](std::int64_t taskId) { return RunFullUpload(database, storeRef, taskId, log); });
}


std::vector<TStatementText> PriceUploadStatements()
{
    return {{"the upload mark", kUploadMarkSql}};
}

}  // namespace korvantis
