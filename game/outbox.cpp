#include "game/outbox.h"

#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"

std::recursive_mutex dirty_queue_mutex;
std::vector<task_id> dirty_task_ids;
std::vector<stockpile_id> dirty_stockpile_ids;
std::vector<entity_id> dirty_entity_ids;
std::vector<block_id> dirty_block_ids;

namespace {

bool no_database() { return false; }
DbRowWrite upsert_block_without_database(Block&) { return {false, false, "upsert.blocks: no database connection"}; }
bool persist_block_without_database(Block&, bool) { return false; }
void submit_block_row_removal_without_database(const Block&) {}
DbRowWrite upsert_entity_without_database(Entity&) { return {false, false, "upsert.entities: no database connection"}; }
DbRowWrite delete_entity_without_database(entity_id) { return {false, false, "delete.entities: no database connection"}; }
DbResult upsert_item_without_database(ItemStack*) { return {true, {}}; }
bool persist_entity_without_database(Entity&, bool) { return false; }
DbResult upsert_task_without_database(Task&) { return {true, {}}; }
DbResult delete_task_without_database(task_id) { return {false, "delete.tasks: no database connection"}; }
DbResult upsert_player_contract_without_database(const PlayerContract*) {
    return {false, "upsert.player_contracts: no database connection"};
}
DbStockpileCreate create_stockpile_without_database(Stockpile&) {
    return {false, 0, "upsert.stockpiles: no database connection"};
}
bool starting_bundle_without_database(player_id, world_tile) { return false; }

bool init_block_by_id_without_clients(block_id id, _ENetPeer*) { return get_block(id) != nullptr; }
bool init_entity_by_id_without_clients(entity_id id, _ENetPeer*) { return get_entity(id) != nullptr; }
bool init_stockpile_without_clients(const Stockpile&, _ENetPeer*) { return true; }
void init_craftorder_without_clients(block_id, world_tile, const CraftOrder&) {}

bool init_item_without_clients(const ItemStack* stack, _ENetPeer*) { return stack != nullptr; }
bool init_item_by_id_without_clients(item_id id, _ENetPeer*) {
    std::lock_guard lock(item_pools_mutex);
    return get_item(id) != nullptr;
}
void destroy_item_without_clients(const ItemStack*) {}
void update_craftorder_without_clients(block_id, world_tile, const CraftOrder&) {}
void destroy_craftorder_without_clients(block_id, world_tile, craftorder_id) {}
void destroy_entity_without_clients(const Entity&) {}
void init_task_without_clients(const Task*) {}
void destroy_task_without_clients(entity_id, Type, task_id) {}
void task_assignment_without_clients(Type, entity_id, task_id) {}
void craft_finish_without_clients(chunk_key, block_id, world_tile) {}
void exchange_action_result_without_clients(const Player*, world_tile, block_id, EXCHANGE_ACTION_RESULT) {}
void player_contract_upsert_without_clients(const Player*, const PlayerContract&) {}

constexpr WorldOutbox DEFAULT_OUTBOX = {
    .database_connected = no_database,
    .writes_deferred = no_database,
    .upsert_block = upsert_block_without_database,
    .persist_block_if_needed = persist_block_without_database,
    .submit_block_row_removal = submit_block_row_removal_without_database,
    .upsert_entity = upsert_entity_without_database,
    .delete_entity = delete_entity_without_database,
    .upsert_item = upsert_item_without_database,
    .persist_entity_if_needed = persist_entity_without_database,
    .upsert_task = upsert_task_without_database,
    .delete_task = delete_task_without_database,
    .upsert_player_contract = upsert_player_contract_without_database,
    .create_stockpile = create_stockpile_without_database,
    .issue_starting_bundle_if_needed = starting_bundle_without_database,
    .send_init_block_by_id = init_block_by_id_without_clients,
    .send_init_entity_by_id = init_entity_by_id_without_clients,
    .send_init_stockpile = init_stockpile_without_clients,
    .send_init_craftorder = init_craftorder_without_clients,
    .send_init_item = init_item_without_clients,
    .send_init_item_by_id = init_item_by_id_without_clients,
    .send_destroy_item = destroy_item_without_clients,
    .send_update_craftorder = update_craftorder_without_clients,
    .send_destroy_craftorder = destroy_craftorder_without_clients,
    .send_destroy_entity = destroy_entity_without_clients,
    .send_init_task_with_children = init_task_without_clients,
    .send_destroy_task = destroy_task_without_clients,
    .broadcast_task_assignment = task_assignment_without_clients,
    .send_craft_finish_to_chunk = craft_finish_without_clients,
    .send_exchange_action_result = exchange_action_result_without_clients,
    .send_player_contract_upsert = player_contract_upsert_without_clients,
};

// Constant-initialised, so that it holds the defaults before any other static object runs.
constinit WorldOutbox installed = DEFAULT_OUTBOX;

}  // namespace

