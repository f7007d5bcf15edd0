// Host names of nodes resolved off the main thread.
//
// ENet's name lookup blocks (a slow or absent name server holds it for seconds), and the main
// thread must never wait on it: a name goes to one resolver thread, and the main thread takes
// the answers in a later frame. The thread starts with the first request and is joined by
// `node_resolver_stop`. Requests and answers are the main thread's; only the two queues are
// shared, under the resolver's mutex.
#pragma once

#include <enet/enet.h>

#include <vector>

#include "game/server_config.h"

struct NodeResolveAnswer {
    Cluster_Endpoint endpoint;
    bool ok = false;
    ENetAddress address{};  // the host only; the caller sets the port
};

// Asks for the endpoint's host unless an answer for it is still outstanding. False when the
// resolver thread could not be started (nothing is then asked).
bool node_resolver_request(const Cluster_Endpoint& endpoint);
// Whether a request for the endpoint is still unanswered or its answer not yet taken.
bool node_resolver_pending(const Cluster_Endpoint& endpoint);
// The answers that arrived since the last call, in the order they were given.
std::vector<NodeResolveAnswer> node_resolver_take_answers();
// Stops and joins the thread (after the lookup it may be in), dropping what is left.
void node_resolver_stop();
