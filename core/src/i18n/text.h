#pragma once
// Phone texts in four languages. Code that produces a text never picks the
// language: it builds a Text (a literal, or a row of four templates with named
// arguments) and keeps it, usually inside the JSON it answers with; the
// language is applied just before the line goes out.
//
// Rows are program constants. Each module declares its own next to its code:
//
//   inline constexpr i18n::TextEntry T_BUSY{"Busy ({name}).", "...", "...", "..."};
//   Text t{T_BUSY, {{"name", Text::from(name)}}};
#include <array>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "i18n/lang.h"

namespace tovix::i18n {

// One row of templates in Lang order. "{name}" in a template marks the place
// of the argument called name; there is no escape for braces. A row is known
// by its address, so rows are never copied.
class TextEntry {
 public:
  constexpr TextEntry(std::string_view english, std::string_view chinese, std::string_view japanese,
                      std::string_view korean)
      : templates_{english, chinese, japanese, korean} {}
  TextEntry(const TextEntry&) = delete;
  TextEntry& operator=(const TextEntry&) = delete;

  constexpr std::string_view in(Lang lang) const { return templates_[lang.index()]; }
  constexpr const std::array<std::string_view, Lang::count>& templates() const { return templates_; }

 private:
  std::array<std::string_view, Lang::count> templates_;
};

// The name of a text argument: a literal fixed at compile time, so that it
// always outlives the texts that use it.
class ArgName {
 public:
  consteval ArgName(const char* name) : name_(name) {}
  constexpr std::string_view view() const { return name_; }
  friend constexpr bool operator==(ArgName a, ArgName b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};

struct TextArg;

class Text {
 public:
  // The empty literal.
  Text();
  // A row with its arguments; when a name occurs twice the first one counts.
  Text(const TextEntry& entry);
  Text(const TextEntry& entry, std::initializer_list<TextArg> args);
  Text(const TextEntry& entry, std::vector<TextArg> args);
  // Rows are static: a temporary row would leave the text dangling.
  Text(const TextEntry&&) = delete;
  Text(const TextEntry&&, std::initializer_list<TextArg>) = delete;
  Text(const TextEntry&&, std::vector<TextArg>) = delete;

  // A literal: shown unchanged in every language, placeholders included.
  static Text from(std::string text);

  // Adds an argument (after the ones already there).
  Text& with(ArgName name, Text value) &;
  Text&& with(ArgName name, Text value) &&;

  bool is_literal() const { return entry_ == nullptr; }
  // The row, or nullptr for a literal.
  const TextEntry* entry() const { return entry_; }
  // The literal's text (empty for a row).
  const std::string& literal() const { return literal_; }
  const std::vector<TextArg>& args() const { return args_; }

  // The text in the given language, arguments filled in (each in the same language).
  std::string render(Lang lang) const;
  // The English form: for terminal output, logs and comparing texts.
  std::string to_string() const { return render(Lang::English); }

  // The JSON form: a literal is a string; a row is
  // {"$args": {name: JSON form of the value, ...}, "$tr": [four templates]}.
  nlohmann::json to_json() const;

  // Equal when they are the same row (or the same literal) with the same arguments.
  friend bool operator==(const Text& a, const Text& b);

 private:
  const TextEntry* entry_ = nullptr;
  std::string literal_;
  std::vector<TextArg> args_;
};

struct TextArg {
  ArgName name;
  Text value;
  friend bool operator==(const TextArg& a, const TextArg& b) = default;
};

void to_json(nlohmann::json& out, const Text& text);
std::ostream& operator<<(std::ostream& out, const Text& text);

// Renders, in place, every JSON form of a row found anywhere inside the value
// (arrays and objects at any depth): such an object becomes the string of its
// template in that language with its "$args" filled in. Everything else stays.
void render(nlohmann::json& value, Lang lang);

}  // namespace tovix::i18n
