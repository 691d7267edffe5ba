#pragma once
// Replies from outside parsed as JSON with a bound on their nesting. Within
// its size limit a reply can hold millions of nested arrays: dump() and
// copies recurse once per level until the stack overflows, and each level
// kept costs about 80 bytes (336 MB for a reply of 8 MB).

#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The most levels of arrays and objects a reply of the function and identity
// services, or an error reply, holds; database replies nest their values deeper.
inline constexpr int kMaxReplyDepth = 32;

// What becomes of a reply with arrays or objects nested more than the limit deep.
enum class PastDepth {
  Refused,  // parsing stops there: the reply is discarded
  LeftOut,  // those levels are read but not kept (a bit a level while parsing)
};

// The reply's JSON, discarded when it is no JSON; `too_deep` (when given)
// tells whether it nested past `max_depth`.
nlohmann::json parse_json_reply(std::string_view text, int max_depth, PastDepth past, bool* too_deep = nullptr);
