// Declared edge: orm links posts_pg, so pg's headers are reachable from orm.
#include "pg/value.h"
