/*
 * Writes one value into a transaction's TX or ARGS_PATH collection, and quietly does nothing when
 * the transaction returns a null pointer for that collection.
 */
#include "brackwin/internal/operators/tx_access.h"

#include <string>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"

namespace brackwin::operators {

void SetTxVariable(plugintypes::TransactionState& tx, std::string_view key, std::string_view value) {
  if (auto* m = tx.Variables().TX()) m->Set(key, std::vector<std::string>{std::string(value)});
}

void SetArgsPath(plugintypes::TransactionState& tx, std::string_view key, std::string_view value) {
  if (auto* m = tx.Variables().ArgsPath()) m->SetIndex(key, 0, value);
}

}  // namespace brackwin::operators
