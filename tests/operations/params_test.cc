#include "operations/params.h"
