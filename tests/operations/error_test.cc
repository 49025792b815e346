#include "operations/error.h"
