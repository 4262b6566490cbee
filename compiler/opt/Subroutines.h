// Subroutines: reachability, call depth, layout behind EXIT and inlining.
//
// The IL front end gives each subroutine a SUBR_ENTRY and a SUBR_EXIT
// block, lays the bodies out behind the main program's EXIT and lists every
// CALL_BLOCK in the caller list of the entry it calls. inlineSubroutines
// runs once in the program build, after early exits are structured and
// before loops are touched: it finds which subroutines calls from the main
// program reach and at which call depth, removes the unreached ones, places
// the reached ones behind EXIT in the order their last call is resolved
// (callee after caller) and inlines every subroutine left with one call.
// Subroutines with several calls stay real calls.
//
// Requires: the program in register form with the front end's subroutine
// layout (IrProgram::subroutineEntries, the entries' caller lists and exit
// partners). Changes: blocks and edges; the SUBR_ENTRY blocks' first word
// holds their record index; removed and inlined subroutines leave the
// program's entry list. A call reached more than 32 calls deep, and a
// recursive or cyclic call graph, fail the compile with
// COMPILE_ERROR_NESTING_TOO_DEEP; so does a subroutine without its exit.
#pragma once

#include <cstdint>

namespace zel {

class CallBlock;
class IrProgram;
class IrPtrVector;
class SubrEntryBlock;

// The deepest call nesting the hardware runs.
constexpr int32_t MAX_SUBROUTINE_CALL_DEPTH = 32;

// One subroutine's accounting while the pass runs (pass pool).
struct SubroutineRecord {
    SubrEntryBlock* entry;
    uint8_t reached;      // some call from the main program reaches it
    uint8_t processed;    // it left the work queue (kept or removed)
    int32_t callersLeft;  // calls not yet accounted for
    int32_t minDepth;     // smallest call depth that reaches it (33 until reached)
    int32_t maxDepth;     // largest call depth that reaches it (0 until reached)
};

// The records by the index each entry stores, and the work queue of records
// whose calls are all accounted for (taken from the front).
struct SubroutineWork {
    SubroutineRecord* records;
    uint32_t count;
    IrPtrVector* queue;
    uint32_t queueHead;
};

// Accounts for one call: the callee's calls left drop by one (at 0 it joins
// the queue). With keep, the callee is reached and its depths take the
// call's; the call stays (false). Without keep (a call inside an unreached
// subroutine) the call leaves the callee's callers and is deleted (true).
// With keep and a depth beyond 32 the compile fails.
bool processCall(IrProgram& program, CallBlock* call, bool keep, int32_t minDepth, int32_t maxDepth,
                 SubroutineWork& work);

// The pass; nothing happens when the program has no subroutine.
void inlineSubroutines(IrProgram& program);

}  // namespace zel
