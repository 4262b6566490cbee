// Creation and release of the session's target descriptions.
#include "compiler/core/session_target.h"

#include <new>

#include "compiler/core/compiler.h"
#include "compiler/core/session.h"

// Creates the session's target descriptions in session memory and takes them down again. Objects
// are built with placement new on allocOrAbort blocks, so freeTarget runs the destructor by hand
// before hostFree. createTargetHolder cleans up and rethrows when a target cannot be allocated,
// while createInitialTarget answers null.
SessionTarget* createInitialTarget(CompilerSession& session) {
    // Before the error trap exists: a failed allocation is answered with null.
    try {
        return new (session.allocOrAbort(sizeof(SessionTarget))) SessionTarget();
    } catch (const CompileAbort&) {
        return nullptr;
    }
}

void freeTarget(CompilerSession& session, SessionTarget* target) {
    target->~SessionTarget();
    session.hostFree(target);
}

SessionTargetHolder* createTargetHolder(CompilerSession& session) {
    auto* holder = new (session.allocOrAbort(sizeof(SessionTargetHolder))) SessionTargetHolder{};
    try {
        holder->current = new (session.allocOrAbort(sizeof(SessionTarget))) SessionTarget();
        holder->secondary = new (session.allocOrAbort(sizeof(SessionTarget))) SessionTarget();
    } catch (const CompileAbort&) {
        // If the second allocation fails, current is set and secondary is still null, so just the
        // first target is freed; the holder needs its own hostFree.
        releaseTargets(session, holder);
        session.hostFree(holder);
        throw;
    }
    return holder;
}

void releaseTargets(CompilerSession& session, SessionTargetHolder* holder) {
    SessionTarget* current = holder->current;
    SessionTarget* secondary = holder->secondary;
    if (current) freeTarget(session, current);
    // Both pointers may name one target, which must be freed once.
    if (secondary && secondary != current) freeTarget(session, secondary);
    // Cleared pointers make a repeated call do nothing.
    holder->current = nullptr;
    holder->secondary = nullptr;
}
