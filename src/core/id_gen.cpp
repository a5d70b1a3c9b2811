// Version-4 ids through libuuid.
#include "core/id_gen.h"

#include <uuid/uuid.h>

namespace kelvo {

std::string new_id() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text);
}

}  // namespace kelvo
