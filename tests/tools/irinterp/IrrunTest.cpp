// The irrun program: IL text and binary IL in, outputs out; bad arguments
// and files get a message and a non-zero status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/ilasm/IlAssembler.h"

namespace {

// Runs the irrun executable as a child process and checks its exit status and combined output
// text. Each test writes a program file into the fixture's private folder, passes options and the
// file's path to irrun(), and compares the returned status and text. The expected statuses are 0
// for a finished run, 1 when the front end fails or the budget runs out, 2 for unusable arguments
// or files, and 3 when a run read undefined values. Most tests share the small program below,
// which puts v0 + c0 in ep0 and v0 * c0 in ec0.
const char* const PROGRAM =
    "vs\n"
    "mov r0, v0\n"
    "add r1, r0, c0\n"
    "mov ep0, r1\n"
    "mul ec0, v0, c0\n"
    "end\n";

struct IrrunResult {
    // Exit code of the program, or -1 when it could not be started or did not exit normally, a
    // value no real exit code can equal.
    int status;
    std::string out;
};

// Runs irrun with the arguments; stdout and stderr together.
IrrunResult irrun(const std::string& arguments) {
    // Error messages go to stderr, so without the redirection the pipe would miss them and the
    // message checks would fail.
    const std::string command = std::string(IRRUN_PATH) + " " + arguments + " 2>&1";
    IrrunResult run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    // A line longer than the buffer arrives in several pieces, and appending them restores it.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
    // pclose returns a wait status, not the exit code, so it has to be decoded; a child ended by a
    // signal has no exit code.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Each test writes its program files into a folder of its own, made under
// TMPDIR (or /tmp) with a unique name and removed with everything in it
// afterwards, so that runs at the same time never share a file.
class Irrun : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/irrun_test.XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
        // call. On failure the assertion leaves SetUp with folder_ still empty.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        folder_ = pattern;
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there is no folder to remove.
        if (folder_.empty()) return;
        // With an error code, a failed removal neither throws nor fails the test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A path inside the test's folder.
    std::string tempPath(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
};

TEST_F(Irrun, RunsIlTextOnTheGivenInputs) {
    const std::string path = tempPath("add.il");
    std::ofstream(path) << PROGRAM;
    // The last value given fills the remaining components: 0x40000000 is the bit pattern of 2.0,
    // so C0 is 0.5, 2, 2, 2 and EC0 becomes 1*0.5, 2*2, 3*2, 4*2.
    const IrrunResult r = irrun("--text --input V:0=1,2,3,4 --input C:0=0.5,0x40000000 " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole text is compared, so the order counts too: EC0 is listed first although the
    // program writes ep0 first.
    EXPECT_EQ(r.out,
              "EC0 = 0.5 4 6 8 [0x3f000000 0x40800000 0x40c00000 0x41000000]\n"
              "EP0 = 1.5 4 5 6 [0x3fc00000 0x40800000 0x40a00000 0x40c00000]\n");
}

TEST_F(Irrun, RunsBinaryIl) {
    const std::vector<uint32_t> tokens = iltest::assembleIl(PROGRAM);
    const std::string path = tempPath("add.bin");
    {
        // The inner scope closes the file, so all bytes are on disk before irrun opens it.
        std::ofstream file(path, std::ios::binary);
        for (uint32_t t : tokens) {
            // Each token is stored low byte first, whatever the byte order of the host.
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};
            file.write(reinterpret_cast<const char*>(bytes), 4);
        }
    }
    // The register kind may also be a number; here 2 selects the constants, giving 1 + 2 = 3 and 1
    // * 2 = 2.
    const IrrunResult r = irrun("--input V:0=1 --input 2:0=2 " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "EC0 = 2 2 2 2 [0x40000000 0x40000000 0x40000000 0x40000000]\n"
              "EP0 = 3 3 3 3 [0x40400000 0x40400000 0x40400000 0x40400000]\n");
}

TEST_F(Irrun, UndefinedReadsAreListed) {
    const std::string path = tempPath("undefined.il");
    std::ofstream(path) << PROGRAM;
    // C0 is left out, so both the sum and the product depend on an undefined value; the outputs
    // are still printed, with dashes for undefined components.
    const IrrunResult r = irrun("--text --input V:0=1 " + path);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("EP0 = - - - - [- - - -]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("undefined read: %7 ADDv source 2 reads C0.x, which nothing wrote"),
              std::string::npos)
        << r.out;
}

TEST_F(Irrun, BadArgumentsAndFilesFail) {
    const std::string path = tempPath("odd.bin");
    // Seven bytes cannot be split into 4-byte tokens. The argument cases below reuse this file and
    // still expect the argument's own message.
    std::ofstream(path, std::ios::binary) << "abcdefg";
    const std::string bad = tempPath("bad.il");
    std::ofstream(bad) << "vs\nfrobnicate r0\nend\n";
    const std::string broken = tempPath("broken.bin");
    {
        std::ofstream file(broken, std::ios::binary);
        // Eight bytes make two whole tokens, so this file passes the size check and fails only in
        // the front end, with status 1 instead of 2.
        const char words[8] = {0, 0, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
        file.write(words, sizeof words);
    }
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"", 2, "irrun: no program file"},
        {"--bogus " + path, 2, "irrun: unknown option --bogus"},
        {"--input C:0 " + path, 2, "irrun: bad input \"C:0\""},
        {"--input NOPE:0=1 " + path, 2, "irrun: bad input"},
        {"--input C:0=1,2,3,4,5 " + path, 2, "irrun: bad input"},
        {"--input C:0=0x1FFFFFFFF " + path, 2, "irrun: bad input"},
        {"--budget -1 " + path, 2, "irrun: bad budget"},
        {"--budget", 2, "irrun: --budget needs a value"},
        {path + " " + path, 2, "irrun: more than one program file"},
        {tempPath("missing.bin"), 2, "irrun: cannot open"},
        {path, 2, "7 bytes is not a whole number of IL tokens"},
        {"--text " + bad, 2, "bad.il"},
        {broken, 1, "irrun: the IL front end failed with compile error"},
    };
    for (const Case& c : cases) {
        const IrrunResult r = irrun(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
    }
}

TEST_F(Irrun, ARunawayProgramStopsAtTheBudget) {
    const std::string path = tempPath("budget.il");
    std::ofstream(path) << PROGRAM;
    // The program has four instructions between vs and end, more than three steps allow.
    const IrrunResult r = irrun("--text --budget 3 --input V:0=1 --input C:0=1 " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("irrun: the run stopped: step budget of 3 exceeded"), std::string::npos)
        << r.out;
}

// A pixel kill that fires is said after the outputs; one that does not
// fire says nothing.
TEST_F(Irrun, AKillThatFiresIsReported) {
    const std::string path = tempPath("kill.il");
    std::ofstream(path) << "ps\nmov r0, c0\nop55 r0\nmov ec0, c1\nend\n";
    // Only y is negative, and one component below zero is enough to kill. The status stays 0 and
    // EC0 is still printed.
    const IrrunResult fires = irrun("--text --input C:0=1,-0.5,1,1 --input C:1=2 " + path);
    EXPECT_EQ(fires.status, 0) << fires.out;
    EXPECT_NE(fires.out.find("EC0 = 2 2 2 2"), std::string::npos) << fires.out;
    EXPECT_NE(fires.out.find("\nkilled by %"), std::string::npos) << fires.out;
    // Negative zero is not below zero, so this run must not report a kill.
    const IrrunResult stays = irrun("--text --input C:0=1,-0,1,1 --input C:1=2 " + path);
    EXPECT_EQ(stays.status, 0) << stays.out;
    EXPECT_EQ(stays.out.find("killed"), std::string::npos) << stays.out;
}

}  // namespace
