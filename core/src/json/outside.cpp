#include "json/outside.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace tovix::json {
namespace {

// nlohmann's own tree builder, with a count of the open arrays and objects: the
// parse stops (and fails) at the first one that would pass the limit, before
// anything deeper is built.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Value& root, std::size_t max_depth) : builder_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Value::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(Value::string_t& value) { return builder_.string(value); }
  bool binary(Value::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
  bool key(Value::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

  bool failed() const { return too_deep_ || builder_.is_errored(); }

 private:
  bool enter() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> builder_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::optional<Value> parse_outside(std::string_view text, std::size_t max_depth) {
  Value root;
  try {
    DepthLimitedBuilder builder(root, max_depth);
    const bool parsed = Value::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed || builder.failed()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

void walk(const Value& root, const std::function<void(const Value&)>& visit) {
  // Values still to visit, the next one last; members go on in reverse so that
  // they come off in order.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* value = stack.back();
    stack.pop_back();
    visit(*value);
    if (!value->is_structured()) continue;
    const std::size_t before = stack.size();
    for (const auto& member : *value) stack.push_back(&member);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(before), stack.end());
  }
}

}  // namespace tovix::json
