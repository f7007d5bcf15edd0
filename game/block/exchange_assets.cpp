// The players' assets at an exchange: escrow taken, given back, spent and credited, and the
// deposit and withdrawal commands' tasks.
//
// Every operation is one step under the exchange's guard and `item_pools_mutex`: it first
// checks the balances, then changes stacks while noting each stack's values before its first
// change, and last writes the changed stacks. A failed attach or write undoes the step: the
// noted values come back (and are written again) and a stack the step attached is marked
// consumed, so it counts nowhere and leaves at the next frame flush. Counts and states are then
// as they were.
#include "game/block/exchange_assets.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "game/chunk.h"
#include "game/item/gold.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_pool_detail.h"
#include "game/item/item_spawn.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/task/exchange_deposit_task.h"
#include "game/task/exchange_withdraw_task.h"

namespace {

using PoolLock = std::lock_guard<std::recursive_mutex>;

struct AssetKey {
    player_id player;
    Type item_type;
    bool operator==(const AssetKey&) const = default;
};
struct AssetKeyHash {
    size_t operator()(const AssetKey& key) const noexcept {
        return std::hash<u64>{}(u64(key.player)) ^ (std::hash<const void*>{}(key.item_type.info) << 1);
    }
};
// Slot positions in ascending order. Stacks leave from the front (the first matching stack is
// the one taken) and new ones arrive at the back (a new stack's slot is the last), so the list
// is a vector with a moving front; an arrival elsewhere (a whole stack changing state) is a
// sorted insert.
struct PositionList {
    std::vector<u32> items;
    size_t head = 0;

    auto begin() const { return items.begin() + s64(head); }
    auto end() const { return items.end(); }
    bool empty() const { return head == items.size(); }
    u32 front() const { return items[head]; }
    void pop_front(size_t n = 1) {
        head += n;
        if (head == items.size()) {
            items.clear();
            head = 0;
        } else if (head > 32 && head * 2 > items.size()) {
            items.erase(items.begin(), items.begin() + s64(head));
            head = 0;
        }
    }
    void insert(u32 position) {
        if (empty() || position > items.back()) {
            items.push_back(position);
            return;
        }
        items.insert(std::lower_bound(begin(), end(), position), position);
    }
    bool operator==(const PositionList& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }
};

// One (player, class): its free and its reserved stacks by slot position, ascending, and the
// sums of their counts (wide, so that they never overflow; answered saturated).
struct AssetLists {
    PositionList free;
    PositionList reserved;
    __int128 free_sum = 0;
    __int128 reserved_sum = 0;
};

bool is_free(const ItemStack& stack) { return stack.state == ITEM_STATE::NONE; }
bool is_reserved(const ItemStack& stack) { return stack.state == ITEM_STATE::RESERVED; }

s64 saturated(__int128 sum) { return sum > EXCHANGE_AMOUNT_MAX ? EXCHANGE_AMOUNT_MAX : s64(sum); }

// A list that keeps its first N entries in place: a step notes a handful of stacks (a fill five
// at most), so a step allocates nothing unless it walks more stacks than that.
template <class T, size_t N>
class SmallList {
public:
    void push_back(const T& value) {
        if (size_ < N) inline_[size_] = value;
        else more_.push_back(value);
        ++size_;
    }
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return i < N ? inline_[i] : more_[i - N]; }

private:
    std::array<T, N> inline_{};
    std::vector<T> more_;
    size_t size_ = 0;
};

}  // namespace

struct ExchangeAssetIndex {
    std::unordered_map<AssetKey, AssetLists, AssetKeyHash> lists;
    u64 generation = 0;
    bool valid = false;
};

ExchangeAssetIndex* new_exchange_asset_index() { return new ExchangeAssetIndex; }

void discard_failed_attach(item_id id) {
    PoolLock pools(item_pools_mutex);
    ItemStack* stack = get_item_raw(id);
    if (!stack) return;
    set_item_stack_destroyed(*stack);
    stack->db_dirty = false;
    stack->dirty = true;
}
void delete_exchange_asset_index(ExchangeAssetIndex* index) { delete index; }

