// Everything commands print on standard output goes through these functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Writes the text and flushes; a broken pipe ends the process with exit code 0.
void write_stdout(std::string_view text);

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
void emit_json(std::string_view json, const std::optional<std::string>& jq_expr);

}  // namespace kelvo
