// Error and Result are header-only; this unit keeps the header compiling on its own.
#include "corvanta/error.h"
