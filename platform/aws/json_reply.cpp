#include "platform/aws/json_reply.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

// Builds the reply from the parser's events, keeping no level past the limit.
// nlohmann's own filtered parse scans a container's parent at the end of each
// object, which takes quadratic time over a reply of a million small objects.
class BoundedReply {
 public:
  BoundedReply(int max_depth, PastDepth past) : max_depth_(max_depth), past_(past) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
  bool string(json::string_t& value) { return add(std::move(value)); }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json& root() { return root_; }
  bool too_deep() const { return too_deep_; }

 private:
  // The value's place: the whole reply, the end of the open array, or the
  // open object's member under the last key.
  json* add_here(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool add(json&& value) {
    if (skipped_ == 0) add_here(std::move(value));
    return true;
  }

  // An open container's pointer stays valid: only the innermost one grows.
  bool open(json&& container) {
    if (skipped_ > 0 || static_cast<int>(open_.size()) >= max_depth_) {
      too_deep_ = true;
      if (past_ == PastDepth::Refused) return false;
      ++skipped_;
      return true;
    }
    open_.push_back(add_here(std::move(container)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const int max_depth_;
  const PastDepth past_;
  json root_;
  std::vector<json*> open_;
  json::string_t key_;
  size_t skipped_ = 0;  // levels open past the limit
  bool too_deep_ = false;
};

}  // namespace

nlohmann::json parse_json_reply(std::string_view text, int max_depth, PastDepth past, bool* too_deep) {
  BoundedReply reply(max_depth, past);
  const bool parsed = json::sax_parse(text, &reply);
  if (too_deep) *too_deep = reply.too_deep();
  if (!parsed) return json(json::value_t::discarded);
  return std::move(reply.root());
}
