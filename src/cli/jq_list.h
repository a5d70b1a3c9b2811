// A list's records through jq, with as few jqs as print the same bytes as one jq per record.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo {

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

}  // namespace kelvo