WorldOutbox world_outbox_defaults() { return DEFAULT_OUTBOX; }

void install_world_outbox(const WorldOutbox& outbox) { installed = outbox; }

bool outbox_database_connected() { return installed.database_connected(); }
bool outbox_writes_deferred() { return installed.writes_deferred(); }

DbRowWrite db_upsert_block(Block& block) { return installed.upsert_block(block); }
bool persist_block_if_needed(Block& block, bool force) { return installed.persist_block_if_needed(block, force); }
void submit_block_row_removal(const Block& block) { installed.submit_block_row_removal(block); }
DbRowWrite db_upsert_entity(Entity& entity) { return installed.upsert_entity(entity); }
DbRowWrite db_delete_entity(entity_id id) { return installed.delete_entity(id); }
DbResult db_upsert_item(ItemStack* stack) { return installed.upsert_item(stack); }
bool persist_entity_if_needed(Entity& entity, bool force) { return installed.persist_entity_if_needed(entity, force); }
DbResult db_upsert_task(Task& task) { return installed.upsert_task(task); }
DbResult db_delete_task(task_id id) { return installed.delete_task(id); }
DbResult db_upsert_player_contract(const PlayerContract* contract) { return installed.upsert_player_contract(contract); }
DbStockpileCreate db_create_stockpile(Stockpile& stockpile) { return installed.create_stockpile(stockpile); }
bool issue_starting_bundle_if_needed(player_id player, world_tile tile) {
    return installed.issue_starting_bundle_if_needed(player, tile);
}

bool send_replication_init_block_by_id(block_id id, _ENetPeer* peer) { return installed.send_init_block_by_id(id, peer); }
bool send_replication_init_entity_by_id(entity_id id, _ENetPeer* peer) {
    return installed.send_init_entity_by_id(id, peer);
}
bool send_replication_init_stockpile(const Stockpile& stockpile, _ENetPeer* peer) {
    return installed.send_init_stockpile(stockpile, peer);
}
void send_replication_init_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    installed.send_init_craftorder(workshop_id, workshop_tile, order);
}

bool send_replication_init_item(const ItemStack* stack, _ENetPeer* peer) { return installed.send_init_item(stack, peer); }
bool send_replication_init_item_by_id(item_id id, _ENetPeer* peer) { return installed.send_init_item_by_id(id, peer); }
void send_replication_destroy_item(const ItemStack* stack) { installed.send_destroy_item(stack); }
void send_replication_update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    installed.send_update_craftorder(workshop_id, workshop_tile, order);
}
void send_replication_destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id) {
    installed.send_destroy_craftorder(workshop_id, workshop_tile, order_id);
}
void send_replication_destroy_entity(const Entity& entity) { installed.send_destroy_entity(entity); }
void send_replication_init_task_with_children(const Task* task) { installed.send_init_task_with_children(task); }
void send_replication_destroy_task(entity_id assigned_brimlet, Type task_type, task_id id) {
    installed.send_destroy_task(assigned_brimlet, task_type, id);
}
void broadcast_task_assignment(Type task_type, entity_id brimlet, task_id task) {
    installed.broadcast_task_assignment(task_type, brimlet, task);
}
void send_craft_finish_to_chunk(chunk_key key, block_id workshop_id, world_tile workshop_tile) {
    installed.send_craft_finish_to_chunk(key, workshop_id, workshop_tile);
}
void send_exchange_action_result(const Player* player, world_tile tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result) {
    installed.send_exchange_action_result(player, tile, exchange, result);
}
void send_player_contract_upsert(const Player* player, const PlayerContract& contract) {
    installed.send_player_contract_upsert(player, contract);
}
