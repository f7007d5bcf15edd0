#include "game/server/node_resolver.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/threading.h"

namespace {

struct NodeResolver {
    Thread thread;
    std::mutex mutex;  // guards the two queues and `stopping`
    std::condition_variable requested;
    std::deque<Cluster_Endpoint> requests;
    std::vector<NodeResolveAnswer> answers;
    bool stopping = false;
};

// Held through a pointer and never destroyed by an exit: a process that ends without shut-down
// (a failed migration) must not run the destructor of a thread that is still joinable.
NodeResolver* resolver = nullptr;
// Main thread: endpoints asked for whose answers have not been taken yet.
std::vector<Cluster_Endpoint> outstanding;

bool same_endpoint(const Cluster_Endpoint& a, const Cluster_Endpoint& b) {
    return a.port == b.port && a.host == b.host;
}

void resolver_main(void* data) {
    NodeResolver& self = *static_cast<NodeResolver*>(data);
    std::unique_lock lock(self.mutex);
    for (;;) {
        self.requested.wait(lock, [&] { return self.stopping || !self.requests.empty(); });
        if (self.stopping) return;
        Cluster_Endpoint endpoint = std::move(self.requests.front());
        self.requests.pop_front();
        lock.unlock();
        NodeResolveAnswer answer;
        answer.endpoint = std::move(endpoint);
        // ENet takes a NUL-terminated name: one with a NUL byte of its own names no host.
        answer.ok = answer.endpoint.host.find('\0') == std::string::npos &&
                    enet_address_set_host(&answer.address, answer.endpoint.host.c_str()) == 0;
        lock.lock();
        self.answers.push_back(std::move(answer));
    }
}

}  // namespace

bool node_resolver_request(const Cluster_Endpoint& endpoint) {
    if (node_resolver_pending(endpoint)) return true;
    if (!resolver) {
        resolver = new NodeResolver;
        if (!thread_start(resolver->thread, "node resolver", resolver_main, resolver, 64 * 1024)) {
            delete resolver;
            resolver = nullptr;
            return false;
        }
    }
    {
        std::lock_guard lock(resolver->mutex);
        resolver->requests.push_back(endpoint);
    }
    resolver->requested.notify_one();
    outstanding.push_back(endpoint);
    return true;
}

bool node_resolver_pending(const Cluster_Endpoint& endpoint) {
    for (const Cluster_Endpoint& asked : outstanding)
        if (same_endpoint(asked, endpoint)) return true;
    return false;
}

std::vector<NodeResolveAnswer> node_resolver_take_answers() {
    std::vector<NodeResolveAnswer> taken;
    if (!resolver) return taken;
    {
        std::lock_guard lock(resolver->mutex);
        taken.swap(resolver->answers);
    }
    for (const NodeResolveAnswer& answer : taken)
        std::erase_if(outstanding, [&](const Cluster_Endpoint& asked) { return same_endpoint(asked, answer.endpoint); });
    return taken;
}

void node_resolver_stop() {
    outstanding.clear();
    if (!resolver) return;
    {
        std::lock_guard lock(resolver->mutex);
        resolver->stopping = true;
    }
    resolver->requested.notify_one();
    thread_join(resolver->thread);
    delete resolver;
    resolver = nullptr;
}
