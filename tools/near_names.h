// Names that are close to a setting's, as typing slips make them.
#pragma once

#include <string>
#include <string_view>

// The setting a name that is none most likely stands for: one it differs
// from only in case or by at most two edits (one when either name is
// shorter than five characters, where two edits make another word), a swap
// of two neighbours counting as one edit. The closest wins, the first in
// setting order on a tie; -1 when none is close.
int setting_near(std::string_view name);

// A name as written, in quotes only when a blank or an invisible byte in it
// would otherwise not show.
std::string shown_name(std::string_view name);
