// What a patch's text says before git reads it: whether there is anything in it at all.
#pragma once

#include <string_view>

namespace kelvo {

// Whether the patch holds nothing but tabs, line feeds, form feeds, carriage returns and
// spaces (an empty patch too): a patch that changes nothing, refused as empty by pr create and
// by the merge gate's import. A vertical tab or any other byte is content.
bool blank_patch(std::string_view patch);

}  // namespace kelvo
