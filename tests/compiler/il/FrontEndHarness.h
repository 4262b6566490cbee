// Test harness of the IL front end: assembles IL text, reads and translates
// it into a program over a counting host, and answers the IR it built.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/il/il.h"
#include "tools/ilasm/IlAssembler.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

// The test target with the IL register-type maps of the Varrow target.
class FrontEndTestTarget : public TestTarget {
public:
    int32_t ilRegisterType(uint32_t code) const override {
        static constexpr int32_t MAP[65][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {vertexKind, pixelKind},
#include "compiler/backend/IlRegisterKinds.def"
#undef IL_REGISTER_KIND
        };
        if (code >= 64) return -1;
        return MAP[code][programType == 1 ? 1 : 0];
    }
    int32_t registerFileSize(int file) const override { return file == 0 ? registerFile0 : 0; }
    int32_t minPixelInputCount() const override { return minPixelInputs; }
    int32_t minVertexInputCount() const override { return minVertexInputs; }
    uint32_t programType = 0;
    int32_t registerFile0 = 64;
    int32_t minPixelInputs = 0;
    int32_t minVertexInputs = 1;
};

// Records the marks a translation makes.
class RecordingFrontEndTarget : public il::IlFrontEndTarget {
public:
    bool isResourceMasked(uint32_t r) const override {
        return r < 32 && ((maskedResources >> r) & 1);
    }
    void markResourceUsed(uint32_t r) override { usedResources |= 1ull << (r & 63); }
    void markSamplerUsed(uint32_t n) override { usedSamplers |= 1u << (n & 31); }
    uint32_t pairedOffset(PairedNumber kind, bool primary) const override {
        return pairedOffsets[static_cast<int>(kind)][primary ? 1 : 0];
    }
    bool usesSingleInputCache(uint32_t, uint32_t) const override { return singleInputCache; }
    void noteRelativeInputFetch(uint32_t n) override { relativeInputFetches.push_back(n); }
    void afterTranslation() override { ++afterTranslationCalls; }
    uint32_t maskedResources = 0;
    uint64_t usedResources = 0;
    uint32_t usedSamplers = 0;
    // By PairedNumber: the offsets for the secondary and for the primary.
    uint32_t pairedOffsets[3][2] = {};
    bool singleInputCache = false;
    std::vector<uint32_t> relativeInputFetches;
    int afterTranslationCalls = 0;
};

class FrontEndHarness {
public:
    FrontEndHarness() {
        OpcodeTable::init();
        ctx.opcodes = &OpcodeTable::forIr();
        ctx.host = this;
        ctx.allocate = [](void* h, int pool, size_t bytes) {
            return static_cast<FrontEndHarness*>(h)->host.allocate(pool, bytes);
        };
        ctx.abortCompile = [](void*, int code, const char* reason) { throw IrAbort{code, reason}; };
        ctx.optionEnabled = [](void* h, int option) {
            const std::vector<int>& on = static_cast<FrontEndHarness*>(h)->enabledOptions;
            return std::find(on.begin(), on.end(), option) != on.end();
        };
        ctx.target = &target;
        ctx.inputSpillingEnabled = [](void* h) {
            return static_cast<FrontEndHarness*>(h)->contextInputSpilling;
        };
    }

    // Assembles, reads and translates; answers the compile error (0 = none)
    // and leaves the failing check's reason in abortReason.
    int translate(const std::string& text) { return translateTokens(iltest::assembleIl(text)); }
    // The whole program build instead of the translation alone.
    int build(const std::string& text) {
        wholeBuild = true;
        return translateTokens(iltest::assembleIl(text));
    }
    int translateTokens(const std::vector<uint32_t>& tokens) {
        abortReason.clear();
        tokens_.reset(new uint32_t[tokens.size() + 1]);
        std::copy(tokens.begin(), tokens.end(), tokens_.get());
        const uint32_t programType = tokens.size() > 1 ? il::ilProgramType(tokens[1]) : 0;
        target.programType = programType;
        translatorOptions.programType = programType;
        translatorOptions.target = frontEndOverride != nullptr ? frontEndOverride : &frontEndTarget;
        ctx.pairedInputDescriptions = paired;
        try {
            program = IrProgram::create(ctx, programType == 1 ? 1 : 0, true);
            program->flags |= programFlags;
            if (prepareProgram) prepareProgram(*program);
            reader = il::IlReader::create(ctx, tokens_.get(), static_cast<uint32_t>(tokens.size()),
                                          readerOptions);
            if (wholeBuild)
                il::buildProgramFromIl(*program, *reader, translatorOptions);
            else
                il::translateIl(*program, *reader, translatorOptions);
        } catch (const IrAbort& abort) {
            abortReason = abort.reason != nullptr ? abort.reason : "";
            return abort.code;
        }
        return 0;
    }

    // Opcodes of the instructions between the markers of every block after
    // ENTRY and before EXIT, in layout order.
    std::vector<uint32_t> opcodes() const {
        std::vector<uint32_t> out;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
            if (b->isEntry() || b->isExit()) continue;
            for (const IrInstruction* in : instructionsOf(b)) out.push_back(in->opcode());
        }
        return out;
    }
    static std::vector<IrInstruction*> instructionsOf(const Block* b) {
        std::vector<IrInstruction*> out;
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            out.push_back(in);
        return out;
    }
    // Every instruction outside ENTRY and EXIT.
    std::vector<IrInstruction*> instructions() const {
        std::vector<IrInstruction*> out;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
            if (b->isEntry() || b->isExit()) continue;
            for (IrInstruction* in : instructionsOf(b)) out.push_back(in);
        }
        return out;
    }
    std::vector<Block*> blocks() const {
        std::vector<Block*> out;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            out.push_back(b);
        return out;
    }
    std::string dump() const {
        std::string text;
        dumpProgram(
            *program,
            IrTextSink{[](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text});
        return text;
    }
    int verify(std::string* messages = nullptr) const {
        std::string text;
        const int problems = verifyProgram(
            *program,
            IrTextSink{[](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text});
        if (messages != nullptr) *messages = text;
        return problems;
    }

    CountingPools host;
    FrontEndTestTarget target;
    RecordingFrontEndTarget frontEndTarget;
    il::IlFrontEndTarget* frontEndOverride = nullptr;  // replaces frontEndTarget when set
    IrContext ctx;
    il::IlReaderOptions readerOptions;
    il::IlTranslatorOptions translatorOptions;
    IrProgram* program = nullptr;
    il::IlReader* reader = nullptr;
    // The reason the last abort named ("" when it named none or none came).
    std::string abortReason;
    bool wholeBuild = false;
    // Runs on the fresh program before the translation or the build.
    std::function<void(IrProgram&)> prepareProgram;
    std::vector<int> enabledOptions;
    uint32_t programFlags = 0;
    // A paired compile: the program's role follows from programFlags.
    bool paired = false;
    // The IR context's input-spilling switch.
    bool contextInputSpilling = false;

private:
    std::unique_ptr<uint32_t[]> tokens_;
};