namespace {

// The lists a plain walk over the slots gives.
std::unordered_map<AssetKey, AssetLists, AssetKeyHash> walk_slots(const Exchange& exchange) {
    std::unordered_map<AssetKey, AssetLists, AssetKeyHash> lists;
    const std::vector<ItemSlot>& slots = exchange.item_slots.slots;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ItemStack* stack = slot_get_stack(&slots[i]);
        if (!stack) continue;
        if (is_free(*stack)) {
            AssetLists& found = lists[{stack->owner_id, stack->item_type}];
            found.free.items.push_back(u32(i));
            found.free_sum += stack->count;
        } else if (is_reserved(*stack)) {
            AssetLists& found = lists[{stack->owner_id, stack->item_type}];
            found.reserved.items.push_back(u32(i));
            found.reserved_sum += stack->count;
        }
    }
    return lists;
}

// The same lists as walk_slots, written over the index's own: the (player, class) entries and
// their buffers stay, so a rebuild after every frame flush allocates nothing once warm. An
// entry left empty answers as an absent one.
void rebuild_lists(const Exchange& exchange, ExchangeAssetIndex& index) {
    for (auto& [key, found] : index.lists) {
        found.free.items.clear();
        found.free.head = 0;
        found.reserved.items.clear();
        found.reserved.head = 0;
        found.free_sum = 0;
        found.reserved_sum = 0;
    }
    const std::vector<ItemSlot>& slots = exchange.item_slots.slots;
    // Consecutive slots mostly belong to one (player, class): the last entry is tried first.
    // Each slot's stack as slot_get_stack finds it, with the pool looked up once per pool id
    // (the caller holds `item_pools_mutex`).
    AssetKey last_key{};
    AssetLists* last = nullptr;
    chunk_group_id pool_id;
    const ItemPool* pool = nullptr;
    bool pool_known = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ItemSlot& slot = slots[i];
        if (slot.stack_id == 0) continue;
        if (!pool_known || slot.pool_id != pool_id) {
            pool_id = slot.pool_id;
            pool = get_item_pool(slot.pool_id);
            pool_known = true;
        }
        if (!pool || slot.pool_index < 0 || size_t(slot.pool_index) >= pool->stacks.size()) continue;
        const ItemStack* stack = &pool->stacks[size_t(slot.pool_index)];
        if (stack->id != slot.stack_id) continue;
        bool free = is_free(*stack);
        if (!free && !is_reserved(*stack)) continue;
        AssetKey key{stack->owner_id, stack->item_type};
        if (!last || !(last_key == key)) {
            last = &index.lists[key];
            last_key = key;
        }
        if (free) {
            last->free.items.push_back(u32(i));
            last->free_sum += stack->count;
        } else {
            last->reserved.items.push_back(u32(i));
            last->reserved_sum += stack->count;
        }
    }
}

ExchangeAssetIndex& fresh_index(const Exchange& exchange) {
    ExchangeAssetIndex& index = *exchange.asset_index;
    if (!index.valid || index.generation != exchange.item_slots.generation) {
        rebuild_lists(exchange, index);
        index.generation = exchange.item_slots.generation;
        index.valid = true;
    }
    return index;
}

// attach_item_to_owner(make_exchange_owner(id), stack, pos, true) with the exchange's chunk
// looked up once: the pool is its chunk's group's, the storage the slots of the exchange record
// that chunk holds (what the owner resolves to). The same refusals, the same slot and row.
ItemSpawnResult attach_to_exchange(block_id exchange_id, world_tile tile, const ItemStack& stack) {
    if (stack.id == 0) return item_spawn_error(ItemSpawnError::INVALID_ID);
    ItemSpawnResult refused = item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
    auto at = tilemap.block_locations.find(exchange_id);
    if (at == tilemap.block_locations.end()) return refused;
    Chunk* chunk = get_chunk(at->second);
    if (!chunk || !chunk->group) return refused;
    chunk_group_id pool_id = chunk->group->id;
    if (get_item_raw(stack.id)) return refused;
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) return refused;
    Exchange* owner = find_block_in_storage_by_id_typed<Exchange>(chunk->blocks, exchange_id);
    if (!owner) return refused;
    ItemSlot slot_template;
    slot_template.owner = make_exchange_owner(exchange_id);
    slot_template.pos = tile;
    slot_template.index = 0;
    slot_template.stack_id = stack.id;
    slot_template.state = ITEM_SLOT_STATE::OCCUPIED;
    if (!item_detail::pool_add_to_storage(pool_id, *pool, owner->item_slots, stack, slot_template)) return refused;
    DbResult written = db_upsert_item(get_item(stack.id));
    if (!written.ok) return refused;
    return item_spawn_ok(stack.id);
}

