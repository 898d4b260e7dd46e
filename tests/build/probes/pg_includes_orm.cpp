// Back-reference: pg sits below orm and must not see its headers.
#include "orm/db.h"
