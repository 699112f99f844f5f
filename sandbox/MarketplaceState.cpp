/*
 * Holds the sandbox's data in memory and changes or copies it under one mutex. Every method takes
 * that mutex itself and it is not recursive, so no method here may call another. Price parts and
 * seeded orders go into a Store per store id, created on first write; MarkExported then moves
 * orders from a store's new list to its exported list. Snapshot copies everything out under a
 * single lock, so its parts belong to the same moment.
 */
#include "sandbox/MarketplaceState.h"

#include <algorithm>
#include <set>

namespace korvantis::sandbox {

using nlohmann::json;

std::size_t MarketplaceState::DeletePrices(const std::string& storeId)
{
    std::lock_guard lock(mutex_);
    // Creates the store when the id is new, so deleting from an unknown store returns 0 but still
    // counts as a deletion in the snapshot.
    Store& store = stores_[storeId];
    std::size_t removed = store.Prices.size();
    store.Prices.clear();
    // Must be emptied together with Prices: a leftover position would make AddPrices write past
    // the end of the list.
    store.PricePositions.clear();
    ++store.PriceDeletions;
    return removed;
}

std::size_t MarketplaceState::AddPrices(const std::string& storeId, const json& items)
{
    std::lock_guard lock(mutex_);
    Store& store = stores_[storeId];
    for (const json& item : items) {
        const std::string id = item.at("id").get<std::string>();
        // Offers the next free index, which is kept only if the id is new. Parts with the ids a,
        // b, a give positions 0 and 1; the third item overwrites position 0 and the list holds 2
        // items. Positions stay valid because single items are never removed.
        auto [position, added] = store.PricePositions.try_emplace(id, store.Prices.size());
        if (added) {
            store.Prices.push_back(item);
        } else {
            store.Prices[position->second] = item;
        }
    }
    ++store.PriceParts;
    return store.Prices.size();
}

json MarketplaceState::NewOrders(const std::string& storeId) const
{
    std::lock_guard lock(mutex_);
    // Uses find, not [], so that asking for an unknown store gives an empty array without creating
    // it.
    auto store = stores_.find(storeId);
    return store == stores_.end() ? json::array() : json(store->second.NewOrders);
}

std::size_t MarketplaceState::MarkExported(const json& ids)
{
    // Ids are kept as the numbers they are written: as signed 64-bit values -1 and
    // 18446744073709551615 would be one order.
    std::set<std::string> exported;
    for (const json& id : ids) {
        exported.insert(id.dump());
    }
    std::lock_guard lock(mutex_);
    std::size_t moved = 0;
    for (auto& [storeId, store] : stores_) {
        auto isExported = [&](const json& order) {
            // An order is stored unchecked, so it may be no object or lack an integer id; such an
            // order is never matched and stays new.
            auto id = order.is_object() ? order.find("id") : order.end();
            return id != order.end() && id->is_number_integer() && exported.contains(id->dump());
        };
        // Puts the orders that stay in front and the exported ones behind, both in their old
        // order: 1, 2, 3 with id 2 exported becomes 1, 3 | 2.
        auto firstExported = std::stable_partition(store.NewOrders.begin(), store.NewOrders.end(),
                                                   [&](const json& order) { return !isExported(order); });
        moved += static_cast<std::size_t>(store.NewOrders.end() - firstExported);
        store.ExportedOrders.insert(store.ExportedOrders.end(), std::make_move_iterator(firstExported),
                                    std::make_move_iterator(store.NewOrders.end()));
        // Comes last, since the count and the move above both read the range that this removes.
        store.NewOrders.erase(firstExported, store.NewOrders.end());
    }
    return moved;
}

void MarketplaceState::SeedOrders(const json& ordersByStore)
{
    std::lock_guard lock(mutex_);
    for (const auto& [storeId, orders] : ordersByStore.items()) {
        Store& store = stores_[storeId];
        // Appends without looking for duplicates: an order seeded twice is listed twice, and
        // MarkExported moves and counts both.
        store.NewOrders.insert(store.NewOrders.end(), orders.begin(), orders.end());
    }
}

void MarketplaceState::AddStatusChanges(const json& list)
{
    std::lock_guard lock(mutex_);
    statusChanges_.insert(statusChanges_.end(), list.begin(), list.end());
}

void MarketplaceState::AddNetworks(const json& list)
{
    std::lock_guard lock(mutex_);
    for (const json& network : list) {
        // Replaces the whole record; members missing from the later one are not kept from the
        // earlier one.
        networks_[network.at("id").get<std::string>()] = network;
    }
}

void MarketplaceState::AddPoints(const json& list)
{
    std::lock_guard lock(mutex_);
    for (const json& point : list) {
        points_[point.at("id").get<std::string>()] = point;
    }
}

void MarketplaceState::RecordRequest(json request, const std::string& connection)
{
    std::lock_guard lock(mutex_);
    lastRequest_ = std::move(request);
    ++requestCount_;
    // A set, so repeated requests on one connection count once: three requests on it give
    // request_count 3 and connection_count 1.
    connections_.insert(connection);
}

void MarketplaceState::Reset()
{
    std::lock_guard lock(mutex_);
    stores_.clear();
    statusChanges_.clear();
    networks_.clear();
    points_.clear();
    lastRequest_ = nullptr;
    requestCount_ = 0;
    connections_.clear();
}

json MarketplaceState::Snapshot() const
{
    std::lock_guard lock(mutex_);
    json stores = json::object();
    for (const auto& [storeId, store] : stores_) {
        stores[storeId] = {
            {"prices", store.Prices},
            {"price_deletions", store.PriceDeletions},
            {"price_parts", store.PriceParts},
            {"new_orders", store.NewOrders},
            {"exported_orders", store.ExportedOrders},
        };
    }
    return {
        {"stores", std::move(stores)},
        {"status_changes", statusChanges_},
        {"networks", networks_},
        {"points", points_},
        {"request_count", requestCount_},
        {"connection_count", connections_.size()},
        {"last_request", lastRequest_},
    };
}

}  // namespace korvantis::sandbox