// One all-or-nothing step over an exchange's assets. The caller holds the exchange's guard and
// `item_pools_mutex`. Stacks are named by slot position, never kept by address: an attach may
// move every stack of a pool.
class AssetStep {
public:
    explicit AssetStep(Exchange& exchange) : exchange_(exchange), index_(fresh_index(exchange)) {}

    // A step asks for one or two (player, class) pairs many times; the map's nodes stay put.
    AssetLists& lists(player_id player, Type item_type) {
        AssetKey key{player, item_type};
        for (const Cached& cached : cached_)
            if (cached.lists && cached.key == key) return *cached.lists;
        AssetLists& found = index_.lists[key];
        cached_[next_cached_++ % cached_.size()] = {key, &found};
        return found;
    }
    // The stack of the slot, through the slot's back link (as slot_get_stack), with the pool of
    // the exchange's stacks looked up once per step.
    ItemStack& stack_at(u32 position) {
        const ItemSlot& slot = exchange_.item_slots.slots[position];
        if (slot.pool_id != pool_id_ || !pool_) {
            pool_id_ = slot.pool_id;
            pool_ = get_item_pool(slot.pool_id);
        }
        ItemStack* stack = nullptr;
        if (pool_ && slot.pool_index >= 0 && size_t(slot.pool_index) < pool_->stacks.size() &&
            pool_->stacks[size_t(slot.pool_index)].id == slot.stack_id)
            stack = &pool_->stacks[size_t(slot.pool_index)];
        BRIM_ASSERT(stack, "exchange % asset slot % lost its stack", u64(exchange_.id), position);
        return *stack;
    }
    s64 amount(player_id player, Type item_type, bool reserved) {
        AssetLists& found = lists(player, item_type);
        return saturated(reserved ? found.reserved_sum : found.free_sum);
    }

    // Notes the stack's values before its first change; later writes it.
    ItemStack& change(u32 position) {
        ItemStack& stack = stack_at(position);
        for (size_t i = 0; i < noted_.size(); ++i)
            if (noted_[i].position == position) return stack;
        noted_.push_back({position, stack.id, stack.count, stack.state, stack.dirty, stack.db_dirty});
        return stack;
    }

    // A new stack of the player in the exchange's slots; false when it cannot be attached.
    bool attach(player_id player, Type item_type, s64 count, ITEM_STATE state) {
        ItemStack stack = create_item_stack(item_type, count, 0, player);
        stack.state = state;
        stack.dirty = true;
        u64 generation = exchange_.item_slots.generation;
        ItemSpawnResult attached = attach_to_exchange(exchange_.id, exchange_.pos, stack);
        if (!attached.ok) {
            // A refused write leaves the stack attached: it must not count.
            if (get_item_raw(stack.id)) created_.push_back(stack.id);
            index_.valid = false;
            failed_ = true;
            return false;
        }
        created_.push_back(attached.id);
        const std::vector<ItemSlot>& slots = exchange_.item_slots.slots;
        if (index_.valid && index_.generation + 1 == exchange_.item_slots.generation && !slots.empty() &&
            slots.back().stack_id == attached.id && generation == index_.generation) {
            AssetLists& found = lists(player, item_type);
            if (state == ITEM_STATE::RESERVED) {
                found.reserved.insert(u32(slots.size() - 1));
                found.reserved_sum += count;
            } else {
                found.free.insert(u32(slots.size() - 1));
                found.free_sum += count;
            }
            index_.generation = exchange_.item_slots.generation;
        } else {
            index_.valid = false;
        }
        return true;
    }

