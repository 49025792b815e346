#include "operations/operations.h"
