#include "compiler/simplify/ResultReplacement.h"
