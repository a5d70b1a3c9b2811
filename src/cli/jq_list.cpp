// A list's records through jq: batches over one jq where the expression allows it, groups and
// single records again where a batch fails, several jqs at once, output in list order.
#include "cli/jq_list.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/jq_scan.h"
#include "cli/output.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/ordered_output.h"
#include "sys/process.h"

namespace kelvo {

namespace {

// Up to this many bytes of records go to one jq.
constexpr size_t kJqBatchInput = size_t{1} << 20;
// At most this many jqs run at once at each level: the list's batches, the groups of a batch
// run again, the records of a group run again.
constexpr unsigned kJqAtOnce = 8;
// What each of them holds: the records and groups a sixty-fourth of kJqHeldBytes each, the
// batches an equal share of the rest, so that all of them together hold no more than it.
constexpr size_t kJqPartHeld = kJqHeldBytes / 64;
constexpr size_t kJqBatchHeld = (kJqHeldBytes - 2 * kJqAtOnce * kJqPartHeld) / kJqAtOnce;

enum class JqRunEnd {
  Printed,            // what emit_json would print as jq's output
  NotStarted,         // jq could not be started
  ExpressionRefused,  // jq's exit status for a usage problem (2) or a compile error (3)
  Over,               // more output than the share held
  Failed,             // anything else
};

struct JqRun {
  JqRunEnd end = JqRunEnd::Failed;
  std::string out;                        // what jq printed, when Printed
  std::optional<SpawnError> not_started;  // why jq could not be started, when NotStarted
};

// One jq over `lines`, its output held up to `held` bytes. Over one record its output counts
// as printed by emit_json's rules (exit status 0, UTF-8); over several, also only when it
// wrote nothing on standard error, since jq 1.6 tells a failure on any input but the last only
// there.
JqRun run_jq_over(std::string_view lines, const std::string& expr, size_t held, bool one_record) {
  RunSpec spec;
  spec.argv = {"jq", expr};
  spec.in = StdinSpec::buffer(lines);
  spec.err = OutputSpec::capture();
  Process jq;
  if (auto started = jq.start(spec); !started) {
    return {JqRunEnd::NotStarted, {}, started.error()};
  }
  JqRun run;
  bool over = false, said = false;
  auto ran = jq.wait(
      [&](std::string_view piece) {
        if (run.out.size() + piece.size() > held) {
          // jq ends on the closed pipe.
          over = true;
          return false;
        }
        run.out += piece;
        return true;
      },
      [&](std::string_view) {
        said = true;
        return true;
      });
  if (over) return {JqRunEnd::Over, {}, {}};
  if (!one_record && ran && ran->status.exited &&
      (ran->status.code == 2 || ran->status.code == 3)) {
    return {JqRunEnd::ExpressionRefused, {}, {}};
  }
  if (!ran || !ran->status.success() || (said && !one_record) || !is_utf8(run.out)) {
    return {JqRunEnd::Failed, {}, {}};
  }
  run.end = JqRunEnd::Printed;
  return run;
}

// One jq over each of `parts`, up to `at_once` at a time, each outcome handed to
// `print(index, run)` on this thread in the order of the parts.
template <typename Print>
void run_in_order(const std::vector<std::string_view>& parts, const std::string& expr, size_t held,
                  bool one_record, unsigned at_once, Print print) {
  // The ordered maker hands each part's output over; how its jq ended waits here, by part.
  std::vector<JqRunEnd> ends(parts.size(), JqRunEnd::Failed);
  std::vector<std::optional<SpawnError>> not_started(parts.size());
  size_t printed = 0;
  make_in_order(
      parts.size(), static_cast<unsigned>(std::min<size_t>(at_once, parts.size())), at_once,
      [&](size_t i, std::string& out) {
        try {
          JqRun run = run_jq_over(parts[i], expr, held, one_record);
          ends[i] = run.end;
          not_started[i] = run.not_started;
          out = std::move(run.out);
        } catch (...) {
          ends[i] = JqRunEnd::Failed;
          out.clear();
        }
      },
      [&](std::string& out) {
        print(printed, JqRun{ends[printed], std::move(out), not_started[printed]});
        ++printed;
      });
}

// The records of `lines` (texts each followed by a line feed), `per_part` in each part.
std::vector<std::string_view> parts_of(std::string_view lines, size_t per_part) {
  std::vector<std::string_view> parts;
  while (!lines.empty()) {
    size_t end = 0;
    for (size_t count = 0; count < per_part && end < lines.size(); ++count) {
      const size_t eol = lines.find('\n', end);
      end = eol == std::string_view::npos ? lines.size() : eol + 1;
    }
    parts.push_back(lines.substr(0, end));
    lines.remove_prefix(end);
  }
  return parts;
}

// Calls `fn` with each record of `lines` (texts each followed by a line feed).
template <typename Fn>
void for_each_record(std::string_view lines, Fn fn) {
  while (!lines.empty()) {
    const size_t eol = lines.find('\n');
    fn(lines.substr(0, eol));
    if (eol == std::string_view::npos) break;
    lines.remove_prefix(eol + 1);
  }
}

}  // namespace

struct JqListPrinter::Batch {
  std::string lines;
  size_t records = 0;
  JqRun run;
  std::thread jq;  // running `run`; not joinable when the batch is to be run as it is printed
};

JqListPrinter::JqListPrinter(std::string expr)
    : JqListPrinter(expr, jq_filters_each_input_alone(expr)) {}

JqListPrinter::JqListPrinter(std::string expr, bool one_jq_for_many)
    : expr_(std::move(expr)),
      per_record_(!one_jq_for_many),
      at_once_(std::min(worker_count(SIZE_MAX), kJqAtOnce)) {}

JqListPrinter::~JqListPrinter() {
  for (auto& b : running_) {
    if (b->jq.joinable()) b->jq.join();
  }
}

void JqListPrinter::add(std::string_view json) {
  pending_ += json;
  pending_ += '\n';
  ++pending_records_;
  if (pending_.size() >= kJqBatchInput) submit();
}

void JqListPrinter::finish() {
  submit();
  while (!running_.empty()) print_oldest();
}

void JqListPrinter::submit() {
  if (pending_records_ == 0) return;
  if (!per_record_ && running_.size() >= at_once_) print_oldest();
  if (per_record_) {
    // What was handed on before goes out first.
    while (!running_.empty()) print_oldest();
    print_each(pending_);
    pending_.clear();
    pending_records_ = 0;
    return;
  }
  auto batch = std::make_unique<Batch>();
  batch->lines = std::move(pending_);
  batch->records = pending_records_;
  pending_ = std::string();
  pending_records_ = 0;
  if (batch->records > 1) {
    Batch* b = batch.get();
    try {
      b->jq = std::thread([b, this] {
        try {
          b->run = run_jq_over(b->lines, expr_, kJqBatchHeld, false);
        } catch (...) {
          b->run = JqRun{};
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this batch runs when its turn to print comes.
    }
  }
  running_.push_back(std::move(batch));
}

void JqListPrinter::print_oldest() {
  std::unique_ptr<Batch> b = std::move(running_.front());
  running_.pop_front();
  if (b->jq.joinable()) {
    b->jq.join();
  } else if (b->records > 1 && !per_record_) {
    b->run = run_jq_over(b->lines, expr_, kJqBatchHeld, false);
  }
  if (per_record_ || b->records == 1) {
    print_each(b->lines);
    return;
  }
  switch (b->run.end) {
    case JqRunEnd::Printed:
      write_stdout(b->run.out);
      return;
    case JqRunEnd::NotStarted:
    case JqRunEnd::ExpressionRefused:
      // Every jq after it would end the same way.
      per_record_ = true;
      print_each(b->lines);
      return;
    case JqRunEnd::Over:
    case JqRunEnd::Failed:
      print_in_groups(b->lines, b->records);
      return;
  }
}

// A batch whose jq failed, again in groups of about the square root of its records, and a
// group that fails as well record by record: a few failing records cost a few groups and
// their records, a batch failing throughout a jq per record and one per group on top.
void JqListPrinter::print_in_groups(std::string_view lines, size_t records) {
  size_t group = 1;
  while (group * group < records) ++group;
  const std::vector<std::string_view> groups = parts_of(lines, group);
  run_in_order(groups, expr_, kJqPartHeld, false, at_once_, [&](size_t i, const JqRun& run) {
    if (run.end == JqRunEnd::Printed && !per_record_) {
      write_stdout(run.out);
      return;
    }
    if (run.end == JqRunEnd::NotStarted || run.end == JqRunEnd::ExpressionRefused) {
      per_record_ = true;
    }
    print_each(groups[i]);
  });
}

// One jq per record, as emit_json runs it, several at a time: what each printed within its
// share goes out as emit_json would print it, and a record whose jq printed more goes
// through emit_json itself.
void JqListPrinter::print_each(std::string_view lines) {
  // Each record as emit_json hands it to jq: without its line feed.
  std::vector<std::string_view> records;
  for_each_record(lines, [&](std::string_view record) { records.push_back(record); });
  run_in_order(records, expr_, kJqPartHeld, true, at_once_, [&](size_t i, const JqRun& run) {
    const std::string_view record = records[i];
    switch (run.end) {
      case JqRunEnd::Printed:
        write_stdout(run.out);
        return;
      case JqRunEnd::NotStarted:
        show_raw_json(jq_not_started(*run.not_started), record);
        return;
      case JqRunEnd::Over:
        emit_json(record, expr_);
        return;
      case JqRunEnd::ExpressionRefused:
      case JqRunEnd::Failed:
        show_raw_json(kJqFailed, record);
        return;
    }
  });
}

}  // namespace kelvo
