// The few writes operators make to a transaction besides captures.
#pragma once

#include <string_view>

namespace brackwin::plugintypes {
class TransactionState;
}

namespace brackwin::operators {

// Makes `value` the only value of TX:<key>.
void SetTxVariable(plugintypes::TransactionState& tx, std::string_view key, std::string_view value);

// Makes `value` the first value of ARGS_PATH:<key>, creating the entry.
void SetArgsPath(plugintypes::TransactionState& tx, std::string_view key, std::string_view value);

}  // namespace brackwin::operators
