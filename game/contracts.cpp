// The player contracts' commands: proposals, acceptance, rejection and breaking.
#include "game/contracts.h"

#include "game/commands.h"

// The player contracts fill this.
void handle_rpc_accept_player_contract(player_id, player_contract_id) {}
// The player contracts fill this.
void handle_rpc_break_player_contract(player_id, player_contract_id) {}
// The player contracts fill this.
void handle_rpc_propose_player_contract(player_id, player_id, player_id, std::vector<PlayerContractTerm>,
                                        player_contract_id) {}
// The player contracts fill this.
void handle_rpc_reject_player_contract(player_id, player_contract_id) {}

PlayerContractTable player_contracts_by_id;
bool player_contract_persistence_enabled = true;

PlayerContract* PlayerContractTable::find(player_contract_id id) {
    auto found = index_.find(u64(id));
    return found == index_.end() ? nullptr : &contracts_[found->second];
}
const PlayerContract* PlayerContractTable::find(player_contract_id id) const {
    auto found = index_.find(u64(id));
    return found == index_.end() ? nullptr : &contracts_[found->second];
}
PlayerContract& PlayerContractTable::insert(const PlayerContract& contract) {
    if (PlayerContract* held = find(contract.id)) return *held = contract;
    index_.emplace(u64(contract.id), contracts_.size());
    return contracts_.emplace_back(contract);
}
bool PlayerContractTable::remove(player_contract_id id) {
    auto found = index_.find(u64(id));
    if (found == index_.end()) return false;
    size_t position = found->second;
    index_.erase(found);
    contracts_.erase(contracts_.begin() + std::ptrdiff_t(position));
    for (auto& [key, at] : index_)
        if (at > position) --at;
    return true;
}
void PlayerContractTable::clear() {
    contracts_.clear();
    index_.clear();
}

// The player contracts fill these.
std::optional<PlayerContract> server_propose_player_contract(player_id, player_id, player_id,
                                                             std::span<const PlayerContractTerm>, player_contract_id) {
    return std::nullopt;
}
bool server_accept_player_contract(player_id, player_contract_id) { return false; }
bool server_reject_player_contract(player_id, player_contract_id) { return false; }
bool server_break_player_contract(player_id, player_contract_id) { return false; }

const PlayerContract* get_player_contract(player_contract_id id) { return player_contracts_by_id.find(id); }
const PlayerContract* get_active_liege_contract(player_id vassal) {
    if (vassal == 0) return nullptr;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (contract.status == CONTRACT_STATUS::ACTIVE && contract.vassal_id == vassal) return &contract;
    return nullptr;
}
player_id get_active_liege(player_id vassal) {
    const PlayerContract* contract = get_active_liege_contract(vassal);
    return contract ? contract->liege_id : player_id(0);
}
std::vector<player_id> get_active_vassals(player_id liege) {
    std::vector<player_id> vassals;
    if (liege == 0) return vassals;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (contract.status == CONTRACT_STATUS::ACTIVE && contract.liege_id == liege) vassals.push_back(contract.vassal_id);
    return vassals;
}
