#pragma once

// What the sandbox marketplace keeps: per store the price list and the orders, and the
// status changes, network and point records it received. Safe to use from several threads.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvantis::sandbox {

class MarketplaceState {
public:
    // Empties the store's price list; gives the number of items removed.
    std::size_t DeletePrices(const std::string& storeId);
    // Adds the items of a checked price part, an item with a known id replacing the old one
    // in its place; gives the number of items in the store's list afterwards.
    std::size_t AddPrices(const std::string& storeId, const nlohmann::json& items);

    // The store's orders not yet marked exported, as seeded.
    nlohmann::json NewOrders(const std::string& storeId) const;
    // Moves the new orders with these ids (of any store) to the exported ones; gives how many moved.
    std::size_t MarkExported(const nlohmann::json& ids);
    // Adds new orders: {"<store id>": [orders], ...}, each order taken as it is.
    void SeedOrders(const nlohmann::json& ordersByStore);

    // Keeps the status changes of a checked body, in the order received.
    void AddStatusChanges(const nlohmann::json& list);
    // Keeps the records of a checked body by their id, a later one replacing an earlier one.
    void AddNetworks(const nlohmann::json& list);
    void AddPoints(const nlohmann::json& list);

    // What the last marketplace request looked like on the wire, and the client's address and
    // port it came from (the connection it came on).
    void RecordRequest(nlohmann::json request, const std::string& connection);

    // Forgets everything.
    void Reset();

    // The whole state as one JSON object (the sandbox's admin answer).
    nlohmann::json Snapshot() const;

private:
    struct Store {
        std::vector<nlohmann::json> Prices;
        std::unordered_map<std::string, std::size_t> PricePositions;
        std::size_t PriceDeletions = 0;
        std::size_t PriceParts = 0;
        std::vector<nlohmann::json> NewOrders;
        std::vector<nlohmann::json> ExportedOrders;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Store> stores_;
    std::vector<nlohmann::json> statusChanges_;
    std::map<std::string, nlohmann::json> networks_;
    std::map<std::string, nlohmann::json> points_;
    nlohmann::json lastRequest_;
    std::size_t requestCount_ = 0;
    std::set<std::string> connections_;
};

}  // namespace korvantis::sandbox
