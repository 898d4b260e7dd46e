// Undeclared edge: models does not name posts_pg.
#include "pg/value.h"
