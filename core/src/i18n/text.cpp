#include "i18n/text.h"

#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovix::i18n {

namespace {

// Fills the template's placeholders from left to right. `append_arg` appends
// the value of the named argument and returns false when there is none, in
// which case the placeholder stays as written. A "{" without a later "}" ends
// the filling: the rest is copied unchanged.
template <class AppendArg>
std::string fill(std::string_view tmpl, AppendArg&& append_arg) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    if (!append_arg(name, out)) out.append(tmpl.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace

Text::Text() = default;

Text::Text(const TextEntry& entry) : entry_(&entry) {}

Text::Text(const TextEntry& entry, std::initializer_list<TextArg> args) : entry_(&entry), args_(args) {}

Text::Text(const TextEntry& entry, std::vector<TextArg> args) : entry_(&entry), args_(std::move(args)) {}

Text Text::from(std::string text) {
  Text t;
  t.literal_ = std::move(text);
  return t;
}

Text& Text::with(ArgName name, Text value) & {
  args_.push_back(TextArg{name, std::move(value)});
  return *this;
}

Text&& Text::with(ArgName name, Text value) && {
  args_.push_back(TextArg{name, std::move(value)});
  return std::move(*this);
}

std::string Text::render(Lang lang) const {
  if (entry_ == nullptr) return literal_;
  return fill(entry_->in(lang), [&](std::string_view name, std::string& out) {
    for (const TextArg& arg : args_) {
      if (arg.name.view() == name) {
        out += arg.value.render(lang);
        return true;
      }
    }
    return false;
  });
}

nlohmann::json Text::to_json() const {
  if (entry_ == nullptr) return literal_;
  nlohmann::json args = nlohmann::json::object();
  for (const TextArg& arg : args_) {
    // The first argument of a name is the one the template uses.
    std::string name(arg.name.view());
    if (!args.contains(name)) args[name] = arg.value.to_json();
  }
  nlohmann::json tr = nlohmann::json::array();
  for (std::string_view t : entry_->templates()) tr.push_back(std::string(t));
  nlohmann::json out = nlohmann::json::object();
  out["$args"] = std::move(args);
  out["$tr"] = std::move(tr);
  return out;
}

bool operator==(const Text& a, const Text& b) {
  return a.entry_ == b.entry_ && a.literal_ == b.literal_ && a.args_ == b.args_;
}

void to_json(nlohmann::json& out, const Text& text) { out = text.to_json(); }

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.to_string(); }

void render(nlohmann::json& value, Lang lang) {
  if (value.is_array()) {
    for (nlohmann::json& element : value) render(element, lang);
    return;
  }
  if (!value.is_object()) return;
  auto tr = value.find("$tr");
  if (tr == value.end()) {
    for (nlohmann::json& member : value) render(member, lang);
    return;
  }
  std::string_view tmpl;
  if (tr->is_array() && tr->size() > lang.index() && (*tr)[lang.index()].is_string()) {
    tmpl = (*tr)[lang.index()].get_ref<const std::string&>();
  }
  const nlohmann::json* args = nullptr;
  if (auto a = value.find("$args"); a != value.end() && a->is_object()) args = &*a;
  std::string text = fill(tmpl, [&](std::string_view name, std::string& out) {
    if (args == nullptr) return false;
    auto arg = args->find(name);
    if (arg == args->end()) return false;
    nlohmann::json copy = *arg;
    render(copy, lang);
    if (copy.is_string()) {
      out += copy.get_ref<const std::string&>();
    } else {
      // Never throws on bad UTF-8 in a nested string: a text must always come out.
      out += copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return true;
  });
  // `tmpl` points into the object about to be replaced: the text is built first.
  value = std::move(text);
}

}  // namespace tovix::i18n
