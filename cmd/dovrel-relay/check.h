// The check of a console against a recording: the recorded lines go to it,
// each once the reply before it has come, and it must write and end as the
// recorded console did.
#pragma once

#include "console.h"

// The exit status: 0 when the console wrote and ended as recorded; 65, after
// a message on where it parted from the recording; 2 when the recording
// cannot be read.
int check(const char *path, const command &what, const inherited &parent);
