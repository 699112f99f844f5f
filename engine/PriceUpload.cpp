#include "engine/PriceUpload.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/JsonText.h"
#include "engine/Journal.h"
#include "engine/MarketplaceRequest.h"
#include "engine/Params.h"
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

PriceAnswer ReadPriceAnswer(const TMarketplaceAnswer& answer, bool deleteRequest)
{
    const int status = answer.StatusCode;
    if (!answer.Received) {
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

// The refusals of one run, for its end text.
class Refusals {
public:
    void Add(const std::string& request, const TMarketplaceAnswer& answer, bool part)
    {
        if (count_++ == 0) {
            first_ = request + ": " + answer.Echo;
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
        return "Requests refused by the marketplace: " + std::to_string(count_) + " (parts sent: " +
               std::to_string(partsSent) + "); the first, " + first_;
    }

private:
    std::int32_t count_ = 0;
    std::int32_t partsRefused_ = 0;
    std::string first_;
};

// Sends the DELETE of the store's prices (task ID 0); raises when the marketplace did not take it.
void DeleteStorePrices(const std::string& storeRef, TDelivery& delivery, Refusals& refusals)
{
    ThrowIfStopRequested();
    TMarketplaceAnswer answer = delivery.Send("DELETE", "/exch/v1/prices", storeRef, 0);
    ThrowIfStopRequested();
    switch (ReadPriceAnswer(answer, true)) {
    case PriceAnswer::Delivered: return;
    case PriceAnswer::Refused: refusals.Add("the DELETE of the store's prices", answer, false); return;
    case PriceAnswer::NotTaken:
        throw std::runtime_error("The marketplace did not take the DELETE of the store's prices: " + answer.Outcome() +
                                 "; no part was sent");
    }
}

// When the parts go out: each as it is built, or all once the whole list has been read into
// their files (the full upload that has deleted the store's list first must be able to fill it).
enum class PartPosting { AsBuilt, AfterReading };

// Builds the parts one at a time, in UTF-8 as they go out, posting each as it is full. A part
// is posted while the next is built; the next goes out only once the answer to the one before
// is in, and an answer that stops the run stops the building too. Posting after reading, every
// part is written to its file as it is built, and PostWrittenParts posts the files.
class PricePartSender {
public:
    PricePartSender(const std::string& storeId, std::int64_t taskId, PartPosting posting, TDelivery& delivery,
                    Refusals& refusals, const TLogProc& log)
        : head_(PricePartHead(storeId)), taskId_(taskId), posting_(posting),
          delivery_(delivery), refusals_(refusals), log_(log)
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

    // Posts the parts written by a run that posts after reading, one at a time: the next file
    // is read while a part is out.
    void PostWrittenParts()
    {
        const std::int32_t parts = partNumber_;
        partNumber_ = 0;
        std::string next = parts > 0 ? FileToString(PartFile(1)) : std::string();
        for (std::int32_t part = 1; part <= parts; ++part) {
            ThrowIfStopRequested();
            TakeAnswer();
            partNumber_ = part;
            sending_ = std::move(next);
            StartPart();
            next = part < parts ? FileToString(PartFile(part + 1)) : std::string();
        }
        TakeAnswer();
    }

    std::string& Text() { return text_; }
    std::int32_t PartsSent() const { return partNumber_; }

private:
    enum class FileWritten { BeforePost, AfterPost };

    void Send(FileWritten when)
    {
        ThrowIfStopRequested();
        text_ += kPricePartEnd;
        if (posting_ == PartPosting::AfterReading) {
            ++partNumber_;
            StringToFile(text_, PartFile(partNumber_));
            text_.assign(head_);
            itemsInPart_ = 0;
            return;
        }
        TakeAnswer();
        ++partNumber_;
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
        const std::string part = "part " + std::to_string(partNumber_);
        TMarketplaceAnswer answer = request_.Finish();
        LogAnswer(answer);
        while (!delivery_.AnswerStands(answer, part + " of the prices")) {
            ThrowIfStopRequested();
            StartPart();
            answer = request_.Finish();
            LogAnswer(answer);
        }
        if (sendingWhen_ == FileWritten::AfterPost) {
            StringToFile(sending_, PartFile(partNumber_));
        }
        ThrowIfStopRequested();
        switch (ReadPriceAnswer(answer, false)) {
        case PriceAnswer::Delivered: break;
        case PriceAnswer::Refused: refusals_.Add(part, answer, true); break;
        case PriceAnswer::NotTaken:
            throw std::runtime_error("The marketplace did not take " + part + " of the prices: " + answer.Outcome() +
                                     "; parts sent before it: " + std::to_string(partNumber_ - 1) +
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

    static std::filesystem::path PartFile(std::int32_t partNumber)
    {
        return WorkFilePath("part" + ZeroPad3(partNumber) + ".json");
    }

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
    // The number of the last part sent; the part out, when there is one, is that part.
    std::int32_t partNumber_ = 0;
};

// One run; storeRefToDelete, when given, is sent as the DELETE of the store's prices once the
// whole list has been read into its part files, so that nothing is deleted that the run cannot
// fill again; the parts are posted from their files after it. Returns the run's warning (its
// refusals), empty when there is none.
std::string RunUpload(TIBDatabase& database, bool full, const std::string* storeRefToDelete, std::int64_t taskId,
                      const TLogProc& log)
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
    const PartPosting posting = storeRefToDelete != nullptr ? PartPosting::AfterReading : PartPosting::AsBuilt;
    PricePartSender sender(settings.StoreId, taskId, posting, delivery, refusals, log);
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
    if (posting == PartPosting::AfterReading) {
        // The whole list is in its part files: only now may the store's list be emptied.
        DeleteStorePrices(*storeRefToDelete, delivery, refusals);
        try {
            sender.PostWrittenParts();
        } catch (...) {
            sender.Abandon();
            throw;
        }
    }
    refusals.ThrowIfEveryPartRefused(sender.PartsSent());

    query->SetSQL(kUploadMarkSql);
    query->ParamByName("mark").SetString(FormatDateTime("yyyy-mm-dd hh:nn:ss", newestChange));
    query->ExecSQL();
    query->Transaction()->Commit();
    prices->Transaction()->Commit();

    if (skippedRows > 0) {
        log(EngineText("Пропущено строк без цены или остатка: ") + std::to_string(skippedRows) + " (part_id: " +
            skippedPartIds + (skippedRows > kNamedSkippedRows ? ", ..." : "") + ")");
    }
    return refusals.EndText(sender.PartsSent());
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
    return RunTask(IfThenVariant(full, "POSTALLPRICES", "POSTPRICES"), log,
                   [&](std::int64_t taskId) { return RunUpload(database, full, nullptr, taskId, log); });
}

TTaskEnd UploadAllPricesAfterDelete(TIBDatabase& database, const std::string& storeRef, const TLogProc& log)
{
    return RunTask("POSTALLPRICES", log,
                   [&](std::int64_t taskId) { return RunUpload(database, true, &storeRef, taskId, log); });
}


std::vector<TStatementText> PriceUploadStatements()
{
    return {{"the upload mark", kUploadMarkSql}};
}

}  // namespace korvantis
