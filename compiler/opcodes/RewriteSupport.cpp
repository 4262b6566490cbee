// Placeholder: the rewrite support is being written.
#include "compiler/opcodes/RewriteSupport.h"
