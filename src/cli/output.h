// Everything commands print on standard output goes through these functions.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_views.h"

namespace kelvo {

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

// Aligned columns: every cell but a row's last padded to its column's width, two spaces
// between cells, lines joined by "\n" without a final line feed.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

// The same table from the rows' cells laid one after another, `row_sizes` telling how many
// cells each row has: for long tables, without a string per cell.
std::string render_table_cells(std::span<const std::string_view> cells,
                               std::span<const size_t> row_sizes);

// Prints the JSON text and a line feed, or jq's output for the expression when one is given.
// jq's output is held until jq ends, so that a failing jq can still be answered by the raw
// JSON; once more than kJqHeldBytes have come, what is held is printed and the rest passed on
// as it comes, so that memory stays bounded whatever jq prints.
void emit_json(std::string_view json, const std::optional<std::string>& jq_expr);

// 16 MiB: many times the JSON any one record or list view prints, even as jq lays it out over
// lines, so only runaway expressions reach it.
inline constexpr size_t kJqHeldBytes = size_t{16} << 20;

// Whether jq, given many JSON texts one after another with this expression, surely prints for
// each exactly what it prints given that text alone, so that a list's records may go through
// one jq. jq filters each input on its own; what can see past one input or end the run is
// named in the expression, so the scan below reads it as jq's lexer would and says yes only
// when every word it calls is a builtin known to look at nothing but its input (or the
// environment, which every jq we start shares), a keyword, or a function the expression
// defines. Its inputs (`input`, `inputs`, `input_line_number`, `input_filename`), an end of the
// run (`halt`, `halt_error`), standard error (`debug`, `stderr`), the clock (`now`), modules,
// `$__loc__` and any word it does not know all say no, and so does an expression starting with
// "-", which jq takes for its options.
bool jq_filters_each_input_alone(std::string_view expr);

// Prints a list's records through jq, byte for byte as emit_json would one record at a time,
// with one jq over many records wherever that surely gives the same: when the expression
// filters each input alone. The records go to jq in batches of about 1 MiB, up to eight jqs at
// once, each batch's output held until its jq has ended. A batch whose jq fails, writes
// anything on standard error (jq 1.6 tells a failure on an input but the last only there),
// prints what is not UTF-8 or prints more than its share of the bound has printed nothing yet:
// it is run again in groups of about the square root of its size, and a group that fails the
// same way record by record. A jq that cannot start, or one that refuses the expression (exit
// status 2 or 3), sends everything after it record by record; so does an expression that may
// see past one input, from the start.
//
// Record by record, up to eight jqs run at once, and each record prints what emit_json prints
// for it: jq's output, or the message and the raw JSON. The batches, the groups and the
// records running at once together hold at most kJqHeldBytes of output; a record whose jq
// prints more than its share goes through emit_json itself, which holds up to that bound and
// passes the rest through as it comes. So past the bound the list costs more jqs, never other
// bytes.
class JqListPrinter {
 public:
  // One jq over many records when jq_filters_each_input_alone(expr) says so.
  explicit JqListPrinter(std::string expr);
  // As the caller says: one jq over many records (with the checks and the fallback above), or
  // one jq per record from the start.
  JqListPrinter(std::string expr, bool one_jq_for_many);
  // Waits for the jqs still running; prints nothing more.
  ~JqListPrinter();
  JqListPrinter(const JqListPrinter&) = delete;
  JqListPrinter& operator=(const JqListPrinter&) = delete;

  // One record: a compact JSON text, without a line feed.
  void add(std::string_view json);
  // Prints what is still held or running.
  void finish();

 private:
  struct Batch;
  void submit();
  void print_oldest();
  void print_in_groups(std::string_view lines, size_t records);
  void print_each(std::string_view lines);

  std::string expr_;
  bool per_record_;
  unsigned at_once_;
  std::string pending_;  // records not yet handed to a jq, each followed by a line feed
  size_t pending_records_ = 0;
  std::deque<std::unique_ptr<Batch>> running_;  // in list order
};

// Each record of `lines` (compact JSON texts, each followed by a line feed) through
// emit_json on its own, one after another: the bytes a JqListPrinter must print for them.
void emit_json_each(std::string_view lines, const std::string& expr);

// The records of `lines` through a JqListPrinter that decides for itself.
void emit_json_lines(std::string_view lines, const std::string& expr);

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
