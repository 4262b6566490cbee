// Microcode listings: hand-assembled programs list exactly as expected, and
// malformed programs stop the listing with a message, never reading past
// the words they are given (the buffers are heap blocks of exactly the
// program's length, so AddressSanitizer catches any stray read).
#include "contracts/varrow/Disassembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "contracts/varrow/Microcode.h"
#include "contracts/compiler/ShaderInfo.h"

using namespace zel;

namespace zel {
namespace {

struct Listing {
    int result;
    std::string text;
};

// Lists `words` from a heap block of exactly their size.
Listing list(const std::vector<uint32_t>& words, uint32_t flags = 0, bool keepGoing = false,
             uint32_t length = ~0u) {
    const uint32_t n = length == ~0u ? static_cast<uint32_t>(words.size()) : length;
    std::unique_ptr<uint32_t[]> exact(n ? new uint32_t[n] : nullptr);
    for (uint32_t i = 0; i < n; ++i) exact[i] = words[i];
    MicrocodeStringPrinter printer;
    const int result = printer.disassemble(exact.get(), n, flags, nullptr, keepGoing);
    return {result, printer.text};
}

// A one-clause program: EXEC_END over the given instructions, serialize
// bits as given, padded with the NOP.
std::vector<uint32_t> oneClause(const std::vector<WideInstruction>& clause, uint32_t serialize = 0,
                                uint32_t vcache = 0) {
    MicrocodeProgram program;
    CfInstruction exec =
        CfInstruction::exec(CF_EXEC_END, 0, static_cast<uint32_t>(clause.size()), serialize);
    exec.set(CF_EXEC_VCACHE, vcache);
    program.appendControlFlow(exec);
    for (const WideInstruction& w : clause) program.appendAluFetch(w);
    program.finish();
    return program.words();
}

const std::string CLAUSE_HEAD = "00 EXEC_END ADDR(0x1) CNT(0x1) ";
const std::string TAIL = "\n01 NOP\n";

AluInstruction vectorAdd() {
    // ADDv R1.xy CLAMP = R2, -C3.xxxx with the scalar half MULs R4.w = |R5|.
    AluInstruction alu = AluInstruction::nop();
    alu.set(ALU_VECTOR_OPCODE, 0);
    alu.set(ALU_VECTOR_DEST, 1);
    alu.set(ALU_VECTOR_WRITE_MASK, 0x3);
    alu.set(ALU_VECTOR_CLAMP, 1);
    alu.set(ALU_SRC_A_OPERAND, 2);
    alu.set(ALU_SRC_B_IS_REGISTER, 0);
    alu.set(ALU_SRC_B_OPERAND, 3);
    alu.set(ALU_SRC_B_NEGATE, 1);
    alu.set(ALU_SRC_B_SWIZZLE, 0x6C);
    alu.set(ALU_SCALAR_OPCODE, 2);
    alu.set(ALU_SCALAR_DEST, 4);
    alu.set(ALU_SCALAR_WRITE_MASK, 0x8);
    alu.set(ALU_SRC_C_OPERAND, 0x80 | 5);
    return alu;
}

TEST(Disassembler, MinimalProgram) {
    const Listing l = list(oneClause({AluInstruction::nop()}));
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text, CLAUSE_HEAD + "\n       0    ALU: NOPv" + TAIL);
}

// Vector and scalar halves with register, constant, negated, absolute and
// swizzled sources, a clamp and partial write masks.
TEST(Disassembler, VectorAndScalarAlu) {
    const Listing l = list(oneClause({vectorAdd()}));
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text, CLAUSE_HEAD +
                          "\n       0    ALU: ADDv R1.xy__ CLAMP = R2, -C3.xxxx"
                          "\n               MULs  R4.___w = |R5|" +
                          TAIL);
}

