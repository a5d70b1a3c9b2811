// Merge records, the one outcome both merge gates keep of a run: the names of new records, their
// writing, the landed scan that finds a patch already recorded as landed, and the printing
// of a record as a gate's answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.h"
#include "core/error.h"
#include "core/records.h"
#include "core/store_io.h"

namespace kelvo {

namespace fs = std::filesystem;

// The first merge record under <root>/merges (in listing order) that passed, applied and
// holds the line "patch: <identity>" in its body. Links, dot files and names not ending in
// ".md" are passed over; the first record that does not parse (or is no regular file, or is
// over the cap) ends the scan with nothing. No merges/ is nothing landed; a merges/ that is
// there but cannot be listed, or a record that cannot be read (no descriptors left, a failing
// device), is the store's Io error, "merges: io error" or "<name>: io error": either may hide
// the landing.
CoreResult<std::optional<MergeRecord>> find_landed_merge(const fs::path& root,
                                                         std::string_view identity);

// The turn of one change's landing, the change named by its patch identity: both gates hold
// it from the landed scan to the record of their outcome and the pull requests they mark, so
// that of gates of one change at once one lands it and every other finds it landed, as a gate
// run afterwards would; gates of other changes do not wait for it. Taken before any pull
// request's lock, since a gate marks pull requests while it holds the turn. The store's Io
// error, labelled "merges", when it cannot be had.
CoreResult<StoreTurn> take_landing_turn(const fs::path& root, std::string_view identity);

// The created timestamp with every ":" made "-".
std::string merge_record_stamp(std::string_view created);

// merges/<stamp>.md for n == 0, else merges/<stamp>-<n>.md.
fs::path merge_record_name(std::string_view stamp, uint64_t n);

// Writes a new merge record named after its created time at the first free one of
// merge_record_name(stamp, 0), (stamp, 1), ..., without ever replacing a record that exists,
// also one that another process creates at the same moment. Returns the store-relative path
// it wrote. Created times are nanoseconds apart, so a run of taken names is no accident: the
// first kFreshNameTries names are tried (try_fresh_names), and when all of them are taken
// nothing is written and the answer is the store's Io error, labelled "merges".
CoreResult<fs::path> write_new_merge_record(const fs::path& root, const MergeRecord& record,
                                            std::string_view body);

// "merges: <the store's message>": a record that could not be written, named by the directory
// that holds the records.
std::string merge_record_failure(CoreError error);

// What a gate's failure after its pass record was written adds, so that nobody takes the
// change for one still to land: "merge <name> was recorded", the record's file name (a path
// from write_new_merge_record) without ".md".
std::string merge_recorded(const fs::path& record);

// How a gate prints its answer: JSON (through jq when an expression is given), or text.
struct GateOutput {
  bool json = false;
  JqExpr jq;
};

// A gate's answer: the record's JSON, or `text`.
void print_merge_outcome(const MergeRecord& record, const GateOutput& out, std::string_view text);

}  // namespace kelvo
