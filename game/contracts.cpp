// The player contracts' commands: proposals, acceptance, rejection and breaking.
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