    // Writes every changed stack that is not consumed; a refused write undoes the step.
    bool commit() {
        if (failed_) {
            undo();
            return false;
        }
        for (size_t i = 0; i < noted_.size(); ++i) {
            // Positions hold within a step: its attaches only append slots.
            ItemStack* stack = &stack_at(noted_[i].position);
            if (has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
            stack->dirty = true;
            DbResult written = db_upsert_item(stack);
            if (!written.ok) {
                undo();
                return false;
            }
        }
        return true;
    }

    void fail() { failed_ = true; }

private:
    struct Noted {
        u32 position = 0;
        item_id id;
        s64 count = 0;
        ITEM_STATE state = ITEM_STATE::NONE;
        bool dirty = false;
        bool db_dirty = false;
    };

    void undo() {
        for (size_t i = 0; i < noted_.size(); ++i) {
            const Noted& noted = noted_[i];
            ItemStack* stack = get_item_raw(noted.id);
            if (!stack) continue;
            stack->count = noted.count;
            stack->state = noted.state;
            stack->dirty = true;
            stack->db_dirty = noted.db_dirty;
            (void)db_upsert_item(stack);
        }
        for (size_t i = 0; i < created_.size(); ++i) {
            ItemStack* stack = get_item_raw(created_[i]);
            if (!stack) continue;
            set_item_stack_destroyed(*stack);
            stack->db_dirty = false;
            stack->dirty = true;
        }
        index_.valid = false;
    }

    struct Cached {
        AssetKey key;
        AssetLists* lists = nullptr;
    };

    Exchange& exchange_;
    ExchangeAssetIndex& index_;
    std::array<Cached, 4> cached_{};
    size_t next_cached_ = 0;
    chunk_group_id pool_id_;
    ItemPool* pool_ = nullptr;
    SmallList<Noted, 8> noted_;
    SmallList<item_id, 4> created_;
    bool failed_ = false;
};

// The steps' parts; each assumes its balance was checked. `from` and `to` are the lists a
// stack leaves and joins when its state flips; `split_state` is the state of a split-off part.
void move_in(AssetStep& step, player_id player, Type item_type, s64 amount, bool from_reserved) {
    AssetLists& found = step.lists(player, item_type);
    PositionList& from = from_reserved ? found.reserved : found.free;
    s64 left = amount;
    SmallList<u32, 8> whole;
    u32 partial = 0;
    bool split = false;
    for (u32 position : from) {
        if (left == 0) break;
        s64 count = step.stack_at(position).count;
        if (left < count) {
            partial = position;
            split = true;
            break;
        }
        left -= count;
        whole.push_back(position);
    }
    if (left > 0 && !split) {
        step.fail();
        return;
    }
    // The split-off part first: when it cannot be attached nothing has changed.
    if (split && !step.attach(player, item_type, left, from_reserved ? ITEM_STATE::NONE : ITEM_STATE::RESERVED))
        return;
    AssetLists& lists = step.lists(player, item_type);
    __int128& from_sum = from_reserved ? lists.reserved_sum : lists.free_sum;
    __int128& to_sum = from_reserved ? lists.free_sum : lists.reserved_sum;
    PositionList& source = from_reserved ? lists.reserved : lists.free;
    PositionList& target = from_reserved ? lists.free : lists.reserved;
    if (split) {
        step.change(partial).count -= left;
        from_sum -= left;  // the attach counted the new part in its list
    }
    // The whole stacks are the first ones of their list.
    for (size_t i = 0; i < whole.size(); ++i) {
        u32 position = whole[i];
        ItemStack& stack = step.change(position);
        if (from_reserved) stack.state = ITEM_STATE::NONE;
        else stack.state |= ITEM_STATE::RESERVED;
        target.insert(position);
        from_sum -= stack.count;
        to_sum += stack.count;
    }
    source.pop_front(whole.size());
}

void consume_in(AssetStep& step, player_id player, Type item_type, s64 amount) {
    AssetLists& lists = step.lists(player, item_type);
    s64 left = amount;
    while (left > 0) {
        if (lists.reserved.empty()) {
            step.fail();
            return;
        }
        u32 position = lists.reserved.front();
        ItemStack& stack = step.change(position);
        if (left < stack.count) {
            stack.count -= left;
            lists.reserved_sum -= left;
            return;
        }
        left -= stack.count;
        lists.reserved_sum -= stack.count;
        stack.db_dirty = false;
        set_item_stack_destroyed(stack);
        lists.reserved.pop_front();
    }
}

void credit_in(AssetStep& step, player_id player, Type item_type, s64 amount) {
    if (amount == 0) return;
    AssetLists& lists = step.lists(player, item_type);
    for (u32 position : lists.free) {
        if (step.stack_at(position).count <= EXCHANGE_AMOUNT_MAX - amount) {
            step.change(position).count += amount;
            lists.free_sum += amount;
            return;
        }
    }
    if (!step.attach(player, item_type, amount, ITEM_STATE::NONE)) step.fail();
}

}  // namespace

