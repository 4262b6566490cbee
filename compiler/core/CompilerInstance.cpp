// CompilerInstance: creation of the session and target, the compile entry
// with its input checks, and the accessors of the caller's constants.
#include "compiler/core/CompilerInstance.h"

#include <new>

#include "compiler/backend/TargetHolder.h"
#include "compiler/core/Session.h"
#include "contracts/compiler/ShaderInfo.h"

namespace zel {

namespace {
// Creates the session and its target from the host's descriptor, checks compile inputs and runs
// compiles through the session. When creation fails, init leaves the session null, without a
// target or with an error code, and isAlive turns that state into a yes or no for compilerCreate.
// compile stores the caller's input in the slots, and the constant accessors read it back from
// there. An instruction limit of 0 or above the maximum becomes the maximum.
std::uint32_t normalisedInstructionLimit(std::uint32_t limit) {
    return (limit == 0 || limit > COMPILER_MAX_INSTRUCTION_LIMIT) ? COMPILER_MAX_INSTRUCTION_LIMIT
                                                                  : limit;
}
}  // namespace

void CompilerInstance::init(const CompilerHostDesc& desc) {
    free = desc.free;
    userData = desc.userData;
    callerWord0 = desc.callerWord0;
    callerWord1 = desc.callerWord1;
    allocInto = desc.allocInto;
    session = nullptr;
    targetId = COMPILER_TARGET_NONE;

    // A failed allocation leaves session null, which isAlive answers with false. The block comes
    // from the host, so releaseSession returns it through the host's free.
    void* block = desc.allocate(desc.userData, sizeof(CompilerSession));
    if (!block) return;
    session = new (block) CompilerSession();
    session->init(desc.userData, desc.allocate, desc.free, desc.debugPrint, desc.fileOpen,
                  desc.fileClose, desc.fileRead, desc.fileWrite, desc.query);
    // A session whose own setup failed stays in place: compilerCreate sees the error through
    // isAlive and releases it.
    if (session->errorCode() != COMPILE_OK) return;

    try {
        targetId = desc.targetId;
        if (targetId == COMPILER_TARGET_VARROW) {
            session->selectTarget(0);
            // The Varrow holder's secondary and current targets are one
            // object, so the current target's limit is the one that stays.
            TargetHolder* holder = session->targetHolder();
            // The order of the two writes matters: with a secondary limit of 100 and a current
            // limit of 0, the 100 is overwritten and the maximum stays.
            holder->secondary()->instructionLimit = static_cast<std::int32_t>(
                normalisedInstructionLimit(desc.secondaryInstructionLimit));
            holder->current()->instructionLimit =
                static_cast<std::int32_t>(normalisedInstructionLimit(desc.instructionLimit));
        } else {
            session->selectTarget(1);
            session->abort(COMPILE_ERROR_UNSUPPORTED_TARGET, "instance target is not Varrow");
        }
    } catch (const CompileAbort&) {
        // The session's error code tells compilerCreate what happened.
    }
}

bool CompilerInstance::isAlive() const {
    // An instance without a target could never compile: creation fails.
    return session && session->errorCode() == COMPILE_OK && session->target();
}

void CompilerInstance::releaseSession(bool freeTarget) {
    if (!session) return;
    // The session must still exist to release its resources, so its own block goes last. Clearing
    // the pointer afterwards makes a second call return at once.
    session->releaseResources(freeTarget);
    free(userData, session);
    session = nullptr;
}

bool isCompileInputValid(const CompileInput& input) {
    if (!input.tokens) return false;
    // Every read of the stream is bounded by the capacity the caller states
    // (the stream carries no length): a capacity that cannot hold the IL
    // header, or none at all, leaves nothing safe to read.
    if (input.tokenCapacity < IL_HEADER_TOKENS) return false;
    for (std::uint32_t side = 0; side < 2; ++side) {
        if (input.intConstantCount[side] > MAX_CALLER_INT_CONSTANTS) return false;
        if (input.boolConstantCount[side] > MAX_CALLER_BOOL_CONSTANTS) return false;
        if (input.floatConstantCount[side] > MAX_CALLER_FLOAT_CONSTANTS) return false;
        // A zero count may come with a null array. A nonzero count may not, because the accessors
        // index the array without testing the pointer.
        if (input.intConstantCount[side] && !input.intConstants[side]) return false;
        if (input.boolConstantCount[side] && !input.boolConstants[side]) return false;
        if (input.floatConstantCount[side] && !input.floatConstants[side]) return false;
    }
    // Link input is optional, so its record count is tested only when it is present.
    if (input.linkInput && input.linkInput->linkRecordCount > MAX_LINK_INPUT_RECORDS) return false;
    return true;
}

std::int32_t CompilerInstance::compile(const CompileInput* input, ShaderInfo* output) {
    // Rejected input returns before the slots change, so they still hold the pointers of the
    // previous compile.
    if (!input || !output || !isCompileInputValid(*input)) return COMPILE_RESULT_INVALID_INPUT;
    for (ShaderInfo*& slot : outputs) slot = output;
    // The slots keep the caller's pointer, not a copy, and are not cleared on return, so the
    // accessors may be used only while that input is alive.
    for (const CompileInput*& slot : inputs) slot = input;
    if (!session) return COMPILE_RESULT_OUT_OF_MEMORY;
    if (!session->target()) return COMPILE_RESULT_UNSUPPORTED_TARGET;
    std::int32_t code =
        session->compile(output, input->tokens, input->tokenCapacity, input->callerFlags, this);
    return mapCompileError(code);
}

// A side other than 0 or 1, or a missing input, counts as 0. The single-constant getters rely on
// this: their one index test also rejects a bad side or a missing input before input() is
// dereferenced.
std::uint32_t CompilerInstance::callerFloatConstantCount(std::uint32_t side) const {
    return side < 2 && input() ? input()->floatConstantCount[side] : 0;
}

std::uint32_t CompilerInstance::callerIntConstantCount(std::uint32_t side) const {
    return side < 2 && input() ? input()->intConstantCount[side] : 0;
}

std::uint32_t CompilerInstance::callerBoolConstantCount(std::uint32_t side) const {
    return side < 2 && input() ? input()->boolConstantCount[side] : 0;
}

bool CompilerInstance::callerFloatConstant(std::uint32_t side, std::uint32_t i,
                                           std::uint32_t values[4], std::uint16_t* firstWord,
                                           std::uint16_t* registerNumber) const {
    // With a count of 3, indices 0 to 2 pass and 3 fails. On failure the output arguments are left
    // untouched.
    if (i >= callerFloatConstantCount(side)) return false;
    const CallerFloatConstant& constant = input()->floatConstants[side][i];
    for (std::uint32_t c = 0; c < 4; ++c) values[c] = constant.values[c];
    *firstWord = constant.firstWord;
    *registerNumber = constant.registerNumber;
    return true;
}

bool CompilerInstance::callerIntConstant(std::uint32_t side, std::uint32_t i,
                                         std::int32_t values[4]) const {
    if (i >= callerIntConstantCount(side)) return false;
    const CallerIntConstant& constant = input()->intConstants[side][i];
    for (std::uint32_t c = 0; c < 4; ++c) values[c] = constant.values[c];
    return true;
}

bool CompilerInstance::callerBoolConstant(std::uint32_t side, std::uint32_t i,
                                          std::uint32_t* value) const {
    // Passing this test means the count is nonzero, and isCompileInputValid has already tied a
    // nonzero count to a non-null array.
    if (i >= callerBoolConstantCount(side)) return false;
    *value = input()->boolConstants[side][i];
    return true;
}

}  // namespace zel