TEST(Disassembler, AluSourceKinds) {
    struct Case {
        const char* name;
        AluInstruction alu;
        const char* expected;
    };
    std::vector<Case> cases;

    // Literal mode (word 1 bits 29-31 = 1, 0, 0): constants read k[n].
    AluInstruction literal = AluInstruction::nop();
    literal.set(ALU_VECTOR_OPCODE, 1);
    literal.set(ALU_VECTOR_WRITE_MASK, 0xF);
    literal.set(ALU_SRC_A_OPERAND, 1);
    literal.set(ALU_SRC_B_IS_REGISTER, 0);
    literal.set(ALU_SRC_B_OPERAND, 2);
    literal.set(ALU_SRC_B_SWIZZLE, 0x55);
    literal.set(ALU_CONST_ADDRESS_A0, 1);
    cases.push_back({"literal", literal, "MULv R0 = R1, k[2].yzwx"});

    // Two constants: the first addressed through a0, the second direct.
    AluInstruction relative = AluInstruction::nop();
    relative.set(ALU_VECTOR_OPCODE, 0);
    relative.set(ALU_VECTOR_WRITE_MASK, 0xF);
    relative.set(ALU_SRC_A_IS_REGISTER, 0);
    relative.set(ALU_SRC_A_OPERAND, 5);
    relative.set(ALU_SRC_B_IS_REGISTER, 0);
    relative.set(ALU_SRC_B_OPERAND, 6);
    relative.set(ALU_CONST_ADDRESS_A0, 1);
    relative.set(ALU_FIRST_CONST_RELATIVE, 1);
    cases.push_back({"a0 relative", relative, "ADDv R0 = C[5+a0], C6"});

    // The second constant relative to aL; a relative register source.
    AluInstruction loopRelative = AluInstruction::nop();
    loopRelative.set(ALU_VECTOR_OPCODE, 11);  // MULADDv: three sources, no scalar half
    loopRelative.set(ALU_VECTOR_WRITE_MASK, 0x7);
    loopRelative.set(ALU_SRC_A_OPERAND, 0x40 | 3);
    loopRelative.set(ALU_SRC_B_IS_REGISTER, 0);
    loopRelative.set(ALU_SRC_B_OPERAND, 7);
    loopRelative.set(ALU_SRC_C_IS_REGISTER, 0);
    loopRelative.set(ALU_SRC_C_OPERAND, 9);
    loopRelative.set(ALU_SECOND_CONST_RELATIVE, 1);
    loopRelative.set(ALU_SCALAR_WRITE_MASK, 0x1);  // ignored: MULADDv leaves no scalar half
    cases.push_back({"aL relative", loopRelative, "MULADDv R0.xyz_ = R[3+aL], C7, C[9+aL]"});

    // Scalar register-and-constant form: R9 packed, constant C5.
    AluInstruction constantForm = AluInstruction::nop();
    constantForm.set(ALU_SCALAR_DEST, 7);
    constantForm.set(ALU_SCALAR_WRITE_MASK, 0x1);
    constantForm.set(ALU_SRC_C_OPERAND, 5);
    packScalarConstantRegister(constantForm, 44, 9);
    cases.push_back({"scalar constant form", constantForm,
                     "NOPv\n               ADD_CONST_1s  R7.x___ = R9.x,  C5.w"});

    // Export: x from the vector unit, y 1.0, z and w kept.
    AluInstruction exportAlu = AluInstruction::nop();
    exportAlu.set(ALU_EXPORT, 1);
    exportAlu.set(ALU_VECTOR_DEST, 62);
    exportAlu.set(ALU_VECTOR_WRITE_MASK, 0x3);
    exportAlu.set(ALU_SCALAR_WRITE_MASK, 0x2);
    exportAlu.set(ALU_SRC_A_OPERAND, 4);
    exportAlu.set(ALU_SRC_B_OPERAND, 4);
    exportAlu.set(ALU_SRC_C_OPERAND, 3);
    cases.push_back({"export", exportAlu,
                     "MAXv export62.x1__ = R4, R4\n               MAXs  export62._1__ = R3"});

    // Export writing 0.0 to the components neither unit writes.
    AluInstruction zeroFill = exportAlu;
    zeroFill.set(ALU_SCALAR_DEST_RELATIVE, 1);
    zeroFill.set(ALU_SCALAR_WRITE_MASK, 0);
    cases.push_back({"export zero fill", zeroFill, "MAXv export62.xy00 = R4, R4"});

    // Predicated on the predicate being true.
    AluInstruction predicated = vectorAdd();
    predicated.set(ALU_PREDICATE, 3);
    cases.push_back(
        {"predicated", predicated,
         " ?(p) ADDv R1.xy__ CLAMP = R2, -C3.xxxx\n               MULs  R4.___w = |R5|"});

    // An undefined scalar opcode prints its number, once.
    AluInstruction badScalar = AluInstruction::nop();
    badScalar.set(ALU_SCALAR_OPCODE, 55);
    badScalar.set(ALU_SCALAR_WRITE_MASK, 0x1);
    cases.push_back(
        {"undefined scalar opcode", badScalar, "NOPv\n               op 55  R0.x___ = "});

    AluInstruction badVector = AluInstruction::nop();
    badVector.set(ALU_VECTOR_OPCODE, 31);
    badVector.set(ALU_VECTOR_WRITE_MASK, 0xF);
    cases.push_back({"undefined vector opcode", badVector, "op 31 R0 = "});

    for (const Case& c : cases) {
        const Listing l = list(oneClause({c.alu}));
        EXPECT_EQ(l.result, 1) << c.name;
        EXPECT_EQ(l.text, CLAUSE_HEAD + "\n       0    ALU: " + c.expected + TAIL) << c.name;
    }
}

