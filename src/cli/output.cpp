// Standard output under one lock, text tables, and JSON through jq, for lists with as few jqs
// as give the same bytes.
#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/fd_write.h"
#include "sys/process.h"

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
    error = write_all(STDOUT_FILENO, text);
    if (error != 0 && error != EPIPE) g_stdout_lost = true;
  }
  if (error == EPIPE) std::_Exit(0);
}

bool stdout_lost() { return g_stdout_lost; }

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

void print_warning(std::string_view text) {
  std::string line = "warning: ";
  line += text;
  line += '\n';
  write_stderr(line);
}

std::string render_table_cells(std::span<const std::string_view> cells,
                               std::span<const size_t> row_sizes) {
  std::vector<size_t> width;
  size_t total = 0;
  for (size_t r = 0, at = 0; r < row_sizes.size(); at += row_sizes[r], ++r) {
    if (row_sizes[r] > width.size()) width.resize(row_sizes[r], 0);
    for (size_t i = 0; i < row_sizes[r]; ++i) {
      width[i] = std::max(width[i], cells[at + i].size());
      total += width[i] + 2;
    }
    total += 1;
  }
  std::string out;
  out.reserve(total);
  for (size_t r = 0, at = 0; r < row_sizes.size(); at += row_sizes[r], ++r) {
    if (r > 0) out += '\n';
    for (size_t i = 0; i < row_sizes[r]; ++i) {
      std::string_view cell = cells[at + i];
      out += cell;
      if (i + 1 == row_sizes[r]) break;
      size_t chars = utf8_length(cell);
      if (chars < width[i]) out.append(width[i] - chars, ' ');
      out += "  ";
    }
  }
  return out;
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

namespace {

constexpr std::string_view kJqNotFound = "jq not found; showing raw json";
constexpr std::string_view kJqFailed = "jq failed; showing raw json";

// What stands in for jq's output when there is none to show: the message on standard error,
// then the JSON and a line feed.
void show_raw(std::string_view message, std::string_view json) {
  std::string m(message);
  m += '\n';
  write_stderr(m);
  std::string line(json);
  line += '\n';
  write_stdout(line);
}

}  // namespace

void emit_json(std::string_view json, const std::optional<std::string>& jq_expr) {
  if (!jq_expr) {
    std::string line(json);
    line += '\n';
    write_stdout(line);
    return;
  }
  std::string_view message;
  RunSpec spec;
  spec.argv = {"jq", *jq_expr};
  spec.in = StdinSpec::buffer(json);
  spec.err = OutputSpec::discard();
  Process jq;
  if (!jq.start(spec)) {
    message = kJqNotFound;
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
      message = kJqFailed;
    } else {
      write_stdout(held);
      return;
    }
  }
  show_raw(message, json);
}

namespace {

// Words that let a jq filter see past the input it is on, end the run, write on standard
// error, read the clock or load modules.
constexpr std::string_view kBeyondOneInput =
    "input inputs input_line_number input_filename halt halt_error debug stderr now "
    "modulemeta get_search_list get_jq_origin get_prog_origin import include module __loc__";

// jq 1.6's keywords and the builtins whose result depends on nothing but their input, their
// arguments and the environment.
constexpr std::string_view kOneInputWords =
    "and as break catch def elif else end false foreach if label null or reduce then true try "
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
// object keys.
class JqScan {
 public:
  explicit JqScan(std::string_view e) : e_(e) {}

  bool per_input() {
    if (!e_.empty() && e_.front() == '-') return false;
    while (at_ < e_.size()) {
      if (top() == '"' ? !string_step() : !code_step()) return false;
    }
    if (!frames_.empty() || def_name_next_) return false;
    for (std::string_view w : called_) {
      if (std::find(defined_.begin(), defined_.end(), w) == defined_.end()) return false;
    }
    return true;
  }