bool exchange_asset_index_matches_slots(Exchange& exchange) {
    auto guard = lock_exchange(exchange);
    PoolLock pools(item_pools_mutex);
    ExchangeAssetIndex& index = fresh_index(exchange);
    auto plain = walk_slots(exchange);
    auto non_empty = [](const auto& lists) {
        size_t n = 0;
        for (const auto& [key, found] : lists) n += !found.free.empty() || !found.reserved.empty();
        return n;
    };
    if (non_empty(plain) != non_empty(index.lists)) return false;
    for (const auto& [key, found] : plain) {
        auto it = index.lists.find(key);
        if (it == index.lists.end() || it->second.free != found.free || it->second.reserved != found.reserved ||
            it->second.free_sum != found.free_sum || it->second.reserved_sum != found.reserved_sum)
            return false;
    }
    return true;
}

s64 exchange_asset_amount(const Exchange* exchange, player_id player, Type item_type, bool reserved) {
    if (!exchange) return 0;
    auto guard = lock_exchange(*exchange);
    PoolLock pools(item_pools_mutex);
    if (exchange->item_slots.slots.empty()) return 0;
    AssetStep step(const_cast<Exchange&>(*exchange));
    return step.amount(player, item_type, reserved);
}

bool reserve_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount) {
    if (!exchange || amount <= 0) return false;
    {
        auto guard = lock_exchange(*exchange);
        PoolLock pools(item_pools_mutex);
        AssetStep step(*exchange);
        if (step.amount(player, item_type, false) < amount) return false;
        move_in(step, player, item_type, amount, false);
        if (!step.commit()) return false;
        send_exchange_items_snapshot(*exchange, player);
    }
    return true;
}

bool release_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount) {
    if (!exchange || amount < 0) return false;
    auto guard = lock_exchange(*exchange);
    PoolLock pools(item_pools_mutex);
    AssetStep step(*exchange);
    if (step.amount(player, item_type, true) < amount) return false;
    move_in(step, player, item_type, amount, true);
    if (!step.commit()) return false;
    send_exchange_items_snapshot(*exchange, player);
    return true;
}

bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount) {
    if (!exchange || amount < 0) return false;
    auto guard = lock_exchange(*exchange);
    PoolLock pools(item_pools_mutex);
    AssetStep step(*exchange);
    if (step.amount(player, item_type, true) < amount) return false;
    consume_in(step, player, item_type, amount);
    return step.commit();
}

bool credit_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount) {
    if (!exchange || amount < 0) return false;
    if (amount == 0) return true;
    auto guard = lock_exchange(*exchange);
    PoolLock pools(item_pools_mutex);
    AssetStep step(*exchange);
    credit_in(step, player, item_type, amount);
    return step.commit();
}

