/*
 * Turns a merge order into a view of a string literal, so the returned text never dangles.
 */
#include "pipeline/merge/merge_order.h"

namespace dorrik {

std::string_view String(MergeOrderType order) {
  switch (order) {
    case MergeOrderType::req_first:
      return "req_first";
    case MergeOrderType::resp_first:
      return "resp_first";
    case MergeOrderType::None:
      break;
  }
  return "None";
}

}  // namespace dorrik