FetchInstruction textureFetch() {
    FetchInstruction f;
    f.set(FETCH_OPCODE, 1);
    f.set(FETCH_DEST_REGISTER, 1);
    f.set(FETCH_SOURCE_REGISTER, 0);
    f.set(FETCH_CONSTANT_INDEX, 2);
    f.set(TFETCH_SRC_SELECT_X, 0);
    f.set(TFETCH_SRC_SELECT_Y, 1);
    f.set(TFETCH_SRC_SELECT_Z, 2);
    f.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
    f.set(TFETCH_MAG_FILTER, 3);
    f.set(TFETCH_MIN_FILTER, 3);
    f.set(TFETCH_MIP_FILTER, 3);
    f.set(TFETCH_ANISO_FILTER, 7);
    f.set(TFETCH_ARB_FILTER, 7);
    f.set(TFETCH_VOL_MAG_FILTER, 3);
    f.set(TFETCH_VOL_MIN_FILTER, 3);
    f.set(TFETCH_USE_COMPUTED_LOD, 1);
    f.set(TFETCH_NOT_CENTROID, 1);
    return f;
}

// A texture fetch whose filters all come from the fetch constant lists no
// filter; one with its own settings lists each.
TEST(Disassembler, TextureFetch) {
    const Listing plain = list(oneClause({textureFetch()}, 0x1));
    EXPECT_EQ(plain.result, 1);
    EXPECT_EQ(plain.text,
              "00 EXEC_END ADDR(0x1) CNT(0x1) SERIALIZE(0x1) "
              "\n       0    FETCH: SAMPLE R1.xyzw = R0.xyz  CONST(2) " +
                  TAIL);

    FetchInstruction f = textureFetch();
    f.set(TFETCH_DEST_SWIZZLE, 0 | 4 << 3 | 5 << 6 | 7 << 9);
    f.set(TFETCH_MAG_FILTER, 1);
    f.set(TFETCH_MIN_FILTER, 0);
    f.set(TFETCH_MIP_FILTER, 2);
    f.set(TFETCH_ANISO_FILTER, 3);
    f.set(TFETCH_ARB_FILTER, 0);
    f.set(TFETCH_USE_COMPUTED_LOD, 0);
    f.set(TFETCH_REG_LOD, 1);
    f.set(TFETCH_NOT_CENTROID, 0);
    f.set(TFETCH_OFFSET_X, 17);
    f.set(TFETCH_UNNORMALIZED, 1);
    f.set(FETCH_DEST_RELATIVE, 1);
    f.set(FETCH_VALID, 1);
    f.set(TFETCH_PREDICATED, 1);
    const Listing filtered = list(oneClause({f}, 0x3));
    EXPECT_EQ(filtered.result, 1);
    EXPECT_EQ(filtered.text,
              "00 EXEC_END ADDR(0x1) CNT(0x1) SERIALIZE(0x3) "
              "\n       0 (S)FETCH:  ?(!p)  SAMPLE R1rel .x01_ = R0.xyz FETCH_VALID(1)  CONST(2) "
              " TEX_COORD_NORM(UNNORMALIZED) MAG_FILTER(LINEAR) MIN_FILTER(POINT) "
              "MIP_FILTER(BASEMAP) ANISO_FILTER(MAX_4) ARB_FILTER(FILTER2x4_SYM) "
              "COMPUTED_LOD(UNUSED) REG_LOD(use_lod_reg_per_quad) CENTROID 17 " +
                  TAIL);
}