bool settle_exchange_fill(Exchange& exchange, Type item_type, player_id buyer, player_id seller, s64 bid_price,
                          s64 ask_price, s64 volume) {
    if (!exchange_product_fits(bid_price, volume) || !exchange_product_fits(ask_price, volume) ||
        ask_price > bid_price)
        return false;
    s64 charged = bid_price * volume;
    s64 paid = ask_price * volume;
    auto guard = lock_exchange(exchange);
    {
        PoolLock pools(item_pools_mutex);
        AssetStep step(exchange);
        if (step.amount(buyer, type_of<Gold>(), true) < charged) return false;
        if (step.amount(seller, item_type, true) < volume) return false;
        consume_in(step, buyer, type_of<Gold>(), charged);
        consume_in(step, seller, item_type, volume);
        credit_in(step, seller, type_of<Gold>(), paid);
        credit_in(step, buyer, type_of<Gold>(), charged - paid);
        credit_in(step, buyer, item_type, volume);
        if (!step.commit()) return false;
    }
    send_exchange_items_snapshot(exchange, buyer);
    if (seller != buyer) send_exchange_items_snapshot(exchange, seller);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Deposits and withdrawals

namespace {

struct DepositSource {
    item_id id;
    s64 taken = 0;
};

// The player's live, unreserved stacks of the class, in the active groups' order and each
// pool's order, outside every exchange's slots: a stack there is already an asset, and
// reserving it would put it into the escrow of what is owed.
std::vector<DepositSource> collect_deposit_sources(player_id player, Type item_type, s64 amount) {
    std::vector<DepositSource> sources;
    s64 wanted = amount;
    for (ChunkGroup* group : tilemap.active_groups) {
        const ItemPool& pool = group->item_pool;
        for (size_t i = 0; i < pool.stacks.size() && wanted > 0; ++i) {
            const ItemStack& stack = pool.stacks[i];
            if (stack.owner_id != player || stack.item_type != item_type || stack.state != ITEM_STATE::NONE) continue;
            if (pool.placements[i].owner.kind == OWNER_KIND::EXCHANGE || stack.count <= 0) continue;
            s64 taken = std::min(stack.count, wanted);
            sources.push_back({stack.id, taken});
            wanted -= taken;
        }
        if (wanted == 0) break;
    }
    if (wanted > 0) sources.clear();
    return sources;
}

void unreserve_sources(const std::vector<DepositSource>& sources) {
    PoolLock pools(item_pools_mutex);
    for (const DepositSource& source : sources) {
        ItemStack* stack = get_item(source.id);
        if (!stack) continue;
        stack->state &= ~ITEM_STATE::RESERVED;
        stack->dirty = true;
    }
}

}  // namespace

bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, Type item_type, s64 amount) {
    if (!exchange || !player || amount <= 0 || !player->task_manager) return false;
    std::vector<DepositSource> sources;
    {
        auto guard = lock_exchange(*exchange);
        PoolLock pools(item_pools_mutex);
        sources = collect_deposit_sources(player->id, item_type, amount);
        if (sources.empty()) return false;
        for (const DepositSource& source : sources) {
            ItemStack* stack = get_item(source.id);
            if (!stack) {
                // Nothing is reserved until every source is known to be there.
                return false;
            }
        }
        for (const DepositSource& source : sources) {
            ItemStack* stack = get_item(source.id);
            stack->state |= ITEM_STATE::RESERVED;
            stack->dirty = true;
        }
    }
    // The tasks are made outside the exchange's guard: a task's guard comes before it.
    for (const DepositSource& source : sources) {
        ExchangeDepositTask* task =
            add_exchange_deposit_task(player->task_manager, exchange, source.id, item_type, source.taken, player->id);
        if (!task) {
            unreserve_sources(sources);
            return false;
        }
        send_replication_init_task_with_children(task);
    }
    return true;
}

bool create_exchange_withdraw_task(Exchange* exchange, Player* player, Type item_type, s64 amount) {
    if (!exchange || !player || amount <= 0 || !player->task_manager) return false;
    if (!reserve_exchange_asset(exchange, player->id, item_type, amount)) return false;
    ExchangeWithdrawTask* task = add_exchange_withdraw_task(player->task_manager, exchange, item_type, amount, player->id);
    if (!task) {
        (void)release_exchange_asset(exchange, player->id, item_type, amount);
        return false;
    }
    send_replication_init_task_with_children(task);
    return true;
}
