/*
 * Takes a peer through login and logout. A login finds or creates the account, settles whether
 * peer or player is already in use, binds the two, streams the existing state and then replies OK.
 * Being logged in is held in four places that must change together: the peer's binding, the
 * player's `peer`, `logged_in` and `logged_in_count`. Logout resets the player's side only when
 * the player still points at the leaving peer. The camera functions choose the view sent with the
 * OK and store the one a client saves later.
 */
#include "game/server/login.h"

#include <string>

#include "definitions.h"
#include "engine/packet_codec.h"
#include "engine/utf8.h"
#include "game/home_claims.h"
#include "game/player.h"
#include "game/server/account_rows.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/database.h"
#include "game/server/init_streams.h"
#include "game/server/rpc_events.h"
#include "game/commands.h"
#include "game/server/starter_state.h"
#include "game/task/task.h"
#include "game/world_clock.h"

namespace {

// `users.username` holds at most 20 characters; counting bytes keeps every accepted name inside
// that and inside what an account row is read into.
constexpr size_t LOGIN_NAME_MAX_BYTES = 20;

// The clock follows each OK, so a repeated login gets a fresh clock without the streams being sent
// again.
void reply_ok(ENetPeer* peer, const Player& player) {
    send_login_reply(peer, LOGIN_RESULT::OK, player.id, player_login_camera_position(&player));
    send_world_clock_snapshot(peer);
}

}  // namespace

bool login_name_acceptable(std::string_view name) {
    // The length is in bytes: seven characters of three bytes each make 21 and are refused.
    if (name.empty() || name.size() > LOGIN_NAME_MAX_BYTES) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return utf8_well_formed(name);
}

void handle_login_request(Packet& reader, ENetPeer* peer) {
    std::string name;
    (void)packet_read(reader, &name);
    // The result of the read is dropped because this call checks the reader, and it must do so
    // before `name` is used.
    if (server_packet_failed(reader, peer, PACKET_TYPE::LOGIN_REQUEST)) return;

    // No credential is read or compared: the name alone names the account.
    Player* player = get_player(name);
    if (!player) {
        // Checked before anything is created or queued: a queued insert that failed later would
        // take every write of the frame's batch with it.
        if (!login_name_acceptable(name)) {
            log_warning(TOPIC_NETWORK, "Login: refusing user name of % bytes.", s64(name.size()));
            send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, 0, vec2{});
            return;
        }
        DbCreateUser created = db_create_user(main_db, name);
        if (!created.ok) {
            log_error(TOPIC_DATABASE, "Login: could not create account '%': %", name, created.error);
            send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, 0, vec2{});
            return;
        }
        // Registered only once the database has given the id, so a failed creation leaves no
        // player in memory.
        player = &register_new_player(created.id, name);
        log_info(TOPIC_DATABASE, "Created account '%' (id=%).", name, created.id);
    }
    // The world owner owns what generation makes; no client may act as it.
    if (player->id == player_id(0)) {
        log_warning(TOPIC_NETWORK, "Login: refusing login to the world owner account.");
        send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, 0, vec2{});
        return;
    }

    if (peer->data) {
        Client_Context bound = make_client_context(peer);
        // A peer acts for one player at a time. Asking again for the same player is answered OK
        // with nothing changed; asking for another is refused and the first binding stays.
        if (client_context_valid(bound)) {
            if (bound.id == player->id) {
                reply_ok(peer, *player);
            } else {
                send_login_reply(peer, LOGIN_RESULT::ALREADY_AUTHENTICATED, 0, vec2{});
            }
            return;
        }
        // A binding whose player no longer counts as logged in here (a world reset cleared it)
        // acts for nobody: the peer logs in as if it had none.
        unbind_peer(peer);
    }
    // The connection that is already in keeps the player, and a second one is refused. If it is
    // the same peer, only its binding was lost: it is bound again, without being counted twice or
    // sent the streams.
    if (player->logged_in && player->peer) {
        if (player->peer != peer) {
            send_login_reply(peer, LOGIN_RESULT::ALREADY_LOGGED_IN, 0, vec2{});
            return;
        }
        bind_peer(peer, player->id);
        reply_ok(peer, *player);
        return;
    }

    bind_peer(peer, player->id);
    player->peer = peer;
    // Reached only when the player was not already in through a peer, so each count here pairs
    // with one decrement at logout.
    ++logged_in_count;
    player->logged_in = true;

    const player_id id = player->id;
    // A failure is logged and the login goes on. The call comes before the streams so that
    // stockpiles and tasks it adds are part of them.
    if (!ensure_player_home_claim_and_starter_state(id))
        log_error(TOPIC_CONTENT, "Login: failed to ensure home chunk claim for player %.", id);

    send_init_players(peer);
    send_init_player_contracts(peer, id);
    send_init_stockpiles(peer);
    for (Player& each : players.records) send_init_tasks(each);

    // Sent after the streams, so the existing state is already on its way when the client is told
    // its player id.
    reply_ok(peer, *player);
    broadcast_rpc_player_login(id);
}

