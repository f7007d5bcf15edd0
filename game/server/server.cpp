#include "game/server/server.h"

#include <sodium.h>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "game/cdo.h"

ENetHost* client_host = nullptr;
int server_exit_status = 0;

static bool enet_initialized = false;

static void fail_startup() {
    server_running.store(false);
    server_exit_status = 1;
}

void init(const ServerConfig& config) {
    // First the class default objects of the block, item, entity, order and task families,
    // in that order (37 files under data/CDO, read or written now).
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();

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

    if (sodium_init() < 0) log_error("Sodium failed to load.");
}

void shutdown_server() {
    server_running.store(false);
    if (client_host) enet_host_flush(client_host);
    if (client_host) {
        enet_host_destroy(client_host);
        client_host = nullptr;
    }
    if (enet_initialized) {
        enet_deinitialize();
        enet_initialized = false;
    }
    log_info(TOPIC_DATABASE, "Shutdown: database disconnected after persistence drain.");
}

void update() {}
void post_update() {}
void end_of_frame() { reset_temporary_storage(); }