 private:
  char top() const { return frames_.empty() ? '\0' : frames_.back(); }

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
        frames_.push_back('S');
        prev_ = '(';
      }
      at_ += 2;
      return true;
    }
    if (c == '"') {
      frames_.pop_back();
      prev_ = 'o';
    }
    ++at_;
    return true;
  }

  bool close(char open) {
    if (top() != open) return false;
    frames_.pop_back();
    prev_ = 'o';
    ++at_;
    return true;
  }

  bool code_step() {
    const size_t next = skip_space(at_);
    if (next != at_) {
      at_ = next;
      return true;
    }
    const char c = e_[at_];
    const bool more = at_ + 1 < e_.size();
    switch (c) {
      case '"':
        frames_.push_back('"');
        ++at_;
        return true;
      case '(':
      case '[':
      case '{':
        frames_.push_back(c);
        prev_ = c == '{' ? '{' : '(';
        ++at_;
        return true;
      case ')':
        // Closes a group, a parameter list, or the code inside a string.
        if (top() == 'P' || top() == 'S') return close(top());
        return close('(');
      case ']':
        return close('[');
      case '}':
        return close('{');
      case '.':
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
        return true;
      case '$':
        prev_ = 'o';
        if (more && starts_word(e_[at_ + 1])) {
          const size_t end = word_end(at_ + 1);
          // jq's own variables of that shape ($__loc__) tell where the filter stands.
          if (e_.substr(at_ + 1, 2) == "__") return false;
          at_ = end;
        } else {
          // "$ name" is a variable as well: the word after it is then judged as a call.
          ++at_;
        }
        return true;
      case '@': {
        const size_t start = at_ + 1;
        size_t end = start;
        while (end < e_.size() && in_word(e_[end])) ++end;
        if (!among(kFormats, e_.substr(start, end - start))) return false;
        prev_ = 'o';
        at_ = end;
        return true;
      }
      default:
        break;
    }
    if (is_digit(c)) {
      at_ = number_end(at_);
      prev_ = 'o';
      return true;
    }
    if (starts_word(c)) return word();
    static constexpr std::string_view kOperators = "|,:;=+-*/%<>!?";
    if (kOperators.find(c) == std::string_view::npos) return false;
    prev_ = c == ',' ? ',' : 'o';
    ++at_;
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
    if (def_name_next_ || top() == 'P') {
      // A function the expression defines, or one of its parameters.
      defined_.push_back(w);
      if (def_name_next_) {
        def_name_next_ = false;
        const size_t k = skip_space(end);
        if (k < e_.size() && e_[k] == '(') {
          frames_.push_back('P');
          prev_ = '(';
          at_ = k + 1;
        }
      }
      return true;
    }
    if (w == "def") {
      def_name_next_ = true;
    } else if (w == "if") {
      // Inside if ... end a "," at the level of an object's keys does not start a key.
      frames_.push_back('I');
    } else if (w == "end") {
      if (top() != 'I') return false;
      frames_.pop_back();
    } else if (!among(kOneInputWords, w)) {
      called_.push_back(w);
    }
    return true;
  }

  std::string_view e_;
  size_t at_ = 0;
  // '(' '[' '{' groups, 'P' a parameter list, 'I' if ... end, '"' a string, 'S' code in a
  // string.
  std::vector<char> frames_;
  char prev_ = 'o';  // the last token: '{', ',', '(' (any other opening), 'w' a word, 'o' other
  bool def_name_next_ = false;
  std::vector<std::string_view> called_;   // words that only a definition here can make safe
  std::vector<std::string_view> defined_;  // functions and parameters the expression defines
};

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
  std::string out;  // what jq printed, when Printed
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
  if (!jq.start(spec)) return {JqRunEnd::NotStarted, {}};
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
  if (over) return {JqRunEnd::Over, {}};
  if (!one_record && ran && ran->status.exited &&
      (ran->status.code == 2 || ran->status.code == 3)) {
    return {JqRunEnd::ExpressionRefused, {}};
  }
  if (!ran || !ran->status.success() || (said && !one_record) || !is_utf8(run.out)) {
    return {JqRunEnd::Failed, {}};
  }
  run.end = JqRunEnd::Printed;
  return run;
}

// One jq over each of `parts`, up to kJqAtOnce at a time, each outcome handed to
// `print(index, run)` on this thread in the order of the parts.
template <typename Print>
void run_in_order(const std::vector<std::string_view>& parts, const std::string& expr, size_t held,
                  bool one_record, unsigned at_once, Print print) {
  struct Slot {
    JqRun run;
    std::thread jq;
    ~Slot() {
      if (jq.joinable()) jq.join();
    }
  };
  std::deque<std::unique_ptr<Slot>> window;
  size_t next = 0;
  for (size_t done = 0; done < parts.size(); ++done) {
    while (next < parts.size() && window.size() < at_once) {
      auto slot = std::make_unique<Slot>();
      Slot* s = slot.get();
      const std::string_view part = parts[next++];
      auto work = [s, part, &expr, held, one_record] {
        try {
          s->run = run_jq_over(part, expr, held, one_record);
        } catch (...) {
          s->run = JqRun{};
        }
      };
      try {
        s->jq = std::thread(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: here, then
      }
      window.push_back(std::move(slot));
    }
    std::unique_ptr<Slot> slot = std::move(window.front());
    window.pop_front();
    if (slot->jq.joinable()) slot->jq.join();
    print(done, slot->run);
  }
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

bool jq_filters_each_input_alone(std::string_view expr) { return JqScan(expr).per_input(); }

void emit_json_each(std::string_view lines, const std::string& expr) {
  const JqExpr jq(expr);
  for_each_record(lines, [&](std::string_view record) { emit_json(record, jq); });
}

void emit_json_lines(std::string_view lines, const std::string& expr) {
  JqListPrinter printer(expr);
  for_each_record(lines, [&](std::string_view record) { printer.add(record); });
  printer.finish();
}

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
        show_raw(kJqNotFound, record);
        return;
      case JqRunEnd::Over:
        emit_json(record, expr_);
        return;
      case JqRunEnd::ExpressionRefused:
      case JqRunEnd::Failed:
        show_raw(kJqFailed, record);
        return;
    }
  });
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
