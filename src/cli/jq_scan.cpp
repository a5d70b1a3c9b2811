// jq expressions read for what can see past one input: a scan with jq's lexing rules, not a
// parser, that says no to whatever it is not sure of.
#include "cli/jq_scan.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

// Words that let a jq filter see past the input it is on, end the run, write on standard
// error, read the clock or load modules.
constexpr std::string_view kBeyondOneInput =
    "input inputs input_line_number input_filename halt halt_error debug stderr now "
    "modulemeta get_search_list get_jq_origin get_prog_origin import include module __loc__";

// jq 1.6's keywords.
constexpr std::string_view kKeywords =
    "and as break catch def elif else end false foreach if label null or reduce then true try";

// jq 1.6's builtins whose result depends on nothing but their input, their arguments and the
// environment, at every arity jq has them.
constexpr std::string_view kOneInputWords =
    "IN INDEX JOIN acos acosh add all any arrays ascii_downcase ascii_upcase asin asinh atan "
    "atan2 atanh booleans bsearch builtins capture cbrt ceil combinations contains copysign cos "
    "cosh del delpaths drem empty endswith env erf erfc error exp exp10 exp2 explode expm1 fabs "
    "fdim finites first flatten floor fma fmax fmin fmod format frexp from_entries fromdate "
    "fromdateiso8601 fromjson fromstream gamma getpath gmtime group_by gsub has hypot implode "
    "in index indices infinite inside isempty isfinite isinfinite isnan isnormal iterables j0 "
    "j1 jn join keys keys_unsorted last ldexp leaf_paths length lgamma lgamma_r limit "
    "localtime log log10 log1p log2 logb ltrimstr map map_values match max max_by min min_by "
    "mktime modf nan nearbyint nextafter nexttoward normals not nth nulls numbers objects path "
    "paths pow pow10 range recurse recurse_down remainder repeat reverse rindex rint round "
    "rtrimstr scalars scalars_or_empty scalb scalbln scan select setpath significand sin sinh "
    "sort sort_by split splits sqrt startswith strflocaltime strftime strings strptime sub tan "
    "tanh test tgamma to_entries todate todateiso8601 tojson tonumber tostream tostring "
    "transpose trunc truncate_stream type unique unique_by until utf8bytelength values walk "
    "while with_entries y0 y1 yn";

constexpr std::string_view kFormats = "text json html uri csv tsv sh base64 base64d";