FetchInstruction vertexFetch() {
    FetchInstruction f;
    f.set(FETCH_OPCODE, 0);
    f.set(FETCH_DEST_REGISTER, 2);
    f.set(FETCH_SOURCE_REGISTER, 0);
    f.set(FETCH_VALID, 1);
    f.set(FETCH_CONSTANT_INDEX, 5);
    f.set(VFETCH_CONSTANT_SELECT, 1);
    f.set(VFETCH_SRC_SELECT, 0);
    f.set(VFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 5 << 9);
    f.set(VFETCH_DATA_FORMAT, 57);
    f.set(VFETCH_STRIDE, 4);
    f.set(VFETCH_OFFSET, 0x10);
    f.set(VFETCH_FULL_COUNT, 3);
    return f;
}

TEST(Disassembler, VertexFetch) {
    const std::string body =
        "VFETCH R2.xyz1 = R0.x FETCH_VALID  F5.M STRIDE(0x4) OFFSET(0x10)\n"
        "                 FORMAT_COMP_ALL(UNSIGNED) NUM_FORMAT_ALL(REP_FRACT) MODE(DX) "
        "INDEX_ROUND(ROUND) \n"
        "                 DATA_FORMAT(FMT_32_32_32_FLOAT) ";
    const Listing l = list(oneClause({vertexFetch()}, 0x1));
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text,
              "00 EXEC_END ADDR(0x1) CNT(0x1) SERIALIZE(0x1) \n       0    FETCH: " + body + TAIL);

    // With the clause's VCACHE bit the fetch's count is listed.
    const Listing counted = list(oneClause({vertexFetch()}, 0x1, 0x1));
    EXPECT_NE(counted.text.find("DATA_FORMAT(FMT_32_32_32_FLOAT) MOM_COUNT(4) "), std::string::npos)
        << counted.text;
}

