// Flag parsing against a command's table.
#include "cli/args.h"

namespace kelvo {

FlagTable flag_spec(const std::vector<std::string_view>& value_flags,
                    const std::vector<std::string_view>& bool_flags,
                    const std::vector<std::string_view>& repeated_flags) {
  FlagTable t;
  t.reserve(value_flags.size() + bool_flags.size() + repeated_flags.size());
  for (auto n : value_flags) t.push_back({std::string(n), true});
  for (auto n : bool_flags) t.push_back({std::string(n), false});
  for (auto n : repeated_flags) t.push_back({std::string(n), true, true});
  return t;
}

namespace {

void set_value(Args& args, const FlagSpec& spec, std::string value) {
  if (spec.repeated) {
    args.multi[spec.name].push_back(std::move(value));
  } else {
    args.values[spec.name] = std::move(value);
  }
}

}  // namespace

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

CliValue<Args> parse_args(const std::vector<std::string>& words, const FlagTable& table) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      for (size_t j = i + 1; j < words.size(); ++j) args.positional.push_back(words[j]);
      break;
    }
    if (is_help_word(w)) {
      args.flags["help"] = true;
      continue;
    }
    if (w.size() <= 1) {
      args.positional.push_back(w);
      continue;
    }
    if (w.rfind("--", 0) == 0) {
      std::string_view b = std::string_view(w).substr(2);
      size_t eq = b.find('=');
      std::string name(eq == std::string_view::npos ? b : b.substr(0, eq));
      const FlagSpec* spec = nullptr;
      for (const auto& f : table) {
        if (f.name == name) {
          spec = &f;
          break;
        }
      }
      if (spec == nullptr) return usage_error("unknown flag: --" + name);
      if (!spec->takes_value) {
        if (eq != std::string_view::npos) return usage_error("--" + name + ": no value");
        args.flags[name] = true;
        continue;
      }
      if (eq != std::string_view::npos) {
        std::string_view inline_value = b.substr(eq + 1);
        if (inline_value.empty()) return usage_error("--" + name + ": needs value");
        set_value(args, *spec, std::string(inline_value));
        continue;
      }
      if (i + 1 >= words.size()) return usage_error("--" + name + ": needs value");
      set_value(args, *spec, words[++i]);
      continue;
    }
    if (w[0] == '-') return usage_error("unknown flag: " + w);
    args.positional.push_back(w);
  }
  return args;
}

bool args_flag(const Args& args, std::string_view name) {
  auto it = args.flags.find(std::string(name));
  return it != args.flags.end() && it->second;
}

std::optional<std::string> args_value(const Args& args, std::string_view name) {
  auto it = args.values.find(std::string(name));
  if (it == args.values.end()) return std::nullopt;
  return it->second;
}

bool args_has_value(const Args& args, std::string_view name) {
  std::string n(name);
  return args.values.count(n) > 0 || args.multi.count(n) > 0;
}

std::vector<std::string> args_values(const Args& args, std::string_view name) {
  std::string n(name);
  if (auto it = args.multi.find(n); it != args.multi.end()) return it->second;
  if (auto it = args.values.find(n); it != args.values.end()) return {it->second};
  return {};
}

}  // namespace kelvo
