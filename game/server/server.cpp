#include "game/server/server.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "engine/logging.h"
#include "engine/temp_storage.h"
#include "game/block/workshop.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/contracts.h"
#include "game/id_counters.h"
#include "game/home_claims.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/server/chunk_generation.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/account_rows.h"
#include "game/server/block_rows.h"
#include "game/server/contract_rows.h"
#include "game/server/database_ids.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_outbox.h"
#include "game/server/database_startup_reads.h"
#include "game/server/database_world_clock.h"
#include "game/server/debug_commands.h"
#include "game/server/migrations.h"
#include "game/server/node_discovery.h"
#include "game/server/frame_flush.h"
#include "game/server/persistence_passes.h"
#include "game/server/replication.h"
#include "game/server/rpc_events.h"
#include "game/server/server_tests.h"
#include "game/server/starter_state.h"
#include "game/stockpile.h"
#include "game/task/task.h"
#include "game/terrain.h"
#include "game/world_clock.h"

ENetHost* client_host = nullptr;
int server_exit_status = 0;
DbRetry world_clock_persist_retry;

static bool enet_initialized = false;

static void fail_startup() {
    server_running.store(false);
    server_exit_status = 1;
}

void install_server_outbox() {
    WorldOutbox outbox = world_outbox_defaults();
    fill_database_outbox(outbox);
    fill_block_rows_outbox(outbox);
    fill_replication_outbox(outbox);
    fill_persistence_outbox(outbox);
    fill_event_outbox(outbox);
    fill_starter_outbox(outbox);
    install_world_outbox(outbox);
}

void init(const ServerConfig& config) {
    // The world's row writes and replication events reach this server from here on.
    install_server_outbox();

    // First the class default objects of the block, item, entity, order and task families,
    // in that order (37 files under data/CDO, read or written now). Nothing is tested after them.
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();

    // The terrain's chances, then the recipes (data/recipes.json, written with the defaults when
    // missing).
    init_world_tile_chance();
    init_recipes();

    // The tile map with its eight chunk groups, whose threads wait at the first frame barrier.
    init_tilemap(tilemap);

    if (enet_initialize() != 0) {
        log_info("An error occurred while initializing ENet.");
        fail_startup();
        return;
    }
    enet_initialized = true;

    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = config.port;
    client_host = enet_host_create(&address, 32, 2, 0, 0);
    if (!client_host) {
        log_error(TOPIC_NETWORK, "Could not create the server host.");
        fail_startup();
        return;
    }
    configure_client_host(client_host);

    if (!server_nodes_start(config)) {
        fail_startup();
        return;
    }

    if (sodium_init() < 0) log_error("Sodium failed to load.");

    if (!db_connect(main_db, config.database_url.c_str()).ok) {
        fail_startup();
        return;
    }

    DbResult migrated = run_migrations(main_db);
    if (!migrated.ok) {
        log_error(TOPIC_DATABASE, "Database migration failed: %. Shutting down.", migrated.error);
        db_disconnect(main_db);
        // No shut-down follows: the log ring is drained and the file closed here, so that the
        // reason reaches the file before the process ends. The group threads are ended first:
        // the exit would otherwise destroy threads that still run and abort the process.
        shutdown_chunk_groups();
        log_file_close();
        std::exit(1);
    }

    if (!load_persistent_server_state(false)) {
        fail_startup();
        return;
    }

    DbResult ids = db_initialize_application_ids(main_db);
    if (!ids.ok) {
        log_error(TOPIC_DATABASE, "Failed to initialize application database IDs: %", ids.error);
        fail_startup();
        return;
    }
    // New blocks, entities, item stacks and tasks must not take the id of a stored row whose
    // chunk is not loaded yet: its upsert would overwrite that row.
    DbResult object_ids = db_raise_object_id_watermarks(main_db);
    if (!object_ids.ok) {
        log_error(TOPIC_DATABASE, "Failed to initialize object database IDs: %", object_ids.error);
        fail_startup();
        return;
    }

    // The dirty-queue mutex is a static object, ready before main; nothing is queued yet.

    if (!db_async_start(main_db)) {
        fail_startup();
        return;
    }

    if (!start_server_chunk_generation(config.database_url)) {
        fail_startup();
        return;
    }

    log_info(TOPIC_DATABASE, "Database async persistence ready: one main-thread nonblocking pipeline connection.");
    register_server_tests();
    read_debug_commands_gate();
}

namespace {

// Every account becomes a logged-out player; a later row with an id already loaded replaces it.
bool load_accounts() {
    DbAccounts accounts = db_read_accounts(main_db);
    if (!accounts.ok) {
        log_error(TOPIC_DATABASE, "Failed to load account records from the database: %", accounts.error);
        return false;
    }
    log_info("Loaded % account records from the database.", s64(accounts.accounts.size()));
    for (const Account& account : accounts.accounts) {
        Player player;
        player.id = account.id;
        player.username = account.username;
        player.colour = player_colour_from_u32(account.colour);
        player.saved_camera_pos = vec2{account.camera_x, account.camera_y};
        player.saved_camera_pos_set = account.camera_position_set;
        player.task_manager = create_task_manager();
        char packed[9];
        std::snprintf(packed, sizeof packed, "%08X", unsigned(account.colour));
        log_info(TOPIC_NETWORK, "Loaded player account id=% username='%' packed_colour=0x% decoded_colour=%",
                 player.id, player.username, std::string_view(packed), player.colour);
        (void)put_player(player);
    }
    return true;
}

bool load_chunk_claims() {
    DbChunkClaims claims = db_read_chunk_claims(main_db);
    if (!claims.ok) {
        log_error(TOPIC_DATABASE, "Failed to load chunk claims from the database: %", claims.error);
        return false;
    }
    clear_chunk_claims();
    log_info("Loaded % chunk claims from the database.", s64(claims.claims.size()));
    for (const ChunkClaim& claim : claims.claims) remember_chunk_claim(claim);
    return true;
}

// Every stored contract by its id, a loaded id replacing the record held under it.
bool load_player_contracts() {
    DbPlayerContracts contracts = db_read_player_contracts(main_db);
    if (!contracts.ok) {
        log_error(TOPIC_DATABASE, "Failed to load player contracts from the database: %", contracts.error);
        return false;
    }
    log_info("Loaded % player contract records from the database.", s64(contracts.contracts.size()));
    for (const PlayerContract& contract : contracts.contracts) player_contracts_by_id.insert(contract);
    return true;
}

}  // namespace

