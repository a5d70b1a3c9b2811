// Texts compiled into the program byte for byte from spec/ at build time.
#pragma once

#include <string_view>

namespace kelvo {

// The frozen format document (spec/schema.md): printed by `spec`, written by `init` and
// `spec --write`.
std::string_view schema_text();

// The contract for automated callers (spec/contract.txt): printed by `--skill` and `skill`.
std::string_view contract_text();

}  // namespace kelvo
