// Record files: each reader is the entity pipeline for one record type; each writer emits the
// front matter through libyaml and replaces the file atomically.
#include "core/record_files.h"

#include "core/front_matter_writer.h"
#include "core/store_io.h"

namespace kelvo {

namespace {

Result<std::string, YamlError> finish(FrontMatterEmitter& e) {
  auto yaml = e.finish();
  if (!yaml) return make_err(YamlError{std::move(yaml).error()});
  return std::move(yaml).value();
}

// How a writer shows an optional text that is absent.
enum class Absent { Null, LeftOut };

void emit(FrontMatterEmitter& e, std::string_view key, const std::string& v, Absent) {
  e.text(key, v);
}
void emit(FrontMatterEmitter& e, std::string_view key, const std::optional<std::string>& v,
          Absent absent) {
  if (absent == Absent::Null) {
    e.optional_text(key, v);
  } else if (v) {
    e.text(key, *v);
  }
}
void emit(FrontMatterEmitter& e, std::string_view key, const std::vector<std::string>& v, Absent) {
  e.list(key, v);
}
void emit(FrontMatterEmitter& e, std::string_view key, bool v, Absent) { e.boolean(key, v); }

// Every field in declared order; `schema` is never written.
template <typename T>
Result<std::string, YamlError> front_matter(const T& r, Absent absent) {
  FrontMatterEmitter e;
  std::apply([&](const auto&... f) { (emit(e, f.name, r.*f.member, absent), ...); },
             RecordTraits<T>::kFields);
  return finish(e);
}

Result<std::string, YamlError> issue_front_matter(const Issue& r) {
  return front_matter(r, Absent::Null);
}

Result<std::string, YamlError> merge_record_front_matter(const MergeRecord& r) {
  return front_matter(r, Absent::Null);
}

CoreResult<void> write_record_file(const fs::path& root, const fs::path& rel,
                                   Result<std::string, YamlError> yaml, std::string_view body) {
  if (!yaml) return make_err(yaml_error_to_core(path_label(rel), yaml.error().message));
  return write_entity_atomic(root, rel, entity_file_text(*yaml, body));
}

}  // namespace

CoreResult<LoadedEntity<Pr>> read_pr_file(const fs::path& root, const fs::path& rel) {
  return read_entity_file<Pr>(root, rel);
}

CoreResult<LoadedEntity<Pr>> parse_pr_text(std::string_view text, std::string_view label) {
  return parse_entity_text<Pr>(text, label);
}

CoreResult<LoadedEntity<CiRun>> read_ci_run_file(const fs::path& root, const fs::path& rel) {
  return read_entity_file<CiRun>(root, rel);
}

CoreResult<LoadedEntity<CiRun>> parse_ci_run_text(std::string_view text, std::string_view label) {
  return parse_entity_text<CiRun>(text, label);
}

CoreResult<LoadedEntity<ReleaseRec>> read_release_file(const fs::path& root, const fs::path& rel) {
  return read_entity_file<ReleaseRec>(root, rel);
}

CoreResult<LoadedEntity<ReleaseRec>> parse_release_text(std::string_view text,
                                                        std::string_view label) {
  return parse_entity_text<ReleaseRec>(text, label);
}

CoreResult<LoadedEntity<Issue>> parse_issue_text(std::string_view text, std::string_view label) {
  return parse_entity_text<Issue>(text, label);
}

Result<std::string, YamlError> pr_front_matter(const Pr& r) {
  return front_matter(r, Absent::Null);
}

Result<std::string, YamlError> release_front_matter(const ReleaseRec& r) {
  return front_matter(r, Absent::LeftOut);
}

CoreResult<void> write_issue_file(const fs::path& root, const fs::path& rel, const Issue& issue,
                                  std::string_view body) {
  return write_record_file(root, rel, issue_front_matter(issue), body);
}

CoreResult<void> write_new_issue_dir(const fs::path& root, const Issue& issue,
                                     std::string_view body) {
  auto yaml = issue_front_matter(issue);
  if (!yaml) return make_err(yaml_error_to_core("issue.md", yaml.error().message));
  return write_new_entity_dir(root, fs::path("issues") / issue.id, "issue.md",
                              entity_file_text(*yaml, body));
}

CoreResult<void> write_pr_file(const fs::path& root, const fs::path& rel, const Pr& pr,
                               std::string_view body) {
  return write_record_file(root, rel, pr_front_matter(pr), body);
}

CoreResult<bool> create_merge_record_file(const fs::path& root, const fs::path& rel,
                                          const MergeRecord& record, std::string_view body) {
  auto yaml = merge_record_front_matter(record);
  if (!yaml) return make_err(yaml_error_to_core(path_label(rel), yaml.error().message));
  return create_entity_exclusive(root, rel, entity_file_text(*yaml, body));
}

CoreResult<void> write_release_file(const fs::path& root, const fs::path& rel,
                                    const ReleaseRec& release, std::string_view body) {
  return write_record_file(root, rel, release_front_matter(release), body);
}

}  // namespace kelvo
