// libyaml's events for one document recorded into a compact log, scalars resolved, anchors
// matched and nesting checked once, so that the tree build reads nothing but the log.
#include "core/yaml_events.h"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "core/yaml_describe.h"
#include "core/yaml_plain.h"

namespace kelvo {

std::string yaml_at_position(size_t line, size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

struct Anchor {
  uint32_t start;
  bool complete;
};

class EventRecorder {
 public:
  explicit EventRecorder(std::string_view text) : text_(text) {}

  std::optional<YamlError> run();

  std::vector<YamlEvent> events;
  std::string arena;

 private:
  struct Open {
    uint32_t start;
    std::string anchor;  // empty when the node has none
  };

  std::optional<YamlError> fail_at(std::string message, const yaml_mark_t& mark) {
    return YamlError{message + yaml_at_position(mark.line + 1, mark.column + 1)};
  }
  std::optional<YamlError> parser_error(const yaml_parser_t& p);
  uint32_t store(const unsigned char* s, size_t n) {
    uint32_t off = static_cast<uint32_t>(arena.size());
    arena.append(reinterpret_cast<const char*>(s), n);
    return off;
  }
  // A node begins at the current level: count it as a child of the open collection.
  void child() {
    if (!open_.empty()) ++events[open_.back().start].link;
  }
  void define_anchor(const yaml_char_t* anchor, uint32_t start, bool complete) {
    if (anchor == nullptr) return;
    anchors_[reinterpret_cast<const char*>(anchor)] = Anchor{start, complete};
  }
  std::optional<YamlError> scalar(const yaml_event_t& e);
  std::optional<YamlError> start(const yaml_event_t& e, YamlEventKind kind, const yaml_char_t* tag,
                                 const yaml_char_t* anchor);
  std::optional<YamlError> alias(const yaml_event_t& e);
  void end(YamlEventKind kind);

  std::string_view text_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchor> anchors_;
};

std::optional<YamlError> EventRecorder::parser_error(const yaml_parser_t& p) {
  std::string problem = p.problem != nullptr ? p.problem : "libyaml parser failed";
  if (p.error == YAML_MEMORY_ERROR) return YamlError{"out of memory"};
  if (p.error != YAML_READER_ERROR) return fail_at(std::move(problem), p.problem_mark);
  // Reader errors carry a byte offset; count lines and characters as the scanner does.
  size_t line = 1, column = 1, i = 0;
  size_t end = std::min(p.problem_offset, text_.size());
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\r' && i + 1 < end && text_[i + 1] == '\n') {
      i += 2;
      ++line;
      column = 1;
      continue;
    }
    size_t j = i;
    char32_t cp = next_codepoint(text_, j);
    i = j;
    if (cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return YamlError{problem + yaml_at_position(line, column)};
}

std::optional<YamlError> EventRecorder::scalar(const yaml_event_t& e) {
  child();
  const auto& s = e.data.scalar;
  std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
  std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
  bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
  YamlEvent ev{YamlEventKind::Scalar};
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  PlainScalar r;  // a string unless resolved otherwise
  if (tag.empty()) {
    if (plain) r = classify_plain_scalar(value);
  } else if (tag.size() > 1 && tag[0] == '!') {
    if (plain) r = classify_plain_scalar(value);
    ev.tag_off = store(s.tag, tag.size());
    ev.tag_len = static_cast<uint32_t>(tag.size());
  } else if (tag.starts_with(kCoreTag)) {
    std::string_view core = tag.substr(kCoreTag.size());
    PlainScalar c = classify_plain_scalar(value);
    YamlValue shown = YamlValue::string(std::string(value));
    if (core == "int") {
      if (c.kind != YamlValue::Kind::Int)
        return fail_at(yaml_invalid_value(shown, "an integer").message, e.start_mark);
      r = c;
    } else if (core == "float") {
      if (c.kind == YamlValue::Kind::Int) {
        c.kind = YamlValue::Kind::Float;
        c.d = c.flag ? -static_cast<double>(c.u) : static_cast<double>(c.u);
      }
      if (c.kind != YamlValue::Kind::Float)
        return fail_at(yaml_invalid_value(shown, "a float").message, e.start_mark);
      r = c;
    } else if (core == "bool") {
      if (c.kind != YamlValue::Kind::Bool)
        return fail_at(yaml_invalid_value(shown, "a boolean").message, e.start_mark);
      r = c;
    } else if (core == "null") {
      if (c.kind != YamlValue::Kind::Null)
        return fail_at(yaml_invalid_value(shown, "null").message, e.start_mark);
      r = c;
    }
  }
  ev.scalar_kind = r.kind;
  ev.flag = r.flag;
  ev.u = r.u;
  ev.d = r.d;
  if (r.kind == YamlValue::Kind::String) {
    ev.text_off = store(s.value, s.length);
    ev.text_len = static_cast<uint32_t>(s.length);
  }
  uint32_t index = static_cast<uint32_t>(events.size());
  events.push_back(ev);
  define_anchor(s.anchor, index, true);
  return std::nullopt;
}

std::optional<YamlError> EventRecorder::start(const yaml_event_t& e, YamlEventKind kind,
                                              const yaml_char_t* tag_c, const yaml_char_t* anchor) {
  child();
  if (open_.size() >= kYamlNestingLimit) return fail_at("recursion limit exceeded", e.start_mark);
  YamlEvent ev{kind};
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  std::string_view tag = tag_c != nullptr ? reinterpret_cast<const char*>(tag_c) : "";
  if (tag.size() > 1 && tag[0] == '!') {
    ev.tag_off = store(tag_c, tag.size());
    ev.tag_len = static_cast<uint32_t>(tag.size());
  }
  uint32_t index = static_cast<uint32_t>(events.size());
  events.push_back(ev);
  Open o{index, {}};
  if (anchor != nullptr) {
    o.anchor = reinterpret_cast<const char*>(anchor);
    define_anchor(anchor, index, false);
  }
  open_.push_back(std::move(o));
  return std::nullopt;
}

void EventRecorder::end(YamlEventKind kind) {
  events.push_back(YamlEvent{kind});
  if (open_.empty()) return;
  Open& o = open_.back();
  if (!o.anchor.empty()) {
    auto it = anchors_.find(o.anchor);
    // A later node may have taken the name meanwhile; then this one is no longer reachable.
    if (it != anchors_.end() && it->second.start == o.start) it->second.complete = true;
  }
  open_.pop_back();
}

std::optional<YamlError> EventRecorder::alias(const yaml_event_t& e) {
  child();
  const char* name = reinterpret_cast<const char*>(e.data.alias.anchor);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return fail_at("unknown anchor", e.start_mark);
  if (!it->second.complete) return fail_at("recursive alias", e.start_mark);
  YamlEvent ev{YamlEventKind::Alias};
  ev.link = it->second.start;
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  events.push_back(ev);
  return std::nullopt;
}

struct ParserHandle {
  yaml_parser_t p;
  // A parser whose making found no memory is not to be used: parsing with it never ends.
  bool made = yaml_parser_initialize(&p) != 0;
  ~ParserHandle() {
    if (made) yaml_parser_delete(&p);
  }
  ParserHandle() = default;
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t e;
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

std::optional<YamlError> EventRecorder::run() {
  ParserHandle parser;
  if (!parser.made) return YamlError{"out of memory"};
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
  int documents = 0;
  EventHandle ev;
  for (;;) {
    ev.reset();
    if (!yaml_parser_parse(&parser.p, &ev.e)) return parser_error(parser.p);
    ev.live = true;
    const yaml_event_t& e = ev.e;
    std::optional<YamlError> err;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        if (documents == 0) return YamlError{"EOF while parsing a value"};
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return YamlError{
              "deserializing from YAML containing more than one document is not supported"};
        }
        break;
      case YAML_SCALAR_EVENT:
        err = scalar(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = start(e, YamlEventKind::SeqStart, e.data.sequence_start.tag,
                    e.data.sequence_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT:
        end(YamlEventKind::SeqEnd);
        break;
      case YAML_MAPPING_START_EVENT:
        err = start(e, YamlEventKind::MapStart, e.data.mapping_start.tag,
                    e.data.mapping_start.anchor);
        break;
      case YAML_MAPPING_END_EVENT:
        end(YamlEventKind::MapEnd);
        break;
      case YAML_ALIAS_EVENT:
        err = alias(e);
        break;
      default:
        break;
    }
    if (err) return err;
  }
}

}  // namespace

Result<YamlEventLog, YamlError> record_yaml_events(std::string_view text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max() / 2) {
    return Err<YamlError>{YamlError{"input too large"}};
  }
  EventRecorder rec(text);
  // Rough guesses that spare most regrowth: an event per few bytes, texts shorter than input.
  rec.events.reserve(text.size() / 6 + 4);
  rec.arena.reserve(text.size());
  if (auto err = rec.run()) return Err<YamlError>{std::move(*err)};
  return YamlEventLog{std::move(rec.events), std::move(rec.arena)};
}

}  // namespace kelvo