// The 12-bit serialize field holds a fetch bit and a serialize bit for each
// of the first six instructions of a clause and the 6-bit VCACHE field one
// bit each: a clause of 7-15 instructions lists the rest as plain ALU
// instructions, whatever the neighbouring fields (VCACHE, the reserved bits,
// the addressing bit, the opcode) hold.
TEST(Disassembler, ClauseBitsBeyondTheFieldsReadAsZero) {
    struct Case {
        uint32_t count;
        uint32_t vcache;
        uint32_t reserved;
        uint32_t addressing;
    };
    const Case cases[] = {
        {6, 0x3F, 0x1FF, 1}, {7, 0x3F, 0, 0}, {8, 0x3F, 0, 0}, {9, 0, 0x1FF, 0},
        {12, 0, 0x1FF, 1},   {14, 0, 0, 1},   {15, 0, 0, 0},   {15, 0x3F, 0x1FF, 1},
    };
    for (const Case& c : cases) {
        MicrocodeProgram program;
        // Every in-field instruction serialized, none of them a fetch.
        CfInstruction exec = CfInstruction::exec(CF_EXEC_END, 0, c.count, 0xAAA);
        exec.set(CF_EXEC_VCACHE, c.vcache);
        exec.set(CF_EXEC_RESERVED, c.reserved);
        exec.set(CF_EXEC_ADDRESSING, c.addressing);
        program.appendControlFlow(exec);
        for (uint32_t i = 0; i < c.count; ++i) program.appendAluFetch(AluInstruction::nop());
        program.finish();
        const Listing l = list(program.words());
        EXPECT_EQ(l.result, 1) << c.count;

        std::string clause;
        for (uint32_t i = 0; i < c.count; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "\n    %4u %sALU: NOPv", i, i < 6 ? "(S)" : "   ");
            clause += line;
        }
        char head[64];
        std::snprintf(head, sizeof head, "00 EXEC_END ADDR(0x1) CNT(0x%x) SERIALIZE(0xaaa) ",
                      c.count);
        EXPECT_EQ(l.text.rfind(head, 0), 0u) << l.text;
        ASSERT_GE(l.text.size(), clause.size() + TAIL.size()) << l.text;
        EXPECT_EQ(l.text.substr(l.text.size() - clause.size() - TAIL.size()), clause + TAIL)
            << "count " << c.count << ", vcache " << c.vcache << ", reserved " << c.reserved
            << ", addressing " << c.addressing;
    }

    // A fetch in the last in-field position still takes its fetch, serialize
    // and VCACHE bits (ALU and fetch instructions are counted apart).
    std::vector<WideInstruction> clause(7, AluInstruction::nop());
    clause[5] = vertexFetch();
    const Listing l = list(oneClause(clause, 0x3u << 10, 0x20));
    EXPECT_EQ(l.result, 1);
    EXPECT_NE(l.text.find("\n       4    ALU: NOPv\n       0 (S)FETCH: VFETCH"), std::string::npos)
        << l.text;
    EXPECT_NE(
        l.text.find("DATA_FORMAT(FMT_32_32_32_FLOAT) MOM_COUNT(4) \n       5    ALU: NOPv" + TAIL),
        std::string::npos)
        << l.text;
}

// Every control-flow form, and the walk that ends at the first clause.
std::vector<uint32_t> controlFlowProgram() {
    MicrocodeProgram program;
    program.appendControlFlow(CfInstruction::loopStart(5, 2));
    program.appendControlFlow(CfInstruction::exec(CF_EXEC, 0, 1, 0));
    program.appendControlFlow(CfInstruction::loopEnd(1, 2, true, false));
    program.appendControlFlow(CfInstruction::jump(6, true, 3, true));
    program.appendControlFlow(CfInstruction::call(6));
    program.appendControlFlow(CfInstruction::alloc(ALLOC_PARAM_PIXEL, 1));
    program.appendControlFlow(CfInstruction::ret());
    program.appendControlFlow(CfInstruction::exec(CF_EXEC_END, 1, 1, 0));
    program.appendAluFetch(AluInstruction::nop());
    program.appendAluFetch(AluInstruction::nop());
    program.finish();
    return program.words();
}

const char* const CONTROL_FLOW_LINES[] = {
    "00 loop jump_address = 0x5 loop_id = 2 addressing = 0x0 ",
    "\n01 EXEC ADDR(0x4) CNT(0x1) ",
    ("\n02 loop_end start_address = 0x1 loop_id = 2 pred_break = 0x1 "
     "\n         pred_vector = 0x0 cond = 0 addressing = 0x0 "),
    "\n03 JUMP ADDR(0x6(6)) FORCE_JMP FW_ONLY BOOL(0x3) COND(0x1) ",
    "\n04 CCALL (target = 6)",
    "\n05 ALLOC PARAM/PIXEL SIZE(0x1)",
    "\n06 ret ",
    "\n07 EXEC_END ADDR(0x5) CNT(0x1) ",
};

TEST(Disassembler, ControlFlowForms) {
    const Listing l = list(controlFlowProgram());
    EXPECT_EQ(l.result, 1);
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        expected += CONTROL_FLOW_LINES[i];
        if (i == 1) expected += "\n       0    ALU: NOPv";
        if (i == 7) expected += "\n       1    ALU: NOPv";
    }
    EXPECT_EQ(l.text, expected + "\n");
}

