// Record views to compact JSON through nlohmann's ordered_json; a view that cannot be
// serialised (text that is not UTF-8) prints as "{}".
#include "core/json_views.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kelvo {

namespace {

using nlohmann::ordered_json;

template <typename Json>
std::string dump_or_empty(const Json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// Appends one text as dump() writes it, quotes included; false when it is not UTF-8. The
// library's value is a string here, whose destruction frees and never allocates.
bool append_json_text(std::string& out, std::string_view text) {
  try {
    out += ordered_json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

template <typename Texts>
bool append_json_texts(std::string& out, const Texts& texts) {
  out += '[';
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out += ',';
    first = false;
    if (!append_json_text(out, t)) return false;
  }
  out += ']';
  return true;
}

// One object's members written one by one as dump() writes them, in the order they are
// added; a text that is not UTF-8 makes the whole object "{}", as dump() refusing it did. No
// value of the JSON library is built for an object: its destructor allocates, and a list's
// loading thread that runs out of memory while unwinding through one cannot end cleanly.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out), start_(out.size()) { out_ += '{'; }
  ObjectText& text(std::string_view key, std::string_view value) {
    if (member(key)) ok_ = append_json_text(out_, value);
    return *this;
  }
  ObjectText& text_or_null(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return raw(key, "null");
    return text(key, *value);
  }
  ObjectText& texts(std::string_view key, const std::vector<std::string>& values) {
    if (member(key)) ok_ = append_json_texts(out_, values);
    return *this;
  }
  ObjectText& number(std::string_view key, uint64_t value) {
    return raw(key, std::to_string(value));
  }
  ObjectText& boolean(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
  }
  // A member whose value the caller writes itself to out(), then reports with ok().
  bool member(std::string_view key) {
    if (!ok_) return false;
    if (out_.size() > start_ + 1) out_ += ',';
    out_ += '"';
    out_ += key;  // every key is plain ASCII with nothing to escape
    out_ += "\":";
    return true;
  }
  std::string& out() { return out_; }
  void ok(bool ok) { ok_ = ok_ && ok; }
  // Whether the object could be written.
  bool finish() {
    if (!ok_) {
      out_.resize(start_);
      out_ += "{}";
      return false;
    }
    out_ += '}';
    return true;
  }

 private:
  ObjectText& raw(std::string_view key, std::string_view value) {
    if (member(key)) out_ += value;
    return *this;
  }

  std::string& out_;
  size_t start_;
  bool ok_ = true;
};

bool append_comment(std::string& out, const IssueComment& c, std::string_view body) {
  ObjectText o(out);
  o.text("id", c.id).text_or_null("author", c.author).text("body", body);
  return o.text("createdAt", c.created).finish();
}

// The members every issue view shares, up to createdAt.
void issue_members(ObjectText& o, const IssueView& v) {
  o.number("number", v.number).text("title", v.title).text("state", v.state);
  o.texts("labels", v.labels).texts("assignees", v.assignees);
  o.text_or_null("milestone", v.milestone).text("body", v.body).text("createdAt", v.created);
}

}  // namespace

std::string issue_json(const IssueView& view) {
  std::string out;
  ObjectText o(out);
  issue_members(o, view);
  o.number("comments", view.comments).finish();
  return out;
}

// The members one by one in issue_json's order, each text escaped by dump(): a list of many
// issues spent most of its time building and taking apart a JSON value for each line.
void append_issue_json(std::string& out, const IssueJsonParts& p) {
  ObjectText o(out);
  o.number("number", p.number).text("title", p.title).text("state", p.state);
  if (o.member("labels")) o.ok(append_json_texts(out, p.labels));
  if (o.member("assignees")) o.ok(append_json_texts(out, p.assignees));
  if (p.milestone) {
    o.text("milestone", *p.milestone);
  } else if (o.member("milestone")) {
    out += "null";
  }
  o.text("body", p.body).text("createdAt", p.created).number("comments", p.comments).finish();
}

std::string issue_view_json(const IssueView& view, std::span<const CommentEntry> comments) {
  std::string out;
  ObjectText o(out);
  issue_members(o, view);
  if (o.member("comments")) {
    out += '[';
    for (size_t i = 0; i < comments.size(); ++i) {
      if (i > 0) out += ',';
      // A comment that cannot be written makes the whole view "{}".
      o.ok(append_comment(out, comments[i].comment, comments[i].body));
    }
    out += ']';
  }
  o.finish();
  return out;
}

std::string comment_json(const IssueComment& comment, std::string_view body) {
  std::string out;
  append_comment(out, comment, body);
  return out;
}

std::string pr_json(const PrView& v) {
  std::string out;
  ObjectText o(out);
  o.number("number", v.number).text("title", v.title).text("state", v.state);
  o.text("base", v.base).text("head", v.head).boolean("draft", v.draft);
  o.text("databaseId", v.database_id).text("status", v.status);
  o.text_or_null("conclusion", v.conclusion).text("createdAt", v.created).finish();
  return out;
}

std::string label_json(const Label& label) {
  std::string out;
  ObjectText o(out);
  o.text("name", label.name).text_or_null("color", label.color);
  o.text_or_null("description", label.description).finish();
  return out;
}

std::string milestone_json(const Milestone& m) {
  std::string out;
  ObjectText o(out);
  o.text("name", m.name).text("state", m.state).text_or_null("due", m.due);
  o.text_or_null("description", m.description).finish();
  return out;
}

std::string ci_run_json(const CiRun& run) {
  std::string out;
  ObjectText o(out);
  o.text("run", run.run).text("verdict", run.verdict).text("created", run.created).finish();
  return out;
}

std::string task_json(const TaskView& v) {
  std::string out;
  ObjectText o(out);
  o.text("id", v.id).text("status", v.status).text("title", v.title).text("body", v.body);
  o.text("createdAt", v.created);
  if (v.issue) o.text("issue", *v.issue);
  o.finish();
  return out;
}

std::string merge_record_json(const MergeRecord& r) {
  std::string out;
  ObjectText o(out);
  o.text("pr", r.pr).boolean("applied", r.applied).text("verdict", r.verdict);
  o.texts("resolved", r.resolved).text("created", r.created).finish();
  return out;
}

std::string release_json(const ReleaseView& v) {
  std::string out;
  ObjectText o(out);
  o.text("version", v.version).text_or_null("title", v.title).text("created", v.created);
  o.text("body", v.body).text("status", v.status).finish();
  return out;
}

std::string release_list_json(const ReleaseView& v) {
  std::string out;
  ObjectText o(out);
  o.text("version", v.version).text_or_null("title", v.title).text("created", v.created);
  o.text("status", v.status).finish();
  return out;
}

std::string install_result_json(const InstallResult& r) {
  std::string out;
  ObjectText o(out);
  o.text("path", r.path).text("sha256", r.sha256).text("ref", r.ref);
  o.text("method", r.method).finish();
  return out;
}

std::string wiki_page_json(const WikiPageInfo& p) {
  std::string out;
  ObjectText o(out);
  o.text("path", p.path).text("title", p.title).number("size", p.size).finish();
  return out;
}

std::string json_value_text(const nlohmann::json& value) { return dump_or_empty(value); }

}  // namespace kelvo
