#include "platform/aws/json_reply.h"

#include <nlohmann/json.hpp>

namespace {

struct NestedTooDeep {};

}  // namespace

nlohmann::json parse_json_reply(std::string_view text, int max_depth, PastDepth past, bool* too_deep) {
  bool deep = false;
  nlohmann::json json;
  try {
    // The parser keeps its levels on the heap; a level left out keeps no value.
    json = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                             event == nlohmann::json::parse_event_t::array_start;
          if (!opens || depth < max_depth) return true;
          deep = true;
          if (past == PastDepth::Refused) throw NestedTooDeep{};
          return false;
        },
        false);
  } catch (const NestedTooDeep&) {
    json = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  if (too_deep) *too_deep = deep;
  return json;
}
