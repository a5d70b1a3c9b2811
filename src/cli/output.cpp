// Standard output under one lock, text tables, and JSON through jq.
#include "cli/output.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "sys/exit_now.h"
#include "sys/fd.h"
#include "sys/fd_write.h"
#include "sys/process.h"
#include "sys/std_streams.h"

namespace kelvo {

namespace {

std::recursive_mutex g_stdout_lock;
std::atomic<bool> g_stdout_lost{false};

}  // namespace

void write_stdout(std::string_view text) {
  int error = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(g_stdout_lock);
    if (g_stdout_lost) return;
    error = write_all(kStdoutFd, text);
    if (error != 0 && error != EPIPE) g_stdout_lost = true;
  }
  if (error == EPIPE) exit_now(0);
}

bool stdout_lost() { return g_stdout_lost; }

void write_stderr(std::string_view text) {
  // Warnings and errors quote record text too (an unknown key, a name git echoes): on a
  // terminal it is shown as the text views show a body, its lines kept.
  static const bool terminal = stderr_is_terminal();
  std::string escaped;
  if (terminal) {
    append_escaped_controls(escaped, text, TextShape::Body);
    text = escaped;
  }
  ignore_failure(write_all(kStderrFd, text), "standard error is where a failure would be told");
}

void print_warning(std::string_view text) {
  std::string line = "warning: ";
  line += text;
  line += '\n';
  write_stderr(line);
}

void append_escaped_controls(std::string& out, std::string_view text, TextShape shape) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](std::string_view prefix, unsigned char byte) {
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  size_t plain = 0;  // where the bytes not yet appended begin
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7F) || (c == '\n' && shape == TextShape::Body)) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (c >= 0x80) {
      len = utf8_sequence_length(text, i);
      // U+0080..U+009F are the two bytes C2 80..C2 9F.
      const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (len > 0 && !c1) {
        i += len;
        continue;
      }
    }
    out.append(text.substr(plain, i - plain));
    if (len == 2) {
      escape("\\u00", static_cast<unsigned char>(text[i + 1]));
    } else {
      escape("\\x", c);
      len = 1;
    }
    i += len;
    plain = i;
  }
  out.append(text.substr(plain));
}

void append_shown(std::string& out, std::string_view text, TextShape shape) {
  // Asked once: standard output stays where it is for the whole command.
  static const bool terminal = stdout_is_terminal();
  if (terminal) {
    append_escaped_controls(out, text, shape);
  } else {
    out.append(text);
  }
}

std::string shown(std::string_view text, TextShape shape) {
  std::string out;
  append_shown(out, text, shape);
  return out;
}

std::string render_table_cells(std::span<const std::string_view> cells,
                               std::span<const size_t> row_sizes) {
  return render_table_rows([&](auto&& emit) {
    std::vector<TableCell> row;
    for (size_t r = 0, at = 0; r < row_sizes.size(); at += row_sizes[r], ++r) {
      row.clear();
      for (size_t i = 0; i < row_sizes[r]; ++i) {
        // A last cell is never padded: its count is not needed.
        const bool last = i + 1 == row_sizes[r];
        row.push_back({cells[at + i], last ? 0 : utf8_length(cells[at + i])});
      }
      emit(std::span<const TableCell>(row));
    }
  });
}

void print_entity_warnings(std::string_view label, const std::vector<std::string>& warnings,
                           const std::optional<std::string>& schema_warning) {
  if (warnings.empty() && !schema_warning) return;
  static std::mutex warning_lock;
  std::lock_guard<std::mutex> guard(warning_lock);
  for (const auto& w : warnings) {
    std::string line = "warning: ";
    line += label;
    line += ": ";
    line += w;
    line += '\n';
    write_stderr(line);
  }
  if (schema_warning) print_warning(*schema_warning);
}

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string_view> cells;
  std::vector<size_t> sizes;
  sizes.reserve(rows.size());
  for (const auto& row : rows) {
    cells.insert(cells.end(), row.begin(), row.end());
    sizes.push_back(row.size());
  }
  return render_table_cells(cells, sizes);
}

std::string jq_not_started(const SpawnError& why) {
  if (why.missing()) return std::string(kJqNotFound);
  return "jq: " + std::string(why.cause()) + "; showing raw json";
}

void show_raw_json(std::string_view message, std::string_view json) {
  std::string m(message);
  m += '\n';
  write_stderr(m);
  std::string line(json);
  line += '\n';
  write_stdout(line);
}

void emit_json(std::string_view json, const std::optional<std::string>& jq_expr) {
  if (!jq_expr) {
    std::string line(json);
    line += '\n';
    write_stdout(line);
    return;
  }
  std::string message;
  RunSpec spec;
  spec.argv = {"jq", *jq_expr};
  spec.in = StdinSpec::buffer(json);
  spec.err = OutputSpec::discard();
  Process jq;
  if (auto started = jq.start(spec); !started) {
    message = jq_not_started(started.error());
  } else {
    std::string held;
    bool passing = false;
    auto ran = jq.wait([&](std::string_view piece) {
      if (!passing && held.size() + piece.size() <= kJqHeldBytes) {
        held += piece;
        return true;
      }
      // From here on jq's output goes out unchecked for UTF-8, as jq writes only UTF-8 text.
      if (!passing) {
        passing = true;
        write_stdout(held);
        std::string().swap(held);
      }
      write_stdout(piece);
      // Output that cannot be written is not worth reading: jq ends on the closed pipe.
      return !stdout_lost();
    });
    if (passing) {
      // Part of jq's output is out already: a failure can no longer be answered by the raw
      // JSON, but it must not pass for a whole result. A jq ended by our closing its pipe has
      // not failed.
      if (!stdout_lost() && (!ran || !ran->status.success())) {
        write_stderr("jq failed after its output was passed through\n");
      }
      return;
    }
    if (!ran || !ran->status.success() || !is_utf8(held)) {
      message = std::string(kJqFailed);
    } else {
      write_stdout(held);
      return;
    }
  }
  show_raw_json(message, json);
}

void print_issue_json(const IssueView& view, const JqExpr& jq) { emit_json(issue_json(view), jq); }
void print_issue_view_json(const IssueView& view, std::span<const CommentEntry> comments,
                           const JqExpr& jq) {
  emit_json(issue_view_json(view, comments), jq);
}
void print_comment_json(const IssueComment& comment, std::string_view body, const JqExpr& jq) {
  emit_json(comment_json(comment, body), jq);
}
void print_pr_json(const PrView& view, const JqExpr& jq) { emit_json(pr_json(view), jq); }
void print_merge_record_json(const MergeRecord& record, const JqExpr& jq) {
  emit_json(merge_record_json(record), jq);
}
void print_release_json(const ReleaseView& view, const JqExpr& jq) {
  emit_json(release_json(view), jq);
}
void print_install_result_json(const InstallResult& result, const JqExpr& jq) {
  emit_json(install_result_json(result), jq);
}
void print_label_json(const Label& label, const JqExpr& jq) { emit_json(label_json(label), jq); }
void print_milestone_json(const Milestone& milestone, const JqExpr& jq) {
  emit_json(milestone_json(milestone), jq);
}
void print_ci_run_json(const CiRun& run, const JqExpr& jq) { emit_json(ci_run_json(run), jq); }
void print_wiki_page_json(const WikiPageInfo& page, const JqExpr& jq) {
  emit_json(wiki_page_json(page), jq);
}
void print_json_value(const nlohmann::json& value, const JqExpr& jq) {
  emit_json(json_value_text(value), jq);
}

}  // namespace kelvo
