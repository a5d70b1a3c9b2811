// Everything commands print on standard output goes through these functions.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_views.h"

namespace kelvo {

struct SpawnError;

// Writes the text and flushes; a broken pipe ends the process with exit code 0. After any
// other write error nothing more is written (the reader would get output with a hole in it)
// and stdout_lost() tells so; the command goes on.
void write_stdout(std::string_view text);

// Whether a write to standard output failed, other than by a broken pipe.
bool stdout_lost();

// Writes the text to standard error; failures are ignored.
void write_stderr(std::string_view text);

// "warning: {}\n" on standard error.
void print_warning(std::string_view text);

// Prints a loaded file's warnings: each unknown-field warning as "warning: <label>: <text>",
// then the older-schema warning. A file's lines are written together, so the lines of
// loaders on several threads never mix.
void print_entity_warnings(std::string_view label, const std::vector<std::string>& warnings,
                           const std::optional<std::string>& schema_warning);

// Where a text view's record text may hold line feeds: nowhere in a single-line field (a
// title, a name, a path), between the lines of a multi-line body.
enum class TextShape { Line, Body };

// Appends record text (a field or a body, which git brings from any collaborator) as a text
// view shows it. Into a pipe or a file every byte goes as it is. On a terminal, as `ls` does,
// nothing of it may drive the terminal (retitle the window, clear the screen, fake output or
// break a record's line), so each control character is shown in one visible escaped form: a C0
// byte (a tab, a carriage return and, in a `Line`, a line feed included) or DEL as "\x" and two
// lower-case hex digits ("\x1b"), a C1 code point U+0080..U+009F as "\u" and four ("\u009b"),
// and a byte that starts no well-formed UTF-8 sequence as "\x" and its two digits ("\xff").
// Everything else, a backslash included, shows as it is.
void append_shown(std::string& out, std::string_view text, TextShape shape = TextShape::Line);
// The same as a text of its own.
std::string shown(std::string_view text, TextShape shape = TextShape::Line);
// The escaped form itself, whatever standard output is.
void append_escaped_controls(std::string& out, std::string_view text, TextShape shape);

// Aligned columns: every cell but a row's last padded to its column's width, two spaces
// between cells, lines joined by "\n" without a final line feed.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

// The same table from the rows' cells laid one after another, `row_sizes` telling how many
// cells each row has: for long tables, without a string per cell.
std::string render_table_cells(std::span<const std::string_view> cells,
                               std::span<const size_t> row_sizes);

// One cell as the table lays it out: its text and its character count (utf8_length).
struct TableCell {
  std::string_view text;
  size_t chars;
};

// The one table layout, over rows a caller hands out one at a time, twice: `rows(emit)` calls
// emit(std::span<const TableCell>) for every row in order, once to measure the columns and
// once to lay them out, so that a long table's cells need not be held together. The text has
// room for a line feed after it.
template <typename Rows>
std::string render_table_rows(Rows&& rows) {
  std::vector<size_t> width;
  size_t total = 1;
  rows([&](std::span<const TableCell> row) {
    if (row.size() > width.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].text.size());
    for (size_t i = 0; i < row.size(); ++i) total += width[i] + 2;
    total += 1;
  });
  std::string out;
  out.reserve(total);
  bool first = true;
  rows([&](std::span<const TableCell> row) {
    if (!first) out += '\n';
    first = false;
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i].text;
      if (i + 1 == row.size()) break;
      if (row[i].chars < width[i]) out.append(width[i] - row[i].chars, ' ');
      out += "  ";
    }
  });
  return out;
}

// Prints the JSON text and a line feed, or jq's output for the expression when one is given.
// jq's output is held until jq ends, so that a failing jq can still be answered by the raw
// JSON; once more than kJqHeldBytes have come, what is held is printed and the rest passed on
// as it comes, so that memory stays bounded whatever jq prints.
void emit_json(std::string_view json, const std::optional<std::string>& jq_expr);

// 16 MiB: many times the JSON any one record or list view prints, even as jq lays it out over
// lines, so only runaway expressions reach it.
inline constexpr size_t kJqHeldBytes = size_t{16} << 20;

// What emit_json says on standard error when it shows the raw JSON in place of jq's output.
inline constexpr std::string_view kJqNotFound = "jq not found; showing raw json";
inline constexpr std::string_view kJqFailed = "jq failed; showing raw json";
// When jq could not be started: kJqNotFound when there is no jq, else "jq: <cause>; showing raw
// json" ("jq: out of memory; showing raw json", ...) with the cause SpawnError::cause names.
std::string jq_not_started(const SpawnError& why);

// The raw JSON in place of jq's output: the message on standard error, then the JSON and a line
// feed on standard output.
void show_raw_json(std::string_view message, std::string_view json);

// The record views through emit_json, with the optional --jq expression.
void print_issue_json(const IssueView& view, const JqExpr& jq);
// The issue view with the comment objects, in the given order, in place of the count.
void print_issue_view_json(const IssueView& view, std::span<const CommentEntry> comments,
                           const JqExpr& jq);
void print_comment_json(const IssueComment& comment, std::string_view body, const JqExpr& jq);
void print_pr_json(const PrView& view, const JqExpr& jq);
void print_merge_record_json(const MergeRecord& record, const JqExpr& jq);
void print_release_json(const ReleaseView& view, const JqExpr& jq);
void print_install_result_json(const InstallResult& result, const JqExpr& jq);
void print_label_json(const Label& label, const JqExpr& jq);
void print_milestone_json(const Milestone& milestone, const JqExpr& jq);
void print_ci_run_json(const CiRun& run, const JqExpr& jq);
void print_wiki_page_json(const WikiPageInfo& page, const JqExpr& jq);
// A value the caller assembled (include <nlohmann/json.hpp> to build one); an object's keys
// print in byte order.
void print_json_value(const nlohmann::json& value, const JqExpr& jq);

}  // namespace kelvo
