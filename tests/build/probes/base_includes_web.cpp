// Back-reference: base depends on nothing of ours.
#include "web/router.h"