void handle_logout_request(ENetPeer* peer) {
    if (!peer) return;
    // A peer that was never bound has no player, count or subscription to undo.
    if (!peer->data) {
        log_info("player disconnected before logging in");
        return;
    }
    // Read before unbinding, which takes away the only link from the peer to its player.
    player_id id = peer_bound_player(peer);
    unbind_peer(peer);
    Player* player = get_player(id);
    if (!player) return;
    // The player is in through another peer by now; going on would log out that newer connection.
    if (player->peer != peer) {
        log_info(TOPIC_NETWORK, "Ignoring disconnect from stale peer for %.", player->username);
        return;
    }
    log_info("% disconnected.", player->username);
    player->logged_in = false;
    player->peer = nullptr;
    // Keeps the count from dropping below zero if it was already reset elsewhere.
    if (logged_in_count > 0) --logged_in_count;
    remove_chunk_subscriptions_for_player(id);
    broadcast_rpc_player_logout(id);
}

void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id player, vec2 camera) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
    packet_write(packet, result);
    // A refusal carries only packet type and result, so the reader must look at the result before
    // reading a player or camera.
    if (result == LOGIN_RESULT::OK) {
        packet_write(packet, player);
        packet_write(packet, camera);
    }
    log_info(TOPIC_NETWORK, "Sending login reply: result=% player_id=% camera=%", enum_member_name(result),
             result == LOGIN_RESULT::OK ? player : player_id(0), result == LOGIN_RESULT::OK ? camera : vec2{});
    (void)server_send_packet(peer, packet, 0);
}

Player& register_new_player(player_id id, std::string_view username) {
    Player record;
    record.id = id;
    record.username = std::string(username);
    record.colour = vec3{1.0f, 1.0f, 1.0f};
    record.task_manager = create_task_manager();
    // The caller gets the stored record, not the local one, which ends with this function. The
    // task manager is set beforehand so that the stored record has it.
    Player& stored = *put_player(record);
    log_info(TOPIC_NETWORK, "Registered new player id=% username='%' colour=%", stored.id, stored.username,
             stored.colour);
    return stored;
}

vec2 player_login_camera_position(const Player* player) {
    if (!player) return vec2{};
    // A saved position wins over the home chunk, and without either the view starts at the origin.
    if (player->saved_camera_pos_set) return player->saved_camera_pos;
    if (const ChunkClaim* claim = get_home_claim(player->id)) {
        // The key is scaled as an integer; only the centre's offset is added in float.
        return vec2{f32(claim->key.x * 1024) + 512.0f, f32(claim->key.y * 1024) + 512.0f};
    }
    return vec2{};
}

bool save_player_camera_position(player_id id, vec2 position) {
    // Memory is updated before the database, so after a failed write the position still serves the
    // next login of this run. A player not in memory still has the row update tried.
    if (Player* player = get_player(id)) {
        player->saved_camera_pos = position;
        player->saved_camera_pos_set = true;
    }
    DbResult written = db_update_player_camera_position(main_db, id, position);
    if (!written.ok) {
        log_error(TOPIC_DATABASE, "Failed to persist camera position for player %: %", id, written.error);
        return false;
    }
    return true;
}

void handle_rpc_save_camera_position(vec2 position) {
    (void)save_player_camera_position(context.network_client.id, position);
}

void send_world_clock_snapshot(ENetPeer* peer) {
    if (!peer) return;
    send_rpc_world_clock_snapshot(peer, world_clock.elapsed_game_seconds, world_clock.rate);
}