bool load_persistent_server_state(bool reset) {
    if (reset) {
        db_reset_runtime_caches(main_db);
        stockpiles_by_id.clear();
        clear_players();
        clear_chunk_claims();
        clear_pending_starter_states();
        player_contracts_by_id.clear();
    }

    DbWorldClockRead clock = db_read_world_clock(main_db);
    if (!clock.ok) {
        log_error(TOPIC_DATABASE, "Failed to load world clock: %", clock.error);
        return false;
    }
    world_clock_load_stored(clock.elapsed_game_seconds);

    DbResult caches = db_load_startup_caches(main_db);
    if (!caches.ok) {
        log_error(TOPIC_DATABASE, "Failed to load database caches: %", caches.error);
        return false;
    }

    if (!load_accounts()) return false;
    if (!load_chunk_claims()) return false;
    if (!load_player_contracts()) return false;

    DbResult stockpiles = db_read_stockpiles(main_db);
    if (!stockpiles.ok) {
        log_error(TOPIC_DATABASE, "Failed to load stockpiles from the database: %", stockpiles.error);
        return false;
    }
    DbTaskLoad tasks = db_read_tasks(main_db);
    if (!tasks.ok) {
        log_error(TOPIC_DATABASE, "Failed to load tasks from the database: %", tasks.error);
        return false;
    }
    return true;
}

void shutdown_server() {
    server_running.store(false);
    server_nodes_shutdown();
    // Then the chunk-group threads, so that the last pass below sees a still world.
    shutdown_chunk_groups();

    bool persisted = true;
    if (main_db.connection) {
        log_info("Shutdown: flushing dirty persistent state.");
        send_replication_update();
        persisted = persist_world_clock();
        persist_dirty_blocks(true);
        persist_dirty_entities(true);
        db_flush_frame();
        if (!db_async_shutdown(main_db)) {
            log_error(TOPIC_DATABASE, "Shutdown: database pipeline drain failed.");
            persisted = false;
        }
    }

    if (client_host) enet_host_flush(client_host);
    stop_server_chunk_generation();
    if (client_host) {
        // Bindings of peers still connected are the server's allocations; the host's peers go
        // with it.
        unbind_host_peers(client_host);
        enet_host_destroy(client_host);
        client_host = nullptr;
    }
    if (enet_initialized) {
        enet_deinitialize();
        enet_initialized = false;
    }
    db_disconnect(main_db);
    // The world's allocations go before exit: the units' behaviour trees with the entity
    // storages, the task managers with the players.
    reset_tilemap_record();
    clear_players();
    if (persisted) {
        log_info(TOPIC_DATABASE, "Shutdown: database disconnected after persistence drain.");
    } else {
        // State that was never written is a failure, whatever stopped the process.
        server_exit_status = 1;
        log_error(TOPIC_DATABASE, "Shutdown: database disconnected; persistent state could not be written.");
    }
}

void reset_world_state() {
    for (Player& player : players.records) {
        if (player.peer) {
            enet_peer_disconnect(player.peer, WORLD_RESET_DISCONNECT_DATA);
            player.peer = nullptr;
        }
        player.logged_in = false;
    }
    logged_in_count = 0;
    if (client_host) enet_host_flush(client_host);

    shutdown_chunk_groups();
    stop_server_chunk_generation();
    reset_tilemap_chunk_storage();
    clear_chunk_subscriptions();
    clear_pending_chunk_snapshots();
    reset_tilemap_record();

    reset_id_counters();
    clear_block_row_removals();

    init_tilemap(tilemap);
}

void update_world_clock(f64 dt) {
    world_clock_advance(world_clock, dt);
    if (server_uptime - world_clock_last_broadcast_uptime >= WORLD_CLOCK_BROADCAST_INTERVAL) {
        broadcast_world_clock_snapshot();
        world_clock_last_broadcast_uptime = server_uptime;
    }
    // A failed write leaves the uptime alone and is tried again on the backoff, not every frame.
    if (main_db.connection && !(server_uptime - world_clock_last_persistence_uptime < WORLD_CLOCK_PERSIST_INTERVAL) &&
        db_retry_due(world_clock_persist_retry, server_uptime)) {
        if (persist_world_clock())
            db_retry_succeeded(world_clock_persist_retry);
        else
            db_retry_failed(world_clock_persist_retry, server_uptime);
    }
}

bool persist_world_clock() {
    if (!main_db.connection) return false;
    DbResult result = db_upsert_world_clock(main_db, world_clock.elapsed_game_seconds);
    if (!result.ok) {
        log_error(TOPIC_DATABASE, "World-clock persistence failed: %", result.error);
        return false;
    }
    world_clock_last_persistence_uptime = server_uptime;
    return true;
}

void update() {}
void post_update() {}
void end_of_frame() { reset_temporary_storage(); }