// Whether `word` is one of the space-separated `words`.
bool among(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const size_t space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool in_word(char c) { return starts_word(c) || is_digit(c); }

// jq's own lexer in the few rules that tell code from strings, comments, field names and
// object keys, and jq's grammar in the few rules that tell where a definition is seen: in its
// own body, and after it up to the end of the expression it stands in front of, which ends
// where the group, the argument, the branch or the try around it ends.
class JqScan {
 public:
  explicit JqScan(std::string_view e) : e_(e) {}

  bool per_input() {
    if (!e_.empty() && e_.front() == '-') return false;
    while (at_ < e_.size()) {
      if (top() == '"' ? !string_step() : !code_step()) return false;
    }
    end_tries();
    return frames_.empty();
  }

 private:
  // A function the expression defines, or a parameter (arity 0) inside its function's body.
  struct Def {
    std::string_view name;
    size_t arity;
  };
  struct Frame {
    // '(' '[' '{' groups, 'A' a call's arguments, 'D' a definition's body, 'I' if ... end,
    // 'T' a try's body until its catch, '"' a string, 'S' code in a string.
    char kind;
    size_t seen;  // the definitions seen where the frame opened: what it defines comes after
    std::string_view name = {};  // 'A' the function called, 'D' the one defined
    size_t arity = 0;            // 'A' the arguments so far, 'D' the parameters
  };

  char top() const { return frames_.empty() ? '\0' : frames_.back().kind; }
  void push(char kind, std::string_view name = {}, size_t arity = 0) {
    frames_.push_back(Frame{kind, seen_.size(), name, arity});
  }
  // What was defined inside the innermost frame since it opened is seen no more: an argument,
  // a branch or a part of a slice ends.
  void forget_inner() { seen_.resize(frames_.empty() ? 0 : frames_.back().seen); }
  Frame pop() {
    Frame f = frames_.back();
    frames_.pop_back();
    seen_.resize(f.seen);
    return f;
  }
  // A try without catch ends with whatever encloses it.
  void end_tries() {
    while (top() == 'T') pop();
  }

  // Whether a call of `name` with `arity` arguments surely reaches a builtin that looks at
  // its input only, or a function the expression defines and the scan has read. jq has
  // builtins that `builtins` does not list, all named with a leading "_": such a name is never
  // taken for the expression's own.
  bool callable(std::string_view name, size_t arity) const {
    if (name.empty() || name.front() == '_') return false;
    if (among(kOneInputWords, name)) return true;
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const Def& d) { return d.name == name && d.arity == arity; });
  }

  // Past white space and comments from `i`.
  size_t skip_space(size_t i) const {
    while (i < e_.size()) {
      char c = e_[i];
      if (c == '#') {
        while (i < e_.size() && e_[i] != '\n') ++i;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // The end of a word starting at `i`, module-qualified names ("a::b") included.
  size_t word_end(size_t i) const {
    while (i < e_.size() && in_word(e_[i])) ++i;
    while (i + 2 < e_.size() && e_[i] == ':' && e_[i + 1] == ':' && starts_word(e_[i + 2])) {
      i += 2;
      while (i < e_.size() && in_word(e_[i])) ++i;
    }
    return i;
  }

  // A plain name at `i` (not module-qualified, not a keyword): its end, or `i` when there is
  // none.
  size_t name_end(size_t i) const {
    if (i >= e_.size() || !starts_word(e_[i])) return i;
    const size_t end = word_end(i);
    const std::string_view w = e_.substr(i, end - i);
    if (w.find(':') != std::string_view::npos || among(kKeywords, w)) return i;
    return end;
  }

  size_t number_end(size_t i) const {
    auto digits = [&] {
      while (i < e_.size() && is_digit(e_[i])) ++i;
    };
    digits();
    if (i < e_.size() && e_[i] == '.') {
      ++i;
      digits();
    }
    if (i < e_.size() && (e_[i] == 'e' || e_[i] == 'E')) {
      size_t k = i + 1;
      if (k < e_.size() && (e_[k] == '+' || e_[k] == '-')) ++k;
      if (k < e_.size() && is_digit(e_[k])) {
        i = k;
        digits();
      }
    }
    return i;
  }

  // Inside a string literal: escapes, "\(" opening code, the closing quote.
  bool string_step() {
    char c = e_[at_];
    if (c == '\\') {
      if (at_ + 1 >= e_.size()) return false;
      if (e_[at_ + 1] == '(') {
        push('S');
        prev_ = '(';
      }
      at_ += 2;
      return true;
    }
    if (c == '"') {
      pop();
      prev_ = 'o';
    }
    ++at_;
    return true;
  }

  // Ends the innermost frame at its closing character: false when the frame is not of `kind`,
  // or when it held the arguments of a call that may reach beyond its input.
  bool end_frame(char kind) {
    end_tries();
    if (top() != kind) return false;
    const Frame f = pop();
    prev_ = 'o';
    ++at_;
    return kind != 'A' || callable(f.name, f.arity);
  }

  // ";" ends a definition's body, or an argument (of a call, a reduce, a foreach).
  void semicolon() {
    end_tries();
    if (top() == 'D') {
      const Frame f = pop();
      seen_.push_back(Def{f.name, f.arity});
    } else {
      if (top() == 'A') ++frames_.back().arity;
      forget_inner();
    }
  }

  bool code_step() {
    const size_t next = skip_space(at_);
    if (next != at_) {
      at_ = next;
      return true;
    }
    const char c = e_[at_];
    switch (c) {
      case '"':
        push('"');
        ++at_;
        return true;
      case '(':
      case '[':
      case '{':
        push(c);
        prev_ = c == '{' ? '{' : '(';
        ++at_;
        return true;
      case ')':
        // Closes a group, a call's arguments, or the code inside a string.
        end_tries();
        if (top() == 'A' || top() == 'S') return end_frame(top());
        return end_frame('(');
      case ']':
        return end_frame('[');
      case '}':
        return end_frame('{');
      case ';':
        semicolon();
        prev_ = 'o';
        ++at_;
        return true;
      case ':':
        // Between an object's key and value, or the two ends of a slice.
        end_tries();
        forget_inner();
        prev_ = 'o';
        ++at_;
        return true;
      case ',':
        // Between an object's entries; elsewhere a definition's expression goes on over it.
        if (top() == '{') forget_inner();
        prev_ = ',';
        ++at_;
        return true;
      case '.':
        dot();
        return true;
      case '$':
        return variable();
      case '@':
        return format();
      default:
        break;
    }
    if (is_digit(c)) {
      at_ = number_end(at_);
      prev_ = 'o';
      return true;
    }
    if (starts_word(c)) return word();
    static constexpr std::string_view kOperators = "|=+-*/%<>!?";
    if (kOperators.find(c) == std::string_view::npos) return false;
    prev_ = 'o';
    ++at_;
    return true;
  }

  // A ".": the input itself, "..", a field name or a number's fraction.
  void dot() {
    const bool more = at_ + 1 < e_.size();
    prev_ = 'o';
    if (more && e_[at_ + 1] == '.') {
      at_ += 2;
    } else if (more && starts_word(e_[at_ + 1])) {
      // A field name: `.input` reads a key of the input, it calls nothing.
      at_ += 1;
      while (at_ < e_.size() && in_word(e_[at_])) ++at_;
    } else if (more && is_digit(e_[at_ + 1])) {
      at_ = number_end(at_ + 1);
    } else {
      ++at_;
    }
  }

  // A "$": a variable.
  bool variable() {
    prev_ = 'o';
    if (at_ + 1 < e_.size() && starts_word(e_[at_ + 1])) {
      const size_t end = word_end(at_ + 1);
      // jq's own variables of that shape ($__loc__) tell where the filter stands.
      if (e_.substr(at_ + 1, 2) == "__") return false;
      at_ = end;
    } else {
      // "$ name" is a variable as well: the word after it is then judged as a call.
      ++at_;
    }
    return true;
  }

  // An "@": one of the formats, or nothing this scan knows.
  bool format() {
    const size_t start = at_ + 1;
    size_t end = start;
    while (end < e_.size() && in_word(e_[end])) ++end;
    if (!among(kFormats, e_.substr(start, end - start))) return false;
    prev_ = 'o';
    at_ = end;
    return true;
  }

  // After "def": the name, the parameters and the ":" before the body. The body sees the
  // function itself and its parameters, each a function of no arguments ("$a" too, as jq
  // defines `a` beside the variable).
  bool definition() {
    size_t i = skip_space(at_);
    const size_t name_stop = name_end(i);
    if (name_stop == i) return false;
    const std::string_view name = e_.substr(i, name_stop - i);
    std::vector<std::string_view> params;
    i = skip_space(name_stop);
    if (i < e_.size() && e_[i] == '(') {
      for (;;) {
        i = skip_space(i + 1);
        if (i < e_.size() && e_[i] == '$') i = skip_space(i + 1);
        const size_t param_stop = name_end(i);
        if (param_stop == i) return false;
        params.push_back(e_.substr(i, param_stop - i));
        i = skip_space(param_stop);
        if (i < e_.size() && e_[i] == ')') break;
        if (i >= e_.size() || e_[i] != ';') return false;
      }
      i = skip_space(i + 1);
    }
    if (i >= e_.size() || e_[i] != ':') return false;
    push('D', name, params.size());
    seen_.push_back(Def{name, params.size()});
    for (std::string_view p : params) seen_.push_back(Def{p, 0});
    at_ = i + 1;
    prev_ = 'o';
    return true;
  }

  bool word() {
    const size_t end = word_end(at_);
    const std::string_view w = e_.substr(at_, end - at_);
    if (among(kBeyondOneInput, w)) return false;
    at_ = end;
    const char was = prev_;
    prev_ = 'w';
    // A key of an object under construction or of a pattern: `{title}` is `{title: .title}`.
    if (top() == '{' && (was == '{' || was == ',')) {
      const size_t k = skip_space(end);
      if (k < e_.size() && (e_[k] == ':' || e_[k] == ',' || e_[k] == '}')) return true;
    }
    if (w == "def") return definition();
    if (w == "if") {
      // Inside if ... end a "," at the level of an object's keys does not start a key.
      push('I');
    } else if (w == "then" || w == "elif" || w == "else") {
      end_tries();
      if (top() != 'I') return false;
      forget_inner();
    } else if (w == "end") {
      end_tries();
      if (top() != 'I') return false;
      pop();
    } else if (w == "try") {
      push('T');
    } else if (w == "catch") {
      if (top() != 'T') return false;
      pop();
    } else if (!among(kKeywords, w)) {
      // A call: with arguments, judged once they are counted.
      const size_t k = skip_space(end);
      if (k < e_.size() && e_[k] == '(') {
        push('A', w, 1);
        prev_ = '(';
        at_ = k + 1;
        return true;
      }
      return callable(w, 0);
    }
    return true;
  }

  std::string_view e_;
  size_t at_ = 0;
  std::vector<Frame> frames_;
  char prev_ = 'o';  // the last token: '{', ',', '(' (any other opening), 'w' a word, 'o' other
  std::vector<Def> seen_;  // the definitions in scope where the scan stands, innermost last
};

}  // namespace

bool jq_filters_each_input_alone(std::string_view expr) { return JqScan(expr).per_input(); }

}  // namespace kelvo
