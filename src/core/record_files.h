// Typed readers of the pull-request, CI-run, release and issue files, and the front-matter
// writers of issues, pull requests, merge records and releases.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/entity.h"
#include "core/error.h"
#include "core/records.h"
#include "core/yaml_value.h"

namespace kelvo {

namespace fs = std::filesystem;

// Readers: the entity pipeline bound to one record type, its known keys and its validator. Errors
// are labelled with the file name alone (pr.md, summary.md, <version>.md).
CoreResult<LoadedEntity<Pr>> read_pr_file(const fs::path& root, const fs::path& rel);
CoreResult<LoadedEntity<Pr>> parse_pr_text(std::string_view text, std::string_view label);
CoreResult<LoadedEntity<CiRun>> read_ci_run_file(const fs::path& root, const fs::path& rel);
CoreResult<LoadedEntity<CiRun>> parse_ci_run_text(std::string_view text, std::string_view label);
CoreResult<LoadedEntity<ReleaseRec>> read_release_file(const fs::path& root, const fs::path& rel);
CoreResult<LoadedEntity<ReleaseRec>> parse_release_text(std::string_view text,
                                                        std::string_view label);
CoreResult<LoadedEntity<Issue>> parse_issue_text(std::string_view text, std::string_view label);

// Front matter YAML text of each written record (keys in declared order, never `schema`).
Result<std::string, YamlError> pr_front_matter(const Pr& pr);
Result<std::string, YamlError> release_front_matter(const ReleaseRec& release);

// Writers: "---", the front matter, "---", the body unchanged, replaced atomically under the
// data root. A failure of the emitter is Other, labelled with the file name; nothing is written.
CoreResult<void> write_issue_file(const fs::path& root, const fs::path& rel, const Issue& issue,
                                  std::string_view body);
// A new issue: issues/<id>/ appears with its issue.md in it, whole, or not at all.
CoreResult<void> write_new_issue_dir(const fs::path& root, const Issue& issue,
                                     std::string_view body);
CoreResult<void> write_pr_file(const fs::path& root, const fs::path& rel, const Pr& pr,
                               std::string_view body);
// The merge record written only when its name is free: false when it is taken.
CoreResult<bool> create_merge_record_file(const fs::path& root, const fs::path& rel,
                                          const MergeRecord& record, std::string_view body);
CoreResult<void> write_release_file(const fs::path& root, const fs::path& rel,
                                    const ReleaseRec& release, std::string_view body);

}  // namespace kelvo
