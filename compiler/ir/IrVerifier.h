// IR verifier: checks the invariants every pass must leave intact.
//
// Checks, for every block of the program's list: the block names the
// program; its edges are symmetric (each successor lists it as often as a
// predecessor, and the other way round) and lead to blocks of the list; the
// begin marker is first and the end marker last, with phis right behind
// the begin marker; every instruction is live and names the block as its
// owner; operand counts are in range, source swizzle bytes and write-mask
// bytes are valid; every source's definition is a live instruction placed
// in the program; with use lists kept, each definition lists each reader
// once per reading source; in SSA form no register has two definitions and
// every read's value dominates it (within each routine: an earlier
// instruction of the block or a dominating block; a phi source dominates
// its predecessor, a subroutine entry phi's source its call, a call's copy
// of a subroutine value the subroutine's exit); and each block kind is in
// its shape (ENTRY first without predecessors, an
// IF_HEADER ending in its condition with then and else as its successors,
// a LOOP_HEADER ending in its loop instruction with footers that point
// back, BREAK and CONTINUE leading to their loop's footers, partners that
// point at each other).
//
// The verifier reports through a text sink and answers the number of
// problems found; it takes nothing from the program's pools (the dominance
// check keeps its scratch in standard containers, linear in the blocks and
// instructions). With the context's debug switch on,
// irDebugAfterStep verifies and dumps after every pipeline step.
//
// Requires: a program with its block list (any form: register or linked,
// with or without use lists). Changes: nothing; it only reads the program
// and writes text.
#pragma once

#include <cstdint>

#include "compiler/ir/IrDump.h"

namespace zel {

struct IrContext;
class IrProgram;

// Number of problems found (0 = the program is well formed). Messages go
// to sink when it has a write callback.
int verifyProgram(const IrProgram& program, IrTextSink sink);

// Called by the pass pipeline after each step: when ctx.debugVerify is on,
// verifies the program and dumps it with the step's name. Answers the
// number of problems (0 when the switch is off).
int irDebugAfterStep(const IrContext& ctx, const IrProgram& program, const char* stepName,
                     IrTextSink sink);

}  // namespace zel
