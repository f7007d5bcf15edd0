// The rows of the entities table: one per worker unit or animal that must survive a restart,
// and the read that turns a generated chunk's rows back into live entities.
//
// Entities that world generation makes (generated ids) come back from the world seed, so their
// rows are never deleted: destroying one marks its row `deleted`, which keeps it away, while a
// live row is its only copy. The rows of every other entity are deleted outright.
//
// Writes follow the pipeline's deferral rule: pipelined and outside the frame flush they only
// flag the entity (the flush writes it) or set its DESTROYED bit (the flush deletes it), and
// report ok with `deferred` set. Main thread only, on the main connection.
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "engine/reflection.h"
#include "engine/types.h"
#include "game/coordinates.h"
#include "game/outbox.h"

struct DbState;
struct Entity;
struct ChunkGroup;

// The entity's row (every column replaced, `deleted` false). Without a connection: fails.
DbRowWrite db_upsert_entity(DbState& state, Entity& entity);
// The row of the entity with the id: marked deleted for a generated id (a missing row is not
// made), deleted for any other. Deferred: not ok, with no error text, when no entity has the id.
DbRowWrite db_delete_entity(DbState& state, entity_id id);

// The stored entities of the chunk, made live in its chunk group. Takes ownership of the
// prefetched result (released on every path); without one, queries synchronously when
// `allow_query` is set (the caller holds a synchronous barrier). Nothing happens for a chunk
// that is not resident or has no group yet.
void db_read_entities_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query);

// Makes one entity of the class from its row and stores it in the group: the class's initial
// values, then the data text when it reads, then the row's base fields. Nothing is made for a
// class that is not an entity kind, or for an id that a live entity already has.
void db_inject_entity(ChunkGroup* group, Type entity_type, entity_id id, player_id owner, world_pos p, s32 health,
                      std::string_view data);