TEST(Disassembler, TwoPassListing) {
    const Listing l = list(controlFlowProgram(), MicrocodeDisassembler::LIST_TWO_PASSES);
    EXPECT_EQ(l.result, 1);
    std::string expected;
    for (const char* line : CONTROL_FLOW_LINES) expected += line;
    expected += "\n       0    ALU: NOPv\n       1    ALU: NOPv\n";
    EXPECT_EQ(l.text, expected);
}

TEST(Disassembler, RawWordsAndIndent) {
    const Listing l =
        list(oneClause({AluInstruction::nop()}),
             MicrocodeDisassembler::LIST_RAW_WORDS | MicrocodeDisassembler::LIST_INDENT);
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text,
              "0x00001001    //    00 0x00002000    //        EXEC_END ADDR(0x1) CNT(0x1) "
              "\n0x14000000    //           0    ALU: 0x00000000    //        NOPv"
              "0xE2000000    //        "
              "\n0x00000000    //    01                   //        NOP\n");
}

// Other programs of note: a conditional exec ends the walk after its name;
// an undefined control-flow opcode is named by number.
TEST(Disassembler, ConditionalExecEndsWalkAndUnknownOpcodes) {
    MicrocodeProgram program;
    CfInstruction unknown;
    unknown.set(CF_OPCODE, 13);
    program.appendControlFlow(unknown);
    program.appendControlFlow(CfInstruction::exec(CF_COND_EXEC_END, 0, 1, 0));
    program.appendControlFlow(CfInstruction::exec(CF_EXEC_END, 0, 1, 0));
    program.appendAluFetch(AluInstruction::nop());
    program.finish();
    const Listing l = list(program.words());
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text, "00 unknown opcode = 0xd \n01 COND_EXEC_END \n");
}

TEST(Disassembler, UnknownFetchAndDataFormat) {
    FetchInstruction other;
    other.set(FETCH_OPCODE, 5);
    FetchInstruction badFormat = vertexFetch();
    badFormat.set(VFETCH_DATA_FORMAT, 62);
    const Listing l = list(oneClause({other, badFormat}, 0x5));
    EXPECT_EQ(l.result, 1);
    EXPECT_NE(l.text.find("FETCH:  ?? some other fetch "), std::string::npos) << l.text;
    EXPECT_NE(l.text.find("DATA_FORMAT(invalid 62) "), std::string::npos) << l.text;
}

// A destination select of 6 prints "?" and stops the listing unless the
// caller asked it to keep going.
TEST(Disassembler, BadSelectStopsListing) {
    FetchInstruction f = textureFetch();
    f.set(TFETCH_DEST_SWIZZLE, 6);
    const Listing stopped = list(oneClause({f}, 0x1));
    EXPECT_EQ(stopped.result, 0);
    EXPECT_EQ(stopped.text,
              "00 EXEC_END ADDR(0x1) CNT(0x1) SERIALIZE(0x1) \n       0    FETCH: SAMPLE R1.?");
    const Listing kept = list(oneClause({f}, 0x1), 0, true);
    EXPECT_EQ(kept.result, 1);
    EXPECT_NE(kept.text.find("SAMPLE R1.?xxx = R0.xyz  CONST(2) \n01 NOP"), std::string::npos)
        << kept.text;

    MicrocodeStringPrinter printer;
    EXPECT_EQ(printer.printSel(8, 0), 0);
    EXPECT_EQ(printer.printSel(4, 1), 0);
    EXPECT_EQ(printer.text,
              "\nDisassembler passed bad value to PrintSel( value, IS_DST).\n"
              "\nDisassembler passed bad value to PrintSel( value, IS_SRC).\n");
}

// Malformed programs: each stops with a message saying where, result 0.
TEST(Disassembler, MalformedPrograms) {
    const std::vector<uint32_t> minimal = oneClause({AluInstruction::nop()});

    // The ALU block cut off: the clause lies past the end.
    const Listing truncated = list(minimal, 0, false, 3);
    EXPECT_EQ(truncated.result, 0);
    EXPECT_EQ(truncated.text,
              CLAUSE_HEAD +
                  "Length and code parse disagree. Length = 3 parse = 6\n"
                  "Malformed program: the clause of control-flow instruction 0 (ADDR 0x1, CNT 1) "
                  "ends past the end of the program (3 words); listing stopped\n");

    // A length that is not a whole control-flow pair, with no exec found.
    const Listing noExec = list({0, 0}, 0, false);
    EXPECT_EQ(noExec.result, 0);
    EXPECT_EQ(noExec.text,
              "00 NOP\nMalformed program: control-flow instruction 1 lies past the end of the "
              "program (2 words); no exec instruction was found\n");

    // A clause address inside the control-flow block.
    std::vector<uint32_t> inside = minimal;
    inside[0] &= ~0xFFFu;
    const Listing overlap = list(inside);
    EXPECT_EQ(overlap.result, 0);
    EXPECT_NE(overlap.text.find("Malformed program: control-flow instruction 0: clause address "
                                "0x0 lies inside the control-flow block"),
              std::string::npos)
        << overlap.text;

    // A clause count that reaches past the end.
    std::vector<uint32_t> longClause = minimal;
    longClause[0] = (longClause[0] & ~0xF000u) | (6u << 12);
    const Listing tooLong = list(longClause);
    EXPECT_EQ(tooLong.result, 0);
    EXPECT_NE(tooLong.text.find("Length = 6 parse = 21"), std::string::npos) << tooLong.text;

    // Nothing at all.
    const Listing empty = list({}, 0, false, 0);
    EXPECT_EQ(empty.result, 0);
    EXPECT_NE(empty.text.find("control-flow instruction 0 lies past the end"), std::string::npos);
}

// Random words of every length up to 40 words: the listing ends, and never
// reads outside the block (checked by AddressSanitizer in the sanitizer
// build).
TEST(Disassembler, RandomWordsNeverReadOutOfBounds) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t n = random() % 41;
        std::vector<uint32_t> words(n);
        for (uint32_t& w : words) w = random();
        // Keep the exec addresses small now and then so that clauses are
        // reached, not only rejected.
        if (n >= 3 && round % 2 == 0) words[0] = (words[0] & ~0xFFFu) | (1 + random() % 8);
        const Listing l = list(words, random() % 8, round % 3 == 0);
        EXPECT_TRUE(l.result == 0 || l.result == 1);
    }
}

TEST(Disassembler, HardwareListingBetweenBanners) {
    const std::vector<uint32_t> words = oneClause({AluInstruction::nop()});
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(printHardwareListing(stream, words.data(), static_cast<uint32_t>(words.size() * 4)),
              1);
    std::rewind(stream);
    std::string text;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, stream)) text.append(buffer, n);
    std::fclose(stream);
    EXPECT_EQ(
        text,
        "\n---------------------------- Hardware ----------------------------------------\n" +
            CLAUSE_HEAD + "\n       0    ALU: NOPv" + TAIL +
            "\n--------------------------------------------------------------------------------"
            "\n\n");
}

// The dump of an output record lists its microcode; a size word past the
// record's array is cut to the array.
TEST(Disassembler, HardwareListingOfOutputRecord) {
    const std::vector<uint32_t> words = oneClause({AluInstruction::nop()});
    auto info = std::make_unique<ShaderInfo>();
    std::memset(info.get(), 0, sizeof(ShaderInfo));
    std::memcpy(info->microcode, words.data(), words.size() * 4);
    info->microcodeSize = static_cast<uint32_t>(words.size() * 4);

    auto capture = [](const ShaderInfo& record, int* result) {
        std::FILE* stream = std::tmpfile();
        *result = printHardwareListing(stream, record);
        std::rewind(stream);
        std::string text;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, stream)) text.append(buffer, n);
        std::fclose(stream);
        return text;
    };
    int result = 0;
    std::string text = capture(*info, &result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(text.find(CLAUSE_HEAD + "\n       0    ALU: NOPv"), std::string::npos) << text;

    info->microcodeSize = 0xFFFFFFF0u;
    text = capture(*info, &result);
    EXPECT_NE(text.find("Microcode size 4294967280 bytes exceeds the record's 6144 bytes"),
              std::string::npos);
    EXPECT_EQ(result, 1);  // the program itself is well formed
}

}  // namespace
}  // namespace zel
